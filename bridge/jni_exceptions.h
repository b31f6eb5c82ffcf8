#pragma once
// Pending Java exceptions in code that Java did not call.

#include <jni.h>

namespace tavimj {

// Clears a pending Java exception, if any, and describes it on the debug
// output as "TAVIMJ: <where>: <exception>". Returns whether one was pending.
// Needed after every call into Java from a callback: no JNI call is allowed
// while an exception is pending, and a library thread has nobody to pass it to.
bool clearPendingException(JNIEnv* env, const char* where);

}  // namespace tavimj
