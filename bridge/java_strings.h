#pragma once
// Strings across the JNI boundary, built from UTF-16 so that any text is
// carried with the right characters, and converted to and from the
// library's 8-bit texts (library_text.h).

#include <jni.h>

#include <optional>
#include <string>
#include <string_view>

namespace tavimj {

// A new local Java string holding a text from the library (bytes that form
// no character as U+FFFD). Null when the JVM could not make it; an exception
// is then pending.
jstring newJavaString(JNIEnv* env, std::string_view libraryText);

// The characters of a Java string as a text for the library; nothing for a
// null string.
std::optional<std::string> libraryTextFromJava(JNIEnv* env, jstring text);

}  // namespace tavimj
