#pragma once
// Start and stop of the platform's socket library (Windows Sockets 2.0 on
// Windows). Calls are counted by the platform: each start needs one stop.

namespace tavim::platform {

void startSocketLayer();
void stopSocketLayer();

}  // namespace tavim::platform
