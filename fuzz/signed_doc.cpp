// zq-fuzz: service
// Outside bytes split into a signed document and its signature document (at the first NUL byte,
// or half and half): the signature reader and the check under fixed keys must never crash, and
// whatever is accepted must have a signature that reads.
#include "service/signed_doc.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  size_t cut = all.find('\0');
  if (cut == std::string_view::npos) cut = size / 2;
  std::string_view doc = all.substr(0, cut);
  std::string_view sig = cut < size ? all.substr(cut + 1) : std::string_view();
  static const std::string_view keys[] = {
      "MCowBQYDK2VwAyEAVH6ToGSgRHXPMjjZuOIodfjVjgPcwNUS57tbiArziho=",
      "MCowBQYDK2VwAyEAkNxhCkQ0csenmoYMoRMp9IoN9XLUqaurCzneKlK9mvo=",
      "not a key",
  };
  auto read = zq::service::read_sig_doc(sig);
  auto r = zq::service::verify_signed_doc(doc, sig, keys);
  if (r == zq::service::ReasonCode::None && !read) std::abort();
  if (r != zq::service::ReasonCode::None && r != zq::service::ReasonCode::CpCatalogUnsigned)
    std::abort();
  (void)zq::service::catalog_generated_at(doc, sig, zq::service::MainList::Locations, 1, 2, keys);
  return 0;
}
