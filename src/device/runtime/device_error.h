// The error of every device operation. Debug form (for log fields named `error`): the variant
// name, then the payload in parentheses: a text in quotes, an OS error as a record of its code,
// kind and message. Display form: the user-facing text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zq::device {

class DeviceError {
 public:
  enum class Kind : uint8_t {
    IoError,
    Socket,
    Bind,
    FCntl,
    EventQueue,
    IOCtl,
    Connect,
    SetSockOpt,
    InvalidTunnelName,
    InvalidTunnelFileDescriptor,
    GetSockName,
    Timer,
    IfaceRead,
    DropPrivileges,
    ApiSocket,
  };

  // A variant that carries an OS error (errno value).
  static DeviceError os(Kind kind, int err) { return DeviceError(kind, err, {}); }
  // A variant that carries a text.
  static DeviceError text(Kind kind, std::string t) { return DeviceError(kind, 0, std::move(t)); }
  // A variant without payload.
  static DeviceError plain(Kind kind) { return DeviceError(kind, 0, {}); }

  Kind kind() const { return kind_; }
  // The OS error number; 0 for variants without one.
  int os_error() const { return errno_; }
  const std::string& message() const { return text_; }

  std::string debug() const;
  std::string display() const;
  bool operator==(const DeviceError&) const = default;

 private:
  DeviceError(Kind k, int e, std::string t) : kind_(k), errno_(e), text_(std::move(t)) {}
  Kind kind_;
  int errno_;
  std::string text_;
};

std::string_view kind_name(DeviceError::Kind kind);
// Whether a variant carries an OS error, a text or nothing.
bool carries_os_error(DeviceError::Kind kind);
bool carries_text(DeviceError::Kind kind);

// An OS error as users read it: "Address already in use (os error 98)".
std::string os_display(int err);

// The record an OS error prints as in Debug forms:
//   Os { code: 98, kind: AddrInUse, message: "Address already in use" }
std::string os_error_debug(int err);

}  // namespace zq::device
