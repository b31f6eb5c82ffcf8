/*
 * Takes a pending Java exception off the thread and writes it as one line of debug output, so that
 * the native caller can go on using JNI.
 */
#include "jni_exceptions.h"

#include <string>

#include "java_strings.h"
#include "platform/debug_output.h"

namespace tavimj {
namespace {

// The exception's toString(), or a fixed text when that fails too.
std::string describe(JNIEnv* env, jthrowable thrown) {
    std::string text = "(no description)";
    if (thrown == nullptr) return text;
    jclass type = env->GetObjectClass(thrown);
    jmethodID toString = env->GetMethodID(type, "toString", "()Ljava/lang/String;");
    if (toString != nullptr) {
        auto described = static_cast<jstring>(env->CallObjectMethod(thrown, toString));
        // If toString threw or returned null, the fixed text stays.
        if (!env->ExceptionCheck()) {
            if (auto converted = libraryTextFromJava(env, described)) text = *converted;
        }
        if (described != nullptr) env->DeleteLocalRef(described);
    }
    // Drops what the lookup or call of toString raised; the exception being described was cleared
    // earlier.
    env->ExceptionClear();
    env->DeleteLocalRef(type);
    return text;
}

}  // namespace

bool clearPendingException(JNIEnv* env, const char* where) {
    if (!env->ExceptionCheck()) return false;
    jthrowable thrown = env->ExceptionOccurred();
    // Must come before describe, which calls into Java and may do so only with nothing pending.
    env->ExceptionClear();
    const std::string line = std::string("TAVIMJ: ") + where + ": " + describe(env, thrown);
    tavim::platform::debugOutput(line.c_str());
    if (thrown != nullptr) env->DeleteLocalRef(thrown);
    return true;
}

}  // namespace tavimj
