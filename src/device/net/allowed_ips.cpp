// The tables are templates; this unit checks that the header stands on its own.
#include "device/net/allowed_ips.h"
