#pragma once
// The native state of one com.brovik.tavimlib.TavimDevice: its handle of the
// device library and the Java object its events go to.
//
// The Java object creates the state, opens it once and closes it once; it
// counts its own calls, so no call uses the state after the close. The
// device's callbacks hold a share of the state while they run, so a close
// from inside one of them (which the library completes without waiting for
// that callback) frees the state only when the callback is done.

#include <jni.h>

#include <atomic>
#include <string>

#include <tavim/devices.h>

#include "java_types.h"

namespace tavimj {

class JavaDevice {
public:
    // Holds a global reference to self (the TavimDevice). Null with an
    // exception pending when the JVM could not give one.
    static JavaDevice* create(JNIEnv* env, jobject self, const JavaTypes& types);

    // tavim_open_ex with this state's callbacks and options (null: the
    // defaults): 0 or a TAVIM_E_ code, the text in tavim_last_error on this thread.
    int open(const std::string& address, const tavim_open_options* options);

    // The open handle; before open returns, the one the callbacks were
    // given (a listener may send while the device opens).
    tavim_device* device() const { return device_.load(); }

    // Ends the device's waits, sends and deliveries but keeps the handle
    // (tavim_shutdown), so a call just beginning on another thread still
    // finds it; closeAndRelease frees it.
    void shutdown();

    // Closes the device if it is open and gives up the Java object's share
    // of the state; this object may be gone when it returns.
    void closeAndRelease(JNIEnv* env);

    // Java orders the calls on a device (the state made before any use on
    // another thread, no call after the close, the close after every call
    // under way) through its own monitors and hand-overs, which a thread
    // sanitizer cannot see. Each native call passes through one lock of the
    // bridge as it begins and ends, and so do the creation and the close, so
    // that the same order shows in native code too. It is held only for the
    // moment of passing.
    static void orderPoint();

private:
    JavaDevice(JavaVM* vm, jobject self, const JavaTypes& types) : vm_(vm), self_(self), types_(types) {}

    static void onData(tavim_device* device, const uint8_t* bytes, int length, void* user);
    static void onMessage(tavim_device* device, const TAVIMMessageRecord* message, void* user);
    static void onLost(tavim_device* device, int code, void* user);
    static void onRestored(tavim_device* device, void* user);
    // Runs call(env) on the delivery thread, attached to the JVM, inside a
    // frame of local references, and reports what Java threw.
    template <typename Call>
    void deliver(tavim_device* device, const char* what, Call&& call);
    void release(JNIEnv* env);

    JavaVM* const vm_;
    const jobject self_;
    const JavaTypes& types_;
    std::string threadName_;
    std::atomic<tavim_device*> device_{nullptr};
    std::atomic<bool> open_{false};
    std::atomic<int> shares_{1};
};

}  // namespace tavimj
