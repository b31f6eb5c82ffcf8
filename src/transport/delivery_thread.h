#pragma once
// Marks a thread as running a delivery of one connection's received data:
// the connection's own delivery thread, or a worker that runs the host's
// callbacks for that delivery while the delivery thread waits for it.
//
// A close called on such a thread cannot wait for the delivery to finish, as
// it is part of it; every other close waits, so that once it returns no
// callback of the connection runs any more.

namespace tavim {

class DeliveryThreadMark {
public:
    explicit DeliveryThreadMark(const void* connection) : connection_(connection), outer_(innermost_) {
        innermost_ = this;
    }
    ~DeliveryThreadMark() { innermost_ = outer_; }
    DeliveryThreadMark(const DeliveryThreadMark&) = delete;
    DeliveryThreadMark& operator=(const DeliveryThreadMark&) = delete;

    // True on a thread that runs a delivery of connection, however deeply
    // nested (a callback of one device that closes another).
    static bool inside(const void* connection) {
        for (const DeliveryThreadMark* mark = innermost_; mark != nullptr; mark = mark->outer_) {
            if (mark->connection_ == connection) return true;
        }
        return false;
    }

private:
    const void* const connection_;
    const DeliveryThreadMark* const outer_;
    static inline thread_local const DeliveryThreadMark* innermost_ = nullptr;
};

}  // namespace tavim
