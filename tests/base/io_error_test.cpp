/*
 * Checks that errno values map to IoErrorKind values with distinct printable names, with codes
 * that have no kind of their own, such as EPROTO, falling to Other. Also checks that
 * IoError::from_errno puts the caller's context ahead of the system text and that to_string names
 * the kind.
 */
#include "base/io_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>

namespace zq {
namespace {

TEST(IoError, KindsOfErrnoAndTheirNames) {
  const std::vector<std::tuple<int, IoErrorKind, std::string_view>> cases = {
      {ENOENT, IoErrorKind::NotFound, "NotFound"},
      {EACCES, IoErrorKind::PermissionDenied, "PermissionDenied"},
      {ECONNREFUSED, IoErrorKind::ConnectionRefused, "ConnectionRefused"},
      {ECONNRESET, IoErrorKind::ConnectionReset, "ConnectionReset"},
      {EHOSTUNREACH, IoErrorKind::HostUnreachable, "HostUnreachable"},
      {ENETUNREACH, IoErrorKind::NetworkUnreachable, "NetworkUnreachable"},
      {EAGAIN, IoErrorKind::WouldBlock, "WouldBlock"},
      {ETIMEDOUT, IoErrorKind::TimedOut, "TimedOut"},
      {EPIPE, IoErrorKind::BrokenPipe, "BrokenPipe"},
      {EINTR, IoErrorKind::Interrupted, "Interrupted"},
      {ENOSPC, IoErrorKind::StorageFull, "StorageFull"},
      {EROFS, IoErrorKind::ReadOnlyFilesystem, "ReadOnlyFilesystem"},
      {EPROTO, IoErrorKind::Other, "Other"},
  };
  for (const auto& [err, kind, name] : cases) {
    EXPECT_EQ(io_error_kind_of_errno(err), kind) << err;
    EXPECT_EQ(io_error_kind_name(kind), name);
  }
  // Every kind has a name of its own.
  std::set<std::string_view> names;
  // Casting each index below kIoErrorKinds relies on the kinds being numbered from 0 without gaps;
  // a set smaller than the count means two kinds share a name.
  for (size_t i = 0; i < kIoErrorKinds; ++i)
    names.insert(io_error_kind_name(static_cast<IoErrorKind>(i)));
  EXPECT_EQ(names.size(), kIoErrorKinds);
}

TEST(IoError, FromErrnoKeepsTheContext) {
  const IoError e = IoError::from_errno(ECONNREFUSED, "connect 127.0.0.1:1");
  EXPECT_EQ(e.kind, IoErrorKind::ConnectionRefused);
  // Only the start is fixed, the context and ': ', so the system's wording after it may vary.
  EXPECT_EQ(e.message.rfind("connect 127.0.0.1:1: ", 0), 0u) << e.message;
  EXPECT_NE(e.to_string().find("(ConnectionRefused)"), std::string::npos);
}

}  // namespace
}  // namespace zq
