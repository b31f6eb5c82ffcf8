#pragma once
// Strings across the JNI boundary, built from UTF-16 so that any text is
// carried with the right characters.

#include <jni.h>

#include <optional>
#include <string>
#include <string_view>

namespace tavimj {

// A new local Java string holding the UTF-8 text (invalid bytes as U+FFFD).
// Null when the JVM could not make it; an exception is then pending.
jstring newJavaString(JNIEnv* env, std::string_view utf8);

// The characters of a Java string as UTF-8; nothing for a null string.
std::optional<std::string> utf8FromJava(JNIEnv* env, jstring text);

}  // namespace tavimj
