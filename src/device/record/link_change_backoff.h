// How often the device may act on link changes it only guessed at. The tick asks for one
// whenever a timer's send fails for lack of a route; one peer whose endpoint the host cannot
// route (an IPv6 endpoint on an IPv4-only uplink) would otherwise rebind every listener and
// re-handshake every peer every few seconds, forever. A guessed change is carried out at most
// once per window; the window doubles from 5 s up to 5 minutes while guesses keep coming, and
// returns to 5 s after the host's own announcement or once a whole window passes without a
// guess. The host is never held back.
#pragma once

#include <algorithm>
#include <chrono>

#include "base/clock.h"

namespace zq::device {

class LinkChangeBackoff {
 public:
  static constexpr Nanos kFirstWindow = std::chrono::seconds(5);
  static constexpr Nanos kLongestWindow = std::chrono::minutes(5);

  // A device-detected change is asked for at `now`: true when it is to be carried out.
  bool admit_guess(BootTime now) {
    const BootTime previous_request = last_request_;
    last_request_ = now;
    if (!carried_once_) {
      carried_once_ = true;
      last_carried_ = now;
      return true;
    }
    const BootTime window_end = last_carried_ + window_;
    if (now < window_end) return false;
    // Quiet: a whole window went by after this one ended (or after the last guess in it)
    // without a guess. A request before the end of the window has no say here.
    const BootTime quiet_from = std::max(window_end, previous_request);
    if (now - quiet_from >= window_) {
      window_ = kFirstWindow;
    } else {
      window_ = std::min(window_ * 2, kLongestWindow);
    }
    last_carried_ = now;
    return true;
  }

  // The host announced a change: it is carried out and the window starts again at 5 s.
  void host_change(BootTime now) {
    window_ = kFirstWindow;
    carried_once_ = true;
    last_carried_ = now;
    last_request_ = now;
  }

  Nanos window() const { return window_; }

 private:
  Nanos window_ = kFirstWindow;
  bool carried_once_ = false;
  BootTime last_carried_{};
  BootTime last_request_{};
};

}  // namespace zq::device
