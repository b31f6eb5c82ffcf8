#pragma once
// Why a connection's link ended, as the transport tells the one who opened
// it: "IP://127.0.0.1:5000: the peer closed the connection". The transport
// notes the cause before it reports the loss; the first cause noted stays
// (a send that gave up and shut the socket is why, not the reader's error
// that follows). Any thread.

#include <mutex>
#include <string>
#include <utility>

namespace tavim {

class LinkEnd {
public:
    // Records text unless a cause is recorded already.
    void note(std::string text) {
        std::lock_guard<std::mutex> hold(lock_);
        if (!text_.empty()) return;
        text_ = std::move(text);
    }
    // The cause, or "" while none was noted.
    std::string text() const {
        std::lock_guard<std::mutex> hold(lock_);
        return text_;
    }

private:
    mutable std::mutex lock_;
    std::string text_;
};

}  // namespace tavim
