#include "java_strings.h"

#include <limits>

#include "library_text.h"

namespace tavimj {

jstring newJavaString(JNIEnv* env, std::string_view libraryText) {
    // NewStringUTF would take only modified UTF-8, which a device's text need
    // not be; NewString takes UTF-16 as it is.
    const std::u16string units = libraryTextToUtf16(libraryText);
    if (units.size() > static_cast<std::size_t>(std::numeric_limits<jsize>::max())) return nullptr;
    static_assert(sizeof(jchar) == sizeof(char16_t));
    return env->NewString(reinterpret_cast<const jchar*>(units.data()), static_cast<jsize>(units.size()));
}

std::optional<std::string> libraryTextFromJava(JNIEnv* env, jstring text) {
    if (text == nullptr) return std::nullopt;
    // GetStringUTFChars would give modified UTF-8 (NUL as two bytes, a
    // character beyond U+FFFF as two three-byte halves), which the library
    // would read wrongly; the UTF-16 characters convert to the library's
    // encoding.
    const jsize length = env->GetStringLength(text);
    std::u16string units(static_cast<std::size_t>(length), u'\0');
    env->GetStringRegion(text, 0, length, reinterpret_cast<jchar*>(units.data()));
    return utf16ToLibraryText(units);
}

}  // namespace tavimj
