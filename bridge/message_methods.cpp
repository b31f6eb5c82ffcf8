// The native methods of com.brovik.tavimlib.TavimMessage: the library's
// codec builds and parses, the record becomes a Java value and is released.

#include <jni.h>

#include <memory>
#include <vector>

#include <tavim/TAVIM.h>

#include "java_bytes.h"
#include "java_message.h"
#include "java_types.h"

namespace {

// Lets unique_ptr hand the record back to the library on every path out, including a C++
// exception; a null record is not passed to it.
struct ReleaseRecord {
    void operator()(TAVIMMessageRecord* record) const { ReleaseTAVIMMessage(record); }
};
using Record = std::unique_ptr<TAVIMMessageRecord, ReleaseRecord>;

// When FindClass fails, its own exception is left pending instead.
void throwOutOfMemory(JNIEnv* env) {
    jclass error = env->FindClass("java/lang/OutOfMemoryError");
    if (error != nullptr) env->ThrowNew(error, "no memory for a TAVIM message");
}

// Shared end of both native methods: a null record becomes an OutOfMemoryError, otherwise the
// record is copied into a Java object. The caller still owns the record and releases it after the
// copy.
jobject toJava(JNIEnv* env, const Record& record) {
    if (!record) {
        throwOutOfMemory(env);
        return nullptr;
    }
    const tavimj::JavaTypes* types = tavimj::javaTypes(env);
    return types == nullptr ? nullptr : tavimj::newJavaMessage(env, *types, *record);
}

}  // namespace

extern "C" {

JNIEXPORT jobject JNICALL Java_com_brovik_tavimlib_TavimMessage_nativeParse(JNIEnv* env, jclass, jbyteArray bytes) {
    try {
        // A null array arrives here as an empty vector, so it is parsed as zero bytes.
        const std::vector<uint8_t> copy = tavimj::bytesFromJava(env, bytes);
        const Record record(CreateTAVIMMessageFromBytes(copy.data(), static_cast<int32_t>(copy.size())));
        return toJava(env, record);
    } catch (...) {
        // No C++ exception may unwind into the JVM, so a failed allocation of the vector ends as a
        // Java error.
        throwOutOfMemory(env);
        return nullptr;
    }
}

JNIEXPORT jobject JNICALL Java_com_brovik_tavimlib_TavimMessage_nativeCreate(JNIEnv* env, jclass, jint type, jint c1,
                                                                              jint c2, jint tag, jbyteArray payload) {
    try {
        const std::vector<uint8_t> copy = tavimj::bytesFromJava(env, payload);
        // data() of an empty vector need not be null, so a null or empty payload is passed
        // uniformly as a null pointer with length 0.
        const Record record(CreateTAVIMMessage(type, c1, c2, tag, copy.empty() ? nullptr : copy.data(),
                                               static_cast<int32_t>(copy.size())));
        return toJava(env, record);
    } catch (...) {
        throwOutOfMemory(env);
        return nullptr;
    }
}

}  // extern "C"
