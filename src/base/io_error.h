// The kinds of I/O failure the program reports, one fixed list printed by these names, and an
// error value carrying a kind and its message. The road openers, the carrier driver's failure
// table and the engine's streams all speak this list, so a kind read from a socket error means
// the same thing in every log line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zq {

// The order is fixed: a kind travels as its u8 code.
enum class IoErrorKind : uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
  // File-system kinds.
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  FilesystemLoop,
  StaleNetworkFileHandle,
  StorageFull,
  NotSeekable,
  FilesystemQuotaExceeded,
  FileTooLarge,
  ResourceBusy,
  ExecutableFileBusy,
  Deadlock,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  ArgumentListTooLong,
};
inline constexpr size_t kIoErrorKinds = static_cast<size_t>(IoErrorKind::ArgumentListTooLong) + 1;

// "NotFound", "TimedOut", ...
std::string_view io_error_kind_name(IoErrorKind kind);
// The kind of an errno value; a number without a kind of its own is Other.
IoErrorKind io_error_kind_of_errno(int err);

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;

  // The kind of `err` and the system's text for it, after `context` and ": " when given.
  static IoError from_errno(int err, std::string_view context = {});
  // "<message> (<kind name>)", or the kind name alone.
  std::string to_string() const;
  bool operator==(const IoError&) const = default;
};

}  // namespace zq
