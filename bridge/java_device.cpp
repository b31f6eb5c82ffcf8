#include "java_device.h"

#include <mutex>
#include <new>

#include "java_bytes.h"
#include "java_message.h"
#include "java_strings.h"
#include "jni_exceptions.h"
#include "jni_local_frame.h"

namespace tavimj {
namespace {

// A delivery thread is attached to the JVM on its first event and stays
// attached until it ends, so all of one device's listener calls see the same
// Java thread. It is attached as a daemon: a device left open does not keep
// the JVM from exiting.
struct Attachment {
    JavaVM* vm = nullptr;
    ~Attachment() {
        if (vm != nullptr) vm->DetachCurrentThread();
    }
};
thread_local Attachment attachment;

JNIEnv* deliveryEnvironment(JavaVM* vm, const std::string& name) {
    void* env = nullptr;
    if (vm->GetEnv(&env, JNI_VERSION_1_6) == JNI_OK) return static_cast<JNIEnv*>(env);
    JavaVMAttachArgs args{};
    args.version = JNI_VERSION_1_6;
    args.name = const_cast<char*>(name.c_str());
    args.group = nullptr;
    JNIEnv* attached = nullptr;
    if (vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&attached), &args) != JNI_OK) return nullptr;
    attachment.vm = vm;
    return attached;
}

// The thread's name in Java: plain ASCII, which is also valid modified UTF-8.
std::string threadNameFor(const std::string& address) {
    std::string name = "tavim-device " + address.substr(0, 200);
    for (char& c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
    }
    return name;
}

std::mutex orderLock;

}  // namespace

void JavaDevice::orderPoint() { std::lock_guard<std::mutex> hold(orderLock); }

JavaDevice* JavaDevice::create(JNIEnv* env, jobject self, const JavaTypes& types) {
    JavaVM* vm = nullptr;
    if (env->GetJavaVM(&vm) != JNI_OK) return nullptr;
    jobject global = env->NewGlobalRef(self);
    if (global == nullptr) return nullptr;
    auto* state = new (std::nothrow) JavaDevice(vm, global, types);
    if (state == nullptr) {
        env->DeleteGlobalRef(global);
        return nullptr;
    }
    orderPoint();
    return state;
}

int JavaDevice::open(const std::string& address, const tavim_open_options* options) {
    threadName_ = threadNameFor(address);
    tavim_events events{};
    events.data = &JavaDevice::onData;
    events.message = &JavaDevice::onMessage;
    events.lost = &JavaDevice::onLost;
    events.restored = &JavaDevice::onRestored;
    tavim_device* opened = nullptr;
    const int result = tavim_open_ex(address.c_str(), options, &events, this, &opened);
    // A failed open has freed the handle its callbacks may have seen.
    device_.store(opened);
    open_ = result == TAVIM_OK;
    orderPoint();
    return result;
}

void JavaDevice::shutdown() {
    orderPoint();
    if (open_) tavim_shutdown(device_.load());
}

void JavaDevice::closeAndRelease(JNIEnv* env) {
    orderPoint();
    if (open_.exchange(false)) tavim_close(device_.exchange(nullptr));
    release(env);
}

void JavaDevice::release(JNIEnv* env) {
    if (shares_.fetch_sub(1) != 1) return;
    env->DeleteGlobalRef(self_);
    delete this;
}

template <typename Call>
void JavaDevice::deliver(tavim_device* device, const char* what, Call&& call) {
    // A callback during tavim_open comes before the handle is stored.
    tavim_device* expected = nullptr;
    device_.compare_exchange_strong(expected, device);
    JNIEnv* env = deliveryEnvironment(vm_, threadName_);
    if (env == nullptr) return;
    shares_.fetch_add(1);
    {
        LocalFrame frame(env);
        if (frame.pushed()) {
            call(env);
            clearPendingException(env, what);
        }
    }
    release(env);
}

void JavaDevice::onData(tavim_device* device, const uint8_t* bytes, int length, void* user) {
    auto* self = static_cast<JavaDevice*>(user);
    self->deliver(device, "TavimListener.onData threw", [&](JNIEnv* env) {
        jbyteArray data = newByteArray(env, bytes, length);
        if (data != nullptr) env->CallVoidMethod(self->self_, self->types_.deliverData, data);
    });
}

void JavaDevice::onMessage(tavim_device* device, const TAVIMMessageRecord* message, void* user) {
    auto* self = static_cast<JavaDevice*>(user);
    if (message == nullptr) return;
    self->deliver(device, "TavimListener.onMessage threw", [&](JNIEnv* env) {
        jobject value = newJavaMessage(env, self->types_, *message);
        if (value != nullptr) env->CallVoidMethod(self->self_, self->types_.deliverMessage, value);
    });
}

void JavaDevice::onLost(tavim_device* device, int code, void* user) {
    auto* self = static_cast<JavaDevice*>(user);
    self->deliver(device, "TavimListener.onLost threw", [&](JNIEnv* env) {
        // Set before lost is called and never changed: safe to read here.
        jstring reason = newJavaString(env, tavim_device_error(device));
        if (reason != nullptr) env->CallVoidMethod(self->self_, self->types_.deliverLost, static_cast<jint>(code), reason);
    });
}

void JavaDevice::onRestored(tavim_device* device, void* user) {
    auto* self = static_cast<JavaDevice*>(user);
    self->deliver(device, "TavimListener.onRestored threw",
                  [&](JNIEnv* env) { env->CallVoidMethod(self->self_, self->types_.deliverRestored); });
}

}  // namespace tavimj
