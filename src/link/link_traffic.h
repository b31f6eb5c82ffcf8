#pragma once
// What one open link sends and receives, seen in one place: the capture's
// record of it and the TAVIM_DEBUG line for each message.

#include <cstdint>
#include <string>

#include "capture/capture.h"

namespace tavim {

class LinkTraffic {
public:
    // address: the connection's own address, as lines and captures name it.
    explicit LinkTraffic(const std::string& address);

    // A message the host sends (before it goes out, so it is recorded ahead
    // of any reply), and one delivery the host receives. Any thread.
    void sent(const uint8_t* bytes, int length);
    void received(const uint8_t* bytes, int length);

private:
    void debugLine(const char* what, const uint8_t* bytes, int length) const;

    capture::Source capture_;
};

}  // namespace tavim
