#include "device/rotation/rotation_tick.h"

namespace zq::device {

void rotation_tick(Device&, Peer&, BootTime, MonoTime) {}

}  // namespace zq::device
