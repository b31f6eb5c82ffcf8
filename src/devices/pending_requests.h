#pragma once
// The requests of one handle that wait for their response (type 2 with the
// request's C1 and C2). A delivery is offered where the front hands it over;
// it answers the longest-waiting request with its C1 and C2, which gets a
// copy. Registered before the request goes out, so no response can come
// before its waiter.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <vector>

#include "codec/tavim_message.h"
#include "devices/spin_wait.h"

namespace tavim {

class PendingRequests {
    struct Waiter {
        int32_t c1;
        int32_t c2;
        bool answered = false;
        std::vector<uint8_t> response;
    };

public:
    using Ticket = std::list<Waiter>::iterator;
    enum class Wait { answered, timedOut, ended };

    // spin: how long a wait polls for its response before it sleeps (0: never).
    explicit PendingRequests(std::chrono::microseconds spin = {}) : spin_(spin) {}

    // False once the requests have ended (the link is lost or closing).
    bool enter(int32_t c1, int32_t c2, Ticket& ticket) {
        std::lock_guard<std::mutex> hold(lock_);
        if (ended_) return false;
        ticket = waiters_.insert(waiters_.end(), Waiter{c1, c2, false, {}});
        ++waiting_;
        return true;
    }

    // Waits up to timeout (none: no limit) for the ticket's response, then
    // leaves; on `answered` out holds the response's bytes.
    Wait wait(Ticket ticket, std::optional<std::chrono::milliseconds> timeout, std::vector<uint8_t>& out) {
        std::unique_lock<std::mutex> hold(lock_);
        const auto done = [&] { return ticket->answered || ended_; };
        const auto start = std::chrono::steady_clock::now();
        if (!done() && spin_.count() > 0 && (!timeout || timeout->count() > 0)) {
            spinUnlocked(hold, changes_, done, start + (timeout && *timeout < spin_ ? *timeout : spin_));
        }
        if (timeout) answeredOrEnded_.wait_until(hold, start + *timeout, done);
        else answeredOrEnded_.wait(hold, done);
        const Wait result = ticket->answered ? Wait::answered : ended_ ? Wait::ended : Wait::timedOut;
        out = std::move(ticket->response);
        if (!ticket->answered) --waiting_;
        waiters_.erase(ticket);
        return result;
    }

    // A request waits for its response. One that begins after this said no
    // cannot be answered by what was received before (it is registered
    // before it goes out), so a batch received by then need not be offered.
    bool anyWaiting() const { return waiting_.load(std::memory_order_acquire) != 0; }

    // True when the delivery answered a waiting request (it has its copy).
    // Costs one atomic load while no request waits.
    bool offer(const uint8_t* bytes, std::size_t length) {
        if (waiting_.load(std::memory_order_acquire) == 0) return false;
        if (length == 0 || bytes[0] != 0xC0) return false;
        MessageView m;
        parseMessageView(bytes, static_cast<int32_t>(length), m);
        if (m.messageType != TAVIM_MESSAGE_RESPONSE) return false;
        std::unique_lock<std::mutex> hold(lock_);
        for (Waiter& w : waiters_) {
            if (w.answered || w.c1 != m.headerC1 || w.c2 != m.headerC2) continue;
            w.response.assign(bytes, bytes + length);
            w.answered = true;
            --waiting_;
            changes_.fetch_add(1, std::memory_order_release);
            hold.unlock();
            answeredOrEnded_.notify_all();
            return true;
        }
        return false;
    }

    // No response comes any more: waiting requests end, new ones are refused.
    void end() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            ended_ = true;
            changes_.fetch_add(1, std::memory_order_release);
        }
        answeredOrEnded_.notify_all();
    }

    // A link that came back (reconnect): requests are taken again.
    void resume() {
        std::lock_guard<std::mutex> hold(lock_);
        ended_ = false;
    }

private:
    const std::chrono::microseconds spin_;
    std::atomic<uint64_t> changes_{0};  // answers and the end, for a spinning wait
    std::mutex lock_;
    std::condition_variable answeredOrEnded_;
    std::list<Waiter> waiters_;   // oldest first
    std::atomic<int> waiting_{0};  // waiters not yet answered
    bool ended_ = false;
};

}  // namespace tavim
