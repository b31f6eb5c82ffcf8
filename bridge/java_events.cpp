#include "java_events.h"

#include <atomic>
#include <mutex>
#include <string>

#include <tavim/TAVIM.h>

#include "device_list_text.h"
#include "java_strings.h"
#include "jni_exceptions.h"
#include "jni_local_frame.h"
#include "platform/debug_output.h"

namespace tavimj {
namespace {

std::atomic<JavaVM*> javaVM{nullptr};

// The handler is a global reference. Events may run on several library
// threads at once (TCP/IP deliveries overlap) while Java replaces the
// handler, so each event takes a local reference of its own under the lock
// and the replaced global reference is deleted only once no event can still
// reach it.
std::mutex handlerLock;
jobject handlerObject = nullptr;

bool hasHandler() {
    std::lock_guard<std::mutex> guard(handlerLock);
    return handlerObject != nullptr;
}

jobject localHandler(JNIEnv* env) {
    std::lock_guard<std::mutex> guard(handlerLock);
    return handlerObject == nullptr ? nullptr : env->NewLocalRef(handlerObject);
}

// The JNI environment of the calling thread. A library thread (a delivery
// worker, a transport thread) is attached for the life of this object and
// detached again, so no thread stays attached after its event; a Java thread
// that called into the library is used as it is.
class ThreadEnvironment {
public:
    ThreadEnvironment() {
        JavaVM* vm = javaVM.load();
        if (vm == nullptr) return;
        void* env = nullptr;
        const jint status = vm->GetEnv(&env, JNI_VERSION_1_6);
        if (status == JNI_OK) {
            env_ = static_cast<JNIEnv*>(env);
        } else if (status == JNI_EDETACHED) {
            JNIEnv* attached = nullptr;
            if (vm->AttachCurrentThread(reinterpret_cast<void**>(&attached), nullptr) == JNI_OK) {
                env_ = attached;
                attachedTo_ = vm;
            }
        }
    }
    ~ThreadEnvironment() {
        if (attachedTo_ != nullptr) attachedTo_->DetachCurrentThread();
    }
    ThreadEnvironment(const ThreadEnvironment&) = delete;
    ThreadEnvironment& operator=(const ThreadEnvironment&) = delete;

    JNIEnv* get() const { return env_; }

private:
    JNIEnv* env_ = nullptr;
    JavaVM* attachedTo_ = nullptr;
};

// One event: finds method on the handler and lets call(env, handler, id)
// build the arguments and call it. A pending exception (method missing,
// method threw) is cleared and described, so later JNI calls are legal and
// later events still arrive.
template <typename Call>
void deliver(const char* method, const char* signature, Call&& call) {
    if (!hasHandler()) return;
    ThreadEnvironment thread;
    JNIEnv* env = thread.get();
    if (env == nullptr) return;
    LocalFrame frame(env);
    if (!frame.pushed()) return;
    jobject handler = localHandler(env);
    if (handler == nullptr) return;
    jclass type = env->GetObjectClass(handler);
    jmethodID id = env->GetMethodID(type, method, signature);
    if (id == nullptr) {
        clearPendingException(env, (std::string("handler has no method ") + method + signature).c_str());
        return;
    }
    call(env, handler, id);
    if (env->ExceptionCheck()) clearPendingException(env, (std::string(method) + " threw").c_str());
}

void onDeviceList(void* /*device*/, int type, int count, DeviceListEntry* entries) {
    tavim::platform::debugOutput("ENTER CBOnDeviceList");
    try {
        deliver("onDeviceListJ", "(IILjava/lang/String;)V", [&](JNIEnv* env, jobject handler, jmethodID id) {
            jstring list = newJavaString(env, deviceListText(entries, count));
            if (list != nullptr) env->CallVoidMethod(handler, id, static_cast<jint>(type), static_cast<jint>(count), list);
        });
    } catch (...) {
        // Out of memory while building the text: the event is lost, nothing
        // unwinds into the library.
    }
}

void onDeviceConnectionStateChanged(void* /*device*/, int state) {
    tavim::platform::debugOutput("ENTER CBOnDeviceConnectionStateChanged");
    try {
        deliver("onDeviceConnectionStateChangedJ", "(I)V", [&](JNIEnv* env, jobject handler, jmethodID id) {
            env->CallVoidMethod(handler, id, static_cast<jint>(state));
        });
    } catch (...) {
    }
}

void onDeviceDataString(void* /*device*/, const char* hexText) {
    tavim::platform::debugOutput("ENTER CBOnDeviceDataStringEvent");
    try {
        deliver("onDeviceDataStringJ", "(Ljava/lang/String;)V", [&](JNIEnv* env, jobject handler, jmethodID id) {
            jstring text = newJavaString(env, hexText == nullptr ? "" : hexText);
            if (text != nullptr) env->CallVoidMethod(handler, id, text);
        });
    } catch (...) {
    }
}

}  // namespace

void setEventHandler(JNIEnv* env, jobject handler) {
    JavaVM* vm = nullptr;
    if (env->GetJavaVM(&vm) == JNI_OK) javaVM.store(vm);

    jobject fresh = handler == nullptr ? nullptr : env->NewGlobalRef(handler);
    jobject previous = nullptr;
    {
        std::lock_guard<std::mutex> guard(handlerLock);
        previous = handlerObject;
        handlerObject = fresh;
    }
    if (previous != nullptr) env->DeleteGlobalRef(previous);

    OnDeviceList(&onDeviceList);
    OnDeviceConnectionStateChanged(&onDeviceConnectionStateChanged);
    OnDeviceDataString(&onDeviceDataString);
}

}  // namespace tavimj
