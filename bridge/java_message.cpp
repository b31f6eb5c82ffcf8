/*
 * Turns a library message record into a Java object: both byte arrays are copied into the JVM
 * first, then handed with the five numbers to the constructor held in JavaTypes.
 */
#include "java_message.h"

#include "java_bytes.h"

namespace tavimj {

jobject newJavaMessage(JNIEnv* env, const JavaTypes& types, const TAVIMMessageRecord& record) {
    jbyteArray payload = newByteArray(env, record.data, record.dataLength);
    if (payload == nullptr) return nullptr;
    jbyteArray raw = newByteArray(env, record.messageBytes, record.messageLength);
    if (raw == nullptr) {
        // DeleteLocalRef is one of the few JNI calls allowed while an exception is pending, here
        // and after a constructor that threw.
        env->DeleteLocalRef(payload);
        return nullptr;
    }
    jobject message = env->NewObject(types.message, types.messageNew, static_cast<jint>(record.messageType),
                                     static_cast<jint>(record.headerC1), static_cast<jint>(record.headerC2),
                                     static_cast<jint>(record.headerC3), static_cast<jint>(record.dataTag), payload,
                                     raw);
    env->DeleteLocalRef(payload);
    env->DeleteLocalRef(raw);
    return message;
}

}  // namespace tavimj
