#pragma once
// The one per-thread record of what the library does on this thread and for
// whom: a stack of marks, innermost first, each naming an owner (a
// connection, device or link) and the role the thread plays for it. A close
// asks it whether it runs inside what it would wait for: a reader, a
// delivery, a callback or a send of its own object cannot end while that
// close waits for it, so the close must not wait.
//
// Owners are compared by address together with the role (an object and its
// first member share an address) and never dereferenced, so a mark may name
// an object that is already gone. The stack is a plain pointer: a
// thread-local with a destructor can hang thread exit in a DLL built with
// mingw-w64.

namespace tavim {

class ThreadMark {
public:
    enum class Role {
        reader,         // a connection's own reader thread
        delivery,       // a connection hands received data on (its reader or a worker of it)
        report,         // a device calls the host with a state report or device list
        hostDelivery,   // a device runs the host's callbacks for one delivery
        inlineCallback, // a handle device calls the host on the transport's thread
        send            // a link sends through its connection
    };

    ThreadMark(const void* owner, Role role) : owner_(owner), role_(role), outer_(innermost_) { innermost_ = this; }
    ~ThreadMark() { innermost_ = outer_; }
    ThreadMark(const ThreadMark&) = delete;
    ThreadMark& operator=(const ThreadMark&) = delete;

    // True while this thread plays role for owner, however deeply nested (a
    // callback of one device that closes another).
    static bool inside(const void* owner, Role role) { return find(owner, role) != nullptr; }
    // How many marks of role for owner this thread holds (nested sends).
    static int count(const void* owner, Role role) {
        int n = 0;
        for (const ThreadMark* m = innermost_; m != nullptr; m = m->outer_) {
            if (m->owner_ == owner && m->role_ == role) ++n;
        }
        return n;
    }
    // The owner of the innermost mark of role; null when there is none.
    static const void* innermostOwner(Role role) {
        for (const ThreadMark* m = innermost_; m != nullptr; m = m->outer_) {
            if (m->role_ == role) return m->owner_;
        }
        return nullptr;
    }
    // Called by a close from inside such work of owner: the rest of it is
    // skipped (goesOn says so).
    static void cancel(const void* owner, Role role) {
        if (ThreadMark* m = find(owner, role)) m->cancelled_ = true;
    }
    // False once the innermost work of role on this thread was cancelled.
    static bool goesOn(Role role) {
        for (const ThreadMark* m = innermost_; m != nullptr; m = m->outer_) {
            if (m->role_ == role) return !m->cancelled_;
        }
        return true;
    }

private:
    static ThreadMark* find(const void* owner, Role role) {
        for (ThreadMark* m = innermost_; m != nullptr; m = m->outer_) {
            if (m->owner_ == owner && m->role_ == role) return m;
        }
        return nullptr;
    }

    const void* const owner_;
    const Role role_;
    ThreadMark* const outer_;
    bool cancelled_ = false;
    static inline thread_local ThreadMark* innermost_ = nullptr;
};

}  // namespace tavim
