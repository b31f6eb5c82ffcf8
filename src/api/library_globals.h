#pragma once
// The library-global device object and event delegate.

#include "api/pellion_api.h"
#include "api/pellion_delegate.h"

namespace tavim {

// Both live from first use until the process ends. They are never destroyed:
// a transport thread still running while the process exits may hand over data
// or a lost link, and must find them intact.
PellionAPI& deviceObject();
PellionDelegate& eventDelegate();

}  // namespace tavim
