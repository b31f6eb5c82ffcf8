#pragma once
// Byte arrays across the JNI boundary.

#include <jni.h>

#include <cstdint>
#include <vector>

namespace tavimj {

// A new local byte[] with a copy of the bytes (empty for none). Null with an
// exception pending when the JVM could not make it.
jbyteArray newByteArray(JNIEnv* env, const uint8_t* bytes, int length);

// A copy of a Java byte[]; empty for null.
std::vector<uint8_t> bytesFromJava(JNIEnv* env, jbyteArray array);

}  // namespace tavimj
