#pragma once
// The one per-thread record of what the library is doing on this thread for
// whom: a stack of marks, innermost first, each naming its owner (a
// connection, device or link) and its kind. A close asks it whether it runs
// inside what it would wait for: a delivery, a callback or a send of its own
// object cannot end while that close waits, so the close must not wait.
//
// Owners are compared by address together with the kind: an object and its
// first member share an address, so a question is always about one kind.

namespace tavim {

class ThreadMark {
public:
    enum class Kind {
        transportDelivery,  // a connection delivers received data (its reader or a worker of it)
        report,             // a device calls the host with a state report or device list
        hostDelivery,       // a device runs the host's callbacks for one delivery
        inlineCallback,     // a handle device calls the host on the transport's thread
        send                // a link sends through its connection
    };

    ThreadMark(const void* owner, Kind kind) : owner_(owner), kind_(kind), outer_(innermost_) { innermost_ = this; }
    ~ThreadMark() { innermost_ = outer_; }
    ThreadMark(const ThreadMark&) = delete;
    ThreadMark& operator=(const ThreadMark&) = delete;

    // True while this thread runs work of that kind for owner, however
    // deeply nested (a callback of one device that closes another).
    static bool inside(const void* owner, Kind kind) { return find(owner, kind) != nullptr; }
    // How many marks of that kind for owner this thread holds (nested sends).
    static int count(const void* owner, Kind kind) {
        int n = 0;
        for (const ThreadMark* m = innermost_; m != nullptr; m = m->outer_) n += m->owner_ == owner && m->kind_ == kind;
        return n;
    }
    // The owner of the innermost mark of that kind; null when there is none.
    static const void* innermostOwner(Kind kind) {
        for (const ThreadMark* m = innermost_; m != nullptr; m = m->outer_) {
            if (m->kind_ == kind) return m->owner_;
        }
        return nullptr;
    }
    // Called by a close from inside such work of owner: the rest of it is
    // skipped (goesOn says so).
    static void cancel(const void* owner, Kind kind) {
        if (ThreadMark* m = find(owner, kind)) m->cancelled_ = true;
    }
    // False once the innermost work of that kind on this thread was cancelled.
    static bool goesOn(Kind kind) {
        for (const ThreadMark* m = innermost_; m != nullptr; m = m->outer_) {
            if (m->kind_ == kind) return !m->cancelled_;
        }
        return true;
    }

private:
    static ThreadMark* find(const void* owner, Kind kind) {
        for (ThreadMark* m = innermost_; m != nullptr; m = m->outer_) {
            if (m->owner_ == owner && m->kind_ == kind) return m;
        }
        return nullptr;
    }

    const void* const owner_;
    const Kind kind_;
    ThreadMark* const outer_;
    bool cancelled_ = false;
    static inline thread_local ThreadMark* innermost_ = nullptr;
};

}  // namespace tavim
