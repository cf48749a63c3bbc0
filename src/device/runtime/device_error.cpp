/*
 * Builds the two text forms of a DeviceError. Each kind carries an OS error, a text or nothing, as
 * carries_os_error and carries_text decide. debug() names the kind and then renders that payload,
 * while display() gives the user-facing sentence. The OS error record reuses errno_kind's names
 * and the quoting in escaped_quoted.
 */
#include "device/runtime/device_error.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "base/os_error.h"

namespace zq::device {

namespace {

// Names for the common kinds of OS error, the way error records show them.
std::string_view errno_kind(int err) {
  // Both EACCES and EPERM map to PermissionDenied, and both ENOSYS and EOPNOTSUPP map to
  // Unsupported. Any value not listed, 0 included, becomes Uncategorized.
  switch (err) {
    case ENOENT:
      return "NotFound";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case ECONNREFUSED:
      return "ConnectionRefused";
    case ECONNRESET:
      return "ConnectionReset";
    case ECONNABORTED:
      return "ConnectionAborted";
    case ENOTCONN:
      return "NotConnected";
    case EADDRINUSE:
      return "AddrInUse";
    case EADDRNOTAVAIL:
      return "AddrNotAvailable";
    case EPIPE:
      return "BrokenPipe";
    case EEXIST:
      return "AlreadyExists";
    case EAGAIN:
      return "WouldBlock";
    case EINVAL:
      return "InvalidInput";
    case ETIMEDOUT:
      return "TimedOut";
    case EINTR:
      return "Interrupted";
    case ENOSYS:
    case EOPNOTSUPP:
      return "Unsupported";
    case ENOMEM:
      return "OutOfMemory";
    case ENETDOWN:
      return "NetworkDown";
    case ENETUNREACH:
      return "NetworkUnreachable";
    case EHOSTUNREACH:
      return "HostUnreachable";
    case ENOTDIR:
      return "NotADirectory";
    case EISDIR:
      return "IsADirectory";
    case EBUSY:
      return "ResourceBusy";
    default:
      return "Uncategorized";
  }
}

// Backslash-escapes only quotes and backslashes and passes every other byte through unchanged. For
// example, say "hi" becomes "say \"hi\"", quotes included.
std::string escaped_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string os_display(int err) { return fmt::format("{} (os error {})", os_error_text(err), err); }

std::string os_error_debug(int err) {
  // The doubled braces are fmt's escape for literal braces. The result therefore reads Os { code:
  // N, kind: K, message: "..." }, with the message quoted and escaped.
  return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", err, errno_kind(err),
                     escaped_quoted(os_error_text(err)));
}

std::string_view kind_name(DeviceError::Kind kind) {
  using K = DeviceError::Kind;
  switch (kind) {
    case K::IoError:
      return "IoError";
    case K::Socket:
      return "Socket";
    case K::Bind:
      return "Bind";
    case K::FCntl:
      return "FCntl";
    case K::EventQueue:
      return "EventQueue";
    case K::IOCtl:
      return "IOCtl";
    case K::Connect:
      return "Connect";
    case K::SetSockOpt:
      return "SetSockOpt";
    case K::InvalidTunnelName:
      return "InvalidTunnelName";
    case K::InvalidTunnelFileDescriptor:
      return "InvalidTunnelFileDescriptor";
    case K::GetSockName:
      return "GetSockName";
    case K::Timer:
      return "Timer";
    case K::IfaceRead:
      return "IfaceRead";
    case K::DropPrivileges:
      return "DropPrivileges";
    case K::ApiSocket:
      return "ApiSocket";
  }
  // Reached only for a value outside the enumerators, since every named kind returns inside the
  // switch.
  return "IoError";
}

// Eight kinds carry an OS error and carries_text lists five that carry a text. InvalidTunnelName
// and InvalidTunnelFileDescriptor carry neither, so debug() prints only their name.
bool carries_os_error(DeviceError::Kind kind) {
  using K = DeviceError::Kind;
  switch (kind) {
    case K::IoError:
    case K::Socket:
    case K::FCntl:
    case K::EventQueue:
    case K::IOCtl:
    case K::Timer:
    case K::IfaceRead:
    case K::ApiSocket:
      return true;
    default:
      return false;
  }
}

bool carries_text(DeviceError::Kind kind) {
  using K = DeviceError::Kind;
  switch (kind) {
    case K::Bind:
    case K::Connect:
    case K::SetSockOpt:
    case K::GetSockName:
    case K::DropPrivileges:
      return true;
    default:
      return false;
  }
}

// For example, a Bind error with text x prints Bind("x"), and an IoError prints IoError(Os { ...
// }).
std::string DeviceError::debug() const {
  std::string name(kind_name(kind_));
  if (carries_os_error(kind_)) return fmt::format("{}({})", name, os_error_debug(errno_));
  if (carries_text(kind_)) return fmt::format("{}({})", name, escaped_quoted(text_));
  return name;
}

std::string DeviceError::display() const {
  using K = Kind;
  switch (kind_) {
    case K::IoError:
      return "i/o error: " + os_display(errno_);
    case K::IfaceRead:
      return "iface read: " + os_display(errno_);
    case K::ApiSocket:
      return "API socket error: " + os_display(errno_);
    case K::InvalidTunnelName:
      return "Invalid tunnel name";
    case K::InvalidTunnelFileDescriptor:
      return "Invalid tunnel file descriptor";
    // Socket, FCntl, EventQueue, IOCtl and Timer show the bare OS text with no prefix. The five
    // text-carrying kinds show their text as is.
    default:
      if (carries_os_error(kind_)) return os_display(errno_);
      return text_;
  }
}

}  // namespace zq::device
