#pragma once
// Marks the threads on which the device object is calling the host: a state
// report or device list (any thread), or the host callbacks of one delivery
// of received data (its worker). A close called from inside a callback must
// not wait for what it is part of, and a close from inside a delivery skips
// the rest of that delivery's callbacks.

namespace tavim {

class CallbackScope {
public:
    enum class Kind { report, delivery };

    CallbackScope(const void* device, Kind kind) : device_(device), kind_(kind), outer_(innermost_) {
        innermost_ = this;
    }
    ~CallbackScope() { innermost_ = outer_; }
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

    // True while this thread runs a callback of device (of the given kind).
    static bool inside(const void* device) { return find(device, nullptr) != nullptr; }
    static bool insideDelivery(const void* device) {
        const Kind kind = Kind::delivery;
        return find(device, &kind) != nullptr;
    }
    // Called by a close from inside a delivery of device: its remaining
    // callbacks are skipped.
    static void cancelDelivery(const void* device) {
        const Kind kind = Kind::delivery;
        if (CallbackScope* scope = find(device, &kind)) scope->cancelled_ = true;
    }
    // False once the delivery that runs on this thread was cancelled.
    static bool deliveryGoesOn() {
        for (const CallbackScope* s = innermost_; s != nullptr; s = s->outer_) {
            if (s->kind_ == Kind::delivery) return !s->cancelled_;
        }
        return true;
    }

private:
    static CallbackScope* find(const void* device, const Kind* kind) {
        for (CallbackScope* s = innermost_; s != nullptr; s = s->outer_) {
            if (s->device_ == device && (kind == nullptr || s->kind_ == *kind)) return s;
        }
        return nullptr;
    }

    const void* const device_;
    const Kind kind_;
    CallbackScope* const outer_;
    bool cancelled_ = false;
    static inline thread_local CallbackScope* innermost_ = nullptr;
};

}  // namespace tavim
