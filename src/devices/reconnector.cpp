#include "devices/reconnector.h"

#include <algorithm>
#include <system_error>

namespace tavim {
namespace {

constexpr std::chrono::milliseconds kFirstWait{100};

}  // namespace

Reconnector::~Reconnector() {
    requestStop();
    if (!thread_.joinable()) return;
    if (onOwnThread()) thread_.detach();
    else thread_.join();
}

bool Reconnector::start(std::shared_ptr<void> keep) {
    try {
        thread_ = std::thread([this, keep = std::move(keep)] { run(); });
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void Reconnector::linkReleased() {
    std::lock_guard<std::mutex> hold(lock_);
    released_ = true;
    changed_.notify_all();
}

void Reconnector::lossReported() {
    std::lock_guard<std::mutex> hold(lock_);
    reported_ = true;
    changed_.notify_all();
}

void Reconnector::requestStop() {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
    changed_.notify_all();
}

void Reconnector::stop() {
    requestStop();
    if (thread_.joinable() && !onOwnThread()) thread_.join();
}

bool Reconnector::pause(std::unique_lock<std::mutex>& hold, std::chrono::milliseconds delay) {
    changed_.wait_for(hold, delay, [this] { return stopping_; });
    return !stopping_;
}

void Reconnector::run() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        changed_.wait(hold, [this] { return stopping_ || (released_ && reported_); });
        if (stopping_) return;
        released_ = false;
        reported_ = false;
        std::chrono::milliseconds wait = kFirstWait;
        for (;;) {
            hold.unlock();
            const bool done = attempt_();
            hold.lock();
            if (done || stopping_) break;
            if (!pause(hold, wait)) return;
            wait = std::min(wait * 2, bound_);
        }
    }
}

}  // namespace tavim
