#pragma once
// Device events from the library to a Java handler object.

#include <jni.h>

namespace tavimj {

// Makes handler the object that receives the events (through its methods
// onDeviceListJ, onDeviceConnectionStateChangedJ and onDeviceDataStringJ,
// looked up at each event), or stops all events for null. The previous
// handler is released. Registers the bridge's callbacks with the library.
void setEventHandler(JNIEnv* env, jobject handler);

}  // namespace tavimj
