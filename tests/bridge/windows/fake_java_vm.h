#pragma once
// A JNI environment and virtual machine that answer only the calls the
// bridge makes, so TAVIMJ.dll can be driven where no JVM runs. Java strings
// are std::u16string objects. A thread never gets attached, and every
// attempt is counted; the one thread named by actAsJavaThread counts as a
// Java thread, and the handler methods an event calls there are recorded.

#include <jni.h>

#include <atomic>
#include <cstdarg>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavimj::test {

// One call of a handler method: its name and its int and string arguments,
// each in order.
struct JavaCall {
    std::string method;
    std::vector<jint> ints;
    std::vector<std::u16string> strings;
};

class FakeJavaVM {
public:
    FakeJavaVM() {
        envFunctions_.GetStringLength = &getStringLength;
        envFunctions_.GetStringRegion = &getStringRegion;
        envFunctions_.NewString = &newString;
        envFunctions_.GetJavaVM = &getJavaVM;
        envFunctions_.NewGlobalRef = &newGlobalRef;
        envFunctions_.DeleteGlobalRef = &deleteGlobalRef;
        envFunctions_.NewLocalRef = &newLocalRef;
        envFunctions_.DeleteLocalRef = &deleteLocalRef;
        envFunctions_.PushLocalFrame = &pushLocalFrame;
        envFunctions_.PopLocalFrame = &popLocalFrame;
        envFunctions_.GetObjectClass = &getObjectClass;
        envFunctions_.GetMethodID = &getMethodID;
        envFunctions_.CallVoidMethodV = &callVoidMethodV;
        envFunctions_.ExceptionCheck = &exceptionCheck;
        env_.functions = &envFunctions_;
        vmFunctions_.GetEnv = &getEnv;
        vmFunctions_.AttachCurrentThread = &attachCurrentThread;
        vm_.functions = &vmFunctions_;
        current() = this;
    }
    ~FakeJavaVM() { current() = nullptr; }
    FakeJavaVM(const FakeJavaVM&) = delete;
    FakeJavaVM& operator=(const FakeJavaVM&) = delete;

    JNIEnv* env() { return &env_; }
    static jstring string(const std::u16string& text) {
        return reinterpret_cast<jstring>(const_cast<std::u16string*>(&text));
    }

    // From now on the calling thread is a Java thread: GetEnv gives it the
    // environment, so events on it reach the handler.
    void actAsJavaThread() { javaThread_.store(std::this_thread::get_id()); }

    std::vector<JavaCall> calls() const {
        std::lock_guard<std::mutex> hold(lock_);
        return calls_;
    }

    std::atomic<int> attachAttempts{0};
    std::atomic<int> globalRefsMade{0};
    std::atomic<int> globalRefsDeleted{0};

private:
    struct Method {
        std::string name;
        std::string signature;
    };

    static FakeJavaVM*& current() {
        static FakeJavaVM* vm = nullptr;
        return vm;
    }
    static const std::u16string& text(jstring s) { return *reinterpret_cast<const std::u16string*>(s); }

    static jsize JNICALL getStringLength(JNIEnv*, jstring s) { return static_cast<jsize>(text(s).size()); }
    static void JNICALL getStringRegion(JNIEnv*, jstring s, jsize start, jsize length, jchar* out) {
        text(s).copy(reinterpret_cast<char16_t*>(out), static_cast<std::size_t>(length),
                     static_cast<std::size_t>(start));
    }
    static jstring JNICALL newString(JNIEnv*, const jchar* units, jsize length) {
        FakeJavaVM& vm = *current();
        std::lock_guard<std::mutex> hold(vm.lock_);
        vm.strings_.emplace_back(reinterpret_cast<const char16_t*>(units), static_cast<std::size_t>(length));
        return string(vm.strings_.back());
    }
    static jint JNICALL getJavaVM(JNIEnv*, JavaVM** vm) {
        *vm = &current()->vm_;
        return JNI_OK;
    }
    static jobject JNICALL newGlobalRef(JNIEnv*, jobject object) {
        ++current()->globalRefsMade;
        return object;
    }
    static void JNICALL deleteGlobalRef(JNIEnv*, jobject) { ++current()->globalRefsDeleted; }
    static jobject JNICALL newLocalRef(JNIEnv*, jobject object) { return object; }
    static void JNICALL deleteLocalRef(JNIEnv*, jobject) {}
    static jint JNICALL pushLocalFrame(JNIEnv*, jint) { return JNI_OK; }
    static jobject JNICALL popLocalFrame(JNIEnv*, jobject) { return nullptr; }
    // The object stands for its class too: only its methods are looked up.
    static jclass JNICALL getObjectClass(JNIEnv*, jobject object) { return reinterpret_cast<jclass>(object); }
    static jmethodID JNICALL getMethodID(JNIEnv*, jclass, const char* name, const char* signature) {
        FakeJavaVM& vm = *current();
        std::lock_guard<std::mutex> hold(vm.lock_);
        vm.methods_.push_back({name, signature});
        return reinterpret_cast<jmethodID>(&vm.methods_.back());
    }
    // The C++ CallVoidMethod of <jni.h> passes its arguments on as a
    // va_list; they are read by the method's signature. The bridge's handler
    // methods take ints and strings only.
    static void JNICALL callVoidMethodV(JNIEnv*, jobject, jmethodID id, va_list arguments) {
        const Method& method = *reinterpret_cast<const Method*>(id);
        JavaCall call{method.name, {}, {}};
        for (std::size_t i = 1; i < method.signature.size() && method.signature[i] != ')'; ++i) {
            if (method.signature[i] == 'I') {
                call.ints.push_back(va_arg(arguments, jint));
            } else if (method.signature[i] == 'L') {
                call.strings.push_back(text(va_arg(arguments, jstring)));
                i = method.signature.find(';', i);
            }
        }
        FakeJavaVM& vm = *current();
        std::lock_guard<std::mutex> hold(vm.lock_);
        vm.calls_.push_back(std::move(call));
    }
    static jboolean JNICALL exceptionCheck(JNIEnv*) { return JNI_FALSE; }
    static jint JNICALL getEnv(JavaVM*, void** env, jint) {
        FakeJavaVM& vm = *current();
        if (vm.javaThread_.load() == std::this_thread::get_id()) {
            *env = &vm.env_;
            return JNI_OK;
        }
        *env = nullptr;
        return JNI_EDETACHED;
    }
    static jint JNICALL attachCurrentThread(JavaVM*, void** env, void*) {
        ++current()->attachAttempts;
        *env = nullptr;
        return JNI_ERR;
    }

    JNINativeInterface_ envFunctions_{};
    JNIEnv env_{};
    JNIInvokeInterface_ vmFunctions_{};
    JavaVM vm_{};
    std::atomic<std::thread::id> javaThread_{};

    mutable std::mutex lock_;
    std::deque<std::u16string> strings_;  // made by NewString; a deque keeps them in place
    std::deque<Method> methods_;
    std::vector<JavaCall> calls_;
};

}  // namespace tavimj::test
