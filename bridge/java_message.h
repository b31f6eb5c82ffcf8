#pragma once
// TAVIM message records as Java TavimMessage values.

#include <jni.h>

#include <tavim/TAVIM.h>

#include "java_types.h"

namespace tavimj {

// A new local TavimMessage with copies of the record's numbers, payload and
// bytes. Null with an exception pending when the JVM could not make it.
jobject newJavaMessage(JNIEnv* env, const JavaTypes& types, const TAVIMMessageRecord& record);

}  // namespace tavimj
