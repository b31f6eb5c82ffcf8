// The native methods of com.brovik.tavimlib.TAVIM. Each forwards to one
// function of the device library; the class argument is not used.

#include <jni.h>

#include <tavim/TAVIM.h>

#include "java_events.h"
#include "java_strings.h"
#include "platform/debug_output.h"

namespace {

// Calls use(text) with a Java string converted to the library's encoding;
// does nothing for a null string. Returns whether it called.
template <typename Use>
bool withText(JNIEnv* env, jstring text, Use&& use) {
    try {
        const auto converted = tavimj::libraryTextFromJava(env, text);
        if (!converted) return false;
        use(converted->c_str());
        return true;
    } catch (...) {
        // Out of memory copying the text: the call is not made.
        return false;
    }
}

}  // namespace

extern "C" {

JNIEXPORT void JNICALL Java_com_brovik_tavimlib_TAVIM_TAVIMJ_1openDevice(JNIEnv*, jclass) { openDevice(); }

JNIEXPORT void JNICALL Java_com_brovik_tavimlib_TAVIM_TAVIMJ_1closeDevice(JNIEnv*, jclass) { closeDevice(); }

JNIEXPORT jboolean JNICALL Java_com_brovik_tavimlib_TAVIM_TAVIMJ_1isDeviceConnected(JNIEnv*, jclass) {
    return isDeviceConnected() ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT void JNICALL Java_com_brovik_tavimlib_TAVIM_TAVIMJ_1requestDeviceList(JNIEnv*, jclass, jint type) {
    tavim::platform::debugOutput("ENTER requestDeviceList");
    requestDeviceList(type);
}

JNIEXPORT void JNICALL Java_com_brovik_tavimlib_TAVIM_TAVIMJ_1setAddress(JNIEnv* env, jclass, jstring address) {
    withText(env, address, [](const char* text) { setAddress(text); });
}

JNIEXPORT void JNICALL Java_com_brovik_tavimlib_TAVIM_TAVIMJ_1setConnectionType(JNIEnv*, jclass, jint type) {
    setConnectionType(type);
}

JNIEXPORT void JNICALL Java_com_brovik_tavimlib_TAVIM_TAVIMJ_1setDeviceID(JNIEnv* env, jclass, jstring id) {
    withText(env, id, [](const char* text) { setDeviceID(text); });
}

JNIEXPORT jlong JNICALL Java_com_brovik_tavimlib_TAVIM_TAVIMJ_1sendDataString(JNIEnv* env, jclass, jstring hexText) {
    jlong result = -1;
    withText(env, hexText, [&](const char* text) { result = sendDataString(text); });
    return result;
}

JNIEXPORT void JNICALL Java_com_brovik_tavimlib_TAVIM_TAVIMJ_1setEventHandler(JNIEnv* env, jclass, jobject handler) {
    tavimj::setEventHandler(env, handler);
}

}  // extern "C"
