// The deployment values of one build: the service's hosts, the keys and trust anchors it
// accepts, and the names it shows a user. They are settings of the build, not constants of the
// code: every program links exactly one profile, the production one (from the CMake cache
// entries) or the test one (made in the build folder for zq-testsvc), and every reader takes its
// value from here.
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace zq {

struct ServiceProfile {
  // ZQ_SERVICE_HOSTS: the host of each role, in role order (api, sess, catalog, report, sync,
  // route, storage).
  std::array<std::string_view, 7> hosts;
  // ZQ_CATALOG_KEYS: the two Ed25519 keys (base64 SubjectPublicKeyInfo) a catalog or a
  // token-epoch list may be signed under, in the order they are tried.
  std::array<std::string_view, 2> catalog_keys;
  // ZQ_FRONTING_DOMAINS: the worker suffix (with its leading ".") and the three plain domains a
  // fronted host name may sit on.
  std::string_view fronting_worker_suffix;
  std::array<std::string_view, 3> fronting_domains;
  // The web trust anchors: base64 DER certificates.
  std::span<const std::string_view> web_anchors;
  // ZQ_RELEASE_KEY: the router-release key as the standard base64 of a 44-byte Ed25519
  // SubjectPublicKeyInfo; empty when the build pins no key.
  std::string_view release_key;
  // ZQ_HELP_SITE (base address, no trailing "/"), ZQ_SUPPORT_ADDRESS and ZQ_CONSOLE_HOST.
  std::string_view help_site;
  std::string_view support_address;
  std::string_view console_host;
  // The domain the service's own hosts sit in, the host names presented by the three built-in
  // DNS-over-HTTPS resolvers reached by name, and the CDN's address ranges (prefix texts).
  std::string_view service_domain;
  std::array<std::string_view, 3> resolver_names;
  std::span<const std::string_view> cdn_ipv4_ranges;
  std::span<const std::string_view> cdn_ipv6_ranges;
};

// This program's profile.
const ServiceProfile& service_profile();

}  // namespace zq
