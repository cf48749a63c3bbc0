/*
 * Maps errno numbers to the fixed kinds and names them, and builds error values from a kind plus
 * message. kNames is indexed by each kind's u8 code, so its order must match the enum entry for
 * entry. Any out-of-range code prints as "Other". from_errno composes the message, and to_string
 * adds the kind name.
 */
#include "base/io_error.h"

#include <cerrno>

#include "base/os_error.h"

namespace zq {

namespace {

// The array has kIoErrorKinds (40) slots. An extra name fails to compile, but a missing one would
// leave an empty name at the end.
constexpr std::string_view kNames[kIoErrorKinds] = {
    "NotFound",
    "PermissionDenied",
    "ConnectionRefused",
    "ConnectionReset",
    "HostUnreachable",
    "NetworkUnreachable",
    "ConnectionAborted",
    "NotConnected",
    "AddrInUse",
    "AddrNotAvailable",
    "NetworkDown",
    "BrokenPipe",
    "AlreadyExists",
    "WouldBlock",
    "InvalidInput",
    "InvalidData",
    "TimedOut",
    "WriteZero",
    "Interrupted",
    "Unsupported",
    "UnexpectedEof",
    "OutOfMemory",
    "Other",
    "NotADirectory",
    "IsADirectory",
    "DirectoryNotEmpty",
    "ReadOnlyFilesystem",
    "FilesystemLoop",
    "StaleNetworkFileHandle",
    "StorageFull",
    "NotSeekable",
    "FilesystemQuotaExceeded",
    "FileTooLarge",
    "ResourceBusy",
    "ExecutableFileBusy",
    "Deadlock",
    "CrossesDevices",
    "TooManyLinks",
    "InvalidFilename",
    "ArgumentListTooLong",
};

}  // namespace

std::string_view io_error_kind_name(IoErrorKind kind) {
  const auto i = static_cast<size_t>(kind);
  // Codes 40 and above, such as a u8 decoded from elsewhere, print as "Other" instead of reading
  // past the array.
  return i < kIoErrorKinds ? kNames[i] : "Other";
}

IoErrorKind io_error_kind_of_errno(int err) {
  using K = IoErrorKind;
  // Several errno values share a kind: EPERM and EACCES both give PermissionDenied, and ENOSYS and
  // EOPNOTSUPP both give Unsupported. No case here yields InvalidData, WriteZero or UnexpectedEof.
  switch (err) {
    case EPERM:
    case EACCES:
      return K::PermissionDenied;
    case ENOENT:
      return K::NotFound;
    case EINTR:
      return K::Interrupted;
    case E2BIG:
      return K::ArgumentListTooLong;
    case EAGAIN:
      return K::WouldBlock;  // EWOULDBLOCK is the same number on Linux
    case ENOMEM:
      return K::OutOfMemory;
    case EBUSY:
      return K::ResourceBusy;
    case EEXIST:
      return K::AlreadyExists;
    case EXDEV:
      return K::CrossesDevices;
    case ENOTDIR:
      return K::NotADirectory;
    case EISDIR:
      return K::IsADirectory;
    case EINVAL:
      return K::InvalidInput;
    case ETXTBSY:
      return K::ExecutableFileBusy;
    case EFBIG:
      return K::FileTooLarge;
    case ENOSPC:
      return K::StorageFull;
    case ESPIPE:
      return K::NotSeekable;
    case EROFS:
      return K::ReadOnlyFilesystem;
    case EMLINK:
      return K::TooManyLinks;
    case EPIPE:
      return K::BrokenPipe;
    case EDEADLK:
      return K::Deadlock;
    case ENAMETOOLONG:
      return K::InvalidFilename;
    case ENOSYS:
    case EOPNOTSUPP:
      return K::Unsupported;  // ENOTSUP is the same number on Linux
    case ENOTEMPTY:
      return K::DirectoryNotEmpty;
    case ELOOP:
      return K::FilesystemLoop;
    case EADDRINUSE:
      return K::AddrInUse;
    case EADDRNOTAVAIL:
      return K::AddrNotAvailable;
    case ENETDOWN:
      return K::NetworkDown;
    case ENETUNREACH:
      return K::NetworkUnreachable;
    case ECONNABORTED:
      return K::ConnectionAborted;
    case ECONNRESET:
      return K::ConnectionReset;
    case ENOTCONN:
      return K::NotConnected;
    case ETIMEDOUT:
      return K::TimedOut;
    case ECONNREFUSED:
      return K::ConnectionRefused;
    case EHOSTUNREACH:
      return K::HostUnreachable;
    case ESTALE:
      return K::StaleNetworkFileHandle;
    case EDQUOT:
      return K::FilesystemQuotaExceeded;
    default:
      return K::Other;
  }
}

IoError IoError::from_errno(int err, std::string_view context) {
  IoError e;
  e.kind = io_error_kind_of_errno(err);
  // An empty context leaves only the system text. For example, from_errno(ENOENT, "open x") gives
  // kind NotFound and a message of "open x: " followed by that text.
  if (!context.empty()) {
    e.message.assign(context);
    e.message += ": ";
  }
  e.message += os_error_text(err);
  return e;
}

std::string IoError::to_string() const {
  const std::string_view name = io_error_kind_name(kind);
  // An error with no message prints just its kind name, such as "TimedOut".
  if (message.empty()) return std::string(name);
  return message + " (" + std::string(name) + ")";
}

}  // namespace zq
