/*
 * Copies bytes between native memory and Java arrays, so neither side keeps a pointer into the
 * other's storage.
 */
#include "java_bytes.h"

namespace tavimj {

jbyteArray newByteArray(JNIEnv* env, const uint8_t* bytes, int length) {
    // Null bytes give an empty array; a null result means the allocation failed, with
    // OutOfMemoryError pending.
    if (bytes == nullptr || length < 0) length = 0;
    jbyteArray array = env->NewByteArray(length);
    if (array != nullptr && length > 0) {
        env->SetByteArrayRegion(array, 0, length, reinterpret_cast<const jbyte*>(bytes));
    }
    return array;
}

std::vector<uint8_t> bytesFromJava(JNIEnv* env, jbyteArray array) {
    if (array == nullptr) return {};
    std::vector<uint8_t> bytes(static_cast<std::size_t>(env->GetArrayLength(array)));
    if (!bytes.empty()) {
        env->GetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()), reinterpret_cast<jbyte*>(bytes.data()));
    }
    return bytes;
}

}  // namespace tavimj
