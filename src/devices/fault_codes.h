#pragma once
// The handle interface's result code for each cause a lower floor reports.

#include "platform/fault.h"

namespace tavim {

// TAVIM_OK for Fault::none, else the TAVIM_E_ code of <tavim/devices.h>.
int codeOf(platform::Fault fault);

}  // namespace tavim
