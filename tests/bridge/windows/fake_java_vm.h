#pragma once
// A JNI environment and virtual machine that answer only the calls the
// bridge's native methods make outside a handler call, so TAVIMJ.dll can be
// driven where no JVM runs. Java strings are std::u16string objects; a
// thread never gets attached, and every attempt is counted.

#include <jni.h>

#include <atomic>
#include <string>

namespace tavimj::test {

class FakeJavaVM {
public:
    FakeJavaVM() {
        envFunctions_.GetStringLength = &getStringLength;
        envFunctions_.GetStringRegion = &getStringRegion;
        envFunctions_.GetJavaVM = &getJavaVM;
        envFunctions_.NewGlobalRef = &newGlobalRef;
        envFunctions_.DeleteGlobalRef = &deleteGlobalRef;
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

    std::atomic<int> attachAttempts{0};
    std::atomic<int> globalRefsMade{0};
    std::atomic<int> globalRefsDeleted{0};

private:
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
    static jint JNICALL getJavaVM(JNIEnv*, JavaVM** vm) {
        *vm = &current()->vm_;
        return JNI_OK;
    }
    static jobject JNICALL newGlobalRef(JNIEnv*, jobject object) {
        ++current()->globalRefsMade;
        return object;
    }
    static void JNICALL deleteGlobalRef(JNIEnv*, jobject) { ++current()->globalRefsDeleted; }
    static jint JNICALL getEnv(JavaVM*, void** env, jint) {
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
};

}  // namespace tavimj::test
