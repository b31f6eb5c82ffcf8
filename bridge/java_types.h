#pragma once
// The classes of the device API (TavimDevice and the values it hands out),
// with the members the bridge calls, looked up once.

#include <jni.h>

namespace tavimj {

struct JavaTypes {
    jclass message;            // TavimMessage
    jmethodID messageNew;      //   (type, c1, c2, c3, tag, payload, raw)
    jclass deviceInfo;         // TavimDeviceInfo
    jmethodID deviceInfoNew;   //   (type, address, path, serial, manufacturer, product, vendor, product id)
    jclass exception;          // TavimException
    jmethodID exceptionOf;     //   static of(code, text): the subclass of the code
    jmethodID deliverData;     // TavimDevice.deliverData(byte[])
    jmethodID deliverMessage;  // TavimDevice.deliverMessage(TavimMessage)
    jmethodID deliverLost;     // TavimDevice.deliverLost(int, String)
    jmethodID deliverRestored; // TavimDevice.deliverRestored()
};

// The types, looked up on the first call (global references, kept until the
// library is unloaded). Call it from a native method, whose thread finds the
// classes through the class loader of the jar. Null with a Java exception
// pending when a lookup failed; a later call tries again.
const JavaTypes* javaTypes(JNIEnv* env);

// Throws a TavimException (the subclass of the code) with the code and the library's text. When that
// cannot be made, the JVM's own error is left pending instead.
void throwTavimException(JNIEnv* env, int code, const char* libraryText);

}  // namespace tavimj
