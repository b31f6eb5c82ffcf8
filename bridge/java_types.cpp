/*
 * Keeps one process-wide table of the Java classes and method IDs the bridge uses, and throws the
 * library's errors through it. The first successful call of javaTypes fills the table under a
 * lock; later calls return the same address, and the contents no longer change, so callers read
 * them without the lock. A lookup works on a separate copy that is published only when complete,
 * so a failed one leaves the table untouched.
 */
#include "java_types.h"

#include <mutex>

#include "java_strings.h"

namespace tavimj {
namespace {

std::mutex typesLock;
bool typesFound = false;
JavaTypes types{};

jclass globalClass(JNIEnv* env, const char* name) {
    jclass local = env->FindClass(name);
    if (local == nullptr) return nullptr;
    auto global = static_cast<jclass>(env->NewGlobalRef(local));
    // FindClass gives a reference that ends with the native call; only the global one can be kept
    // in the table.
    env->DeleteLocalRef(local);
    return global;
}

bool lookUp(JNIEnv* env, JavaTypes& t) {
    t.message = globalClass(env, "com/brovik/tavimlib/TavimMessage");
    if (t.message == nullptr) return false;
    t.messageNew = env->GetMethodID(t.message, "<init>", "(IIIII[B[B)V");
    if (t.messageNew == nullptr) return false;
    t.deviceInfo = globalClass(env, "com/brovik/tavimlib/TavimDeviceInfo");
    if (t.deviceInfo == nullptr) return false;
    t.deviceInfoNew = env->GetMethodID(
        t.deviceInfo, "<init>",
        "(ILjava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;II)V");
    if (t.deviceInfoNew == nullptr) return false;
    t.exception = globalClass(env, "com/brovik/tavimlib/TavimException");
    if (t.exception == nullptr) return false;
    t.exceptionOf = env->GetStaticMethodID(t.exception, "of", "(ILjava/lang/String;)Lcom/brovik/tavimlib/TavimException;");
    if (t.exceptionOf == nullptr) return false;
    jclass device = env->FindClass("com/brovik/tavimlib/TavimDevice");
    if (device == nullptr) return false;
    t.deliverData = env->GetMethodID(device, "deliverData", "([B)V");
    // GetMethodID must not run with an exception pending, so each lookup depends on the one before
    // it. If deliverMessage is missing, deliverLost and deliverRestored become null too, and the
    // local class reference is still released before false is returned.
    t.deliverMessage = t.deliverData == nullptr
                           ? nullptr
                           : env->GetMethodID(device, "deliverMessage", "(Lcom/brovik/tavimlib/TavimMessage;)V");
    t.deliverLost = t.deliverMessage == nullptr ? nullptr : env->GetMethodID(device, "deliverLost", "(ILjava/lang/String;)V");
    t.deliverRestored = t.deliverLost == nullptr ? nullptr : env->GetMethodID(device, "deliverRestored", "()V");
    env->DeleteLocalRef(device);
    return t.deliverRestored != nullptr;
}

// Works on a half-filled table: the caller starts from an all-null one, so a null class is one the
// lookup never reached.
void dropGlobals(JNIEnv* env, JavaTypes& t) {
    for (jclass c : {t.message, t.deviceInfo, t.exception}) {
        if (c != nullptr) env->DeleteGlobalRef(c);
    }
    t = JavaTypes{};
}

}  // namespace

const JavaTypes* javaTypes(JNIEnv* env) {
    std::lock_guard<std::mutex> guard(typesLock);
    if (typesFound) return &types;
    JavaTypes found{};
    if (!lookUp(env, found)) {
        // The exception stays pending for the caller; drop what was made.
        jthrowable pending = env->ExceptionOccurred();
        // The local reference keeps the throwable alive through the clear, so the same exception
        // can be thrown again after the clean-up.
        env->ExceptionClear();
        dropGlobals(env, found);
        if (pending != nullptr) {
            env->Throw(pending);
            env->DeleteLocalRef(pending);
        }
        return nullptr;
    }
    types = found;
    typesFound = true;
    return &types;
}

void throwTavimException(JNIEnv* env, int code, const char* libraryText) {
    const JavaTypes* t = javaTypes(env);
    if (t == nullptr) return;
    jstring text = newJavaString(env, libraryText == nullptr ? "" : libraryText);
    if (text == nullptr) return;
    // TavimException.of picks the subclass of the code.
    auto thrown =
        static_cast<jthrowable>(env->CallStaticObjectMethod(t->exception, t->exceptionOf, static_cast<jint>(code), text));
    env->DeleteLocalRef(text);
    // An exception thrown by the factory method itself stays pending and is what Java sees.
    if (thrown == nullptr || env->ExceptionCheck()) return;
    env->Throw(thrown);
    env->DeleteLocalRef(thrown);
}

}  // namespace tavimj
