// The native methods of com.brovik.tavimlib.TavimDevice, over the handle
// interface <tavim/devices.h>. A failure throws TavimException with the
// library's code and text; nothing else leaves these functions.

#include <jni.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <tavim/devices.h>

#include "java_bytes.h"
#include "java_device.h"
#include "java_message.h"
#include "java_strings.h"
#include "java_types.h"
#include "open_options.h"

namespace {

// The handle is the address of a JavaDevice carried in a Java long, as nativeCreate returned it.
// The step through intptr_t keeps the conversion valid where pointers are narrower than 64 bits.
// Nothing is checked here, and handle 0 becomes a null pointer, so nativeShutdown and nativeClose
// test for 0 before using the result.
tavimj::JavaDevice* stateOf(jlong handle) {
    return reinterpret_cast<tavimj::JavaDevice*>(static_cast<std::intptr_t>(handle));
}

// Marks the beginning and the end of a native call on a device (JavaDevice::orderPoint).
class DeviceCall {
public:
    explicit DeviceCall(jlong handle) : state_(stateOf(handle)) { tavimj::JavaDevice::orderPoint(); }
    ~DeviceCall() { tavimj::JavaDevice::orderPoint(); }
    // Not copyable, so each native call makes one beginning mark and one end mark; the destructor
    // of a copy would add another end.
    DeviceCall(const DeviceCall&) = delete;
    DeviceCall& operator=(const DeviceCall&) = delete;

    tavimj::JavaDevice* operator->() const { return state_; }

private:
    tavimj::JavaDevice* state_;
};

// Pairs the code with the text that tavim_last_error holds at this moment, so call it directly
// after the failed library call.
void throwLastError(JNIEnv* env, int code) { tavimj::throwTavimException(env, code, tavim_last_error()); }

void throwOutOfMemory(JNIEnv* env, const char* what) {
    // An exception that is already pending stays the one Java sees. The catch blocks can arrive
    // here after a JNI call has failed, and raising a second exception over a pending one is not
    // allowed.
    if (env->ExceptionCheck()) return;
    tavimj::throwTavimException(env, TAVIM_E_MEMORY, what);
}

// A closed device, as the Java object sees it before any call reaches here.
void throwClosed(JNIEnv* env) { tavimj::throwTavimException(env, TAVIM_E_CLOSED, "the device is closed"); }

// Runs body(device) on the open device of handle, inside one DeviceCall. A
// closed device throws the closed exception and a failed allocation throws
// TavimException with outOfMemory as its text; both return the empty result.
template <typename Body>
auto onOpenDevice(JNIEnv* env, jlong handle, const char* outOfMemory, Body&& body) {
    using Result = decltype(body(static_cast<tavim_device*>(nullptr)));
    // C++ exceptions must not unwind into the Java VM, so the whole body runs inside this try. The
    // DeviceCall is declared within it, so on a throw its end mark is made before the handler
    // raises the Java exception.
    try {
        const DeviceCall call(handle);
        tavim_device* device = call->device();
        // Read once and handed to the body, so the null test and the body's library calls use the
        // same pointer.
        if (device == nullptr) {
            throwClosed(env);
            // Gives null for the bodies that return a Java reference. For a body returning void
            // this is a void expression, so the same line serves both kinds.
            return Result();
        }
        return body(device);
    } catch (...) {
        throwOutOfMemory(env, outOfMemory);
        return Result();
    }
}

jstring javaText(JNIEnv* env, const char* text) { return tavimj::newJavaString(env, text == nullptr ? "" : text); }

jobject newDeviceInfo(JNIEnv* env, const tavimj::JavaTypes& types, const tavim_device_info& info) {
    jstring texts[5] = {javaText(env, info.address), javaText(env, info.path), javaText(env, info.serial_number),
                        javaText(env, info.manufacturer), javaText(env, info.product)};
    jobject value = nullptr;
    // One check covers all five strings, since NewObject must not be called with an exception
    // pending. If creating a string raised one, value stays null and the caller finds the
    // exception pending.
    if (!env->ExceptionCheck()) {
        // The arguments follow the constructor behind deviceInfoNew: type, five strings, vendor
        // id, product id. NewObject is variadic, so the compiler does not catch a wrong order or
        // type.
        value = env->NewObject(types.deviceInfo, types.deviceInfoNew, static_cast<jint>(info.type), texts[0],
                               texts[1], texts[2], texts[3], texts[4], static_cast<jint>(info.vendor_id),
                               static_cast<jint>(info.product_id));
    }
    // Deleting local references is permitted while an exception is pending, so this runs on both
    // paths. nativeList calls this function once per entry; without the deletion, 100 devices
    // would leave 500 string references until the native call returned.
    for (jstring text : texts) {
        if (text != nullptr) env->DeleteLocalRef(text);
    }
    return value;
}

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL Java_com_brovik_tavimlib_TavimDevice_nativeCreate(JNIEnv* env, jclass, jobject self) {
    try {
        const tavimj::JavaTypes* types = tavimj::javaTypes(env);
        if (types == nullptr) return 0;
        tavimj::JavaDevice* state = tavimj::JavaDevice::create(env, self, *types);
        if (state == nullptr) throwOutOfMemory(env, "no global reference for the device");
        // Without a state this returns 0, with the exception already raised above. Otherwise Java
        // keeps the pointer as its handle until it passes it to nativeClose.
        return static_cast<jlong>(reinterpret_cast<std::intptr_t>(state));
    } catch (...) {
        throwOutOfMemory(env, "out of memory creating the device");
        return 0;
    }
}

JNIEXPORT void JNICALL Java_com_brovik_tavimlib_TavimDevice_nativeOpen(JNIEnv* env, jclass, jlong handle,
                                                                        jstring address, jintArray members) {
    try {
        const auto text = tavimj::libraryTextFromJava(env, address);
        if (!text) {
            tavimj::throwTavimException(env, TAVIM_E_ARGUMENT, "tavim_open: address is null");
            return;
        }
        // Declared outside the block below because chosen may point to it until open returns. A
        // null members array leaves chosen null, which is different from passing zeroed options.
        tavim_open_options options{};
        const tavim_open_options* chosen = nullptr;
        if (members != nullptr) {
            std::vector<jint> copied(static_cast<std::size_t>(env->GetArrayLength(members)));
            env->GetIntArrayRegion(members, 0, static_cast<jsize>(copied.size()), copied.data());
            // jint is not the same type as int on every platform, so the values are converted
            // element by element for fillOpenOptions.
            const std::vector<int> given(copied.begin(), copied.end());
            std::string error;
            if (!tavimj::fillOpenOptions(given, options, error)) {
                tavimj::throwTavimException(env, TAVIM_E_ARGUMENT, error.c_str());
                return;
            }
            chosen = &options;
        }
        const int result = stateOf(handle)->open(*text, chosen);
        if (result != TAVIM_OK) throwLastError(env, result);
    } catch (...) {
        throwOutOfMemory(env, "out of memory opening the device");
    }
}

JNIEXPORT jstring JNICALL Java_com_brovik_tavimlib_TavimDevice_nativeAddress(JNIEnv* env, jclass, jlong handle) {
    try {
        const DeviceCall call(handle);
        // Does not go through onOpenDevice, so a null device raises no closed exception here; it
        // is passed on, and a null text comes back to Java as "".
        return javaText(env, tavim_address(call->device()));
    } catch (...) {
        throwOutOfMemory(env, "out of memory reading the address");
        return nullptr;
    }
}

JNIEXPORT jlongArray JNICALL Java_com_brovik_tavimlib_TavimDevice_nativeStats(JNIEnv* env, jclass, jlong handle) {
    // The return type is spelled out because the body returns both nullptr and an array, from
    // which no single type could be deduced.
    return onOpenDevice(env, handle, "out of memory reading the counters", [env](tavim_device* device) -> jlongArray {
        tavim_device_stats s{};
        const int result = tavim_stats(device, &s);
        if (result != TAVIM_OK) {
            throwLastError(env, result);
            return nullptr;
        }
        // Java receives positions without names, so this order is a contract with the reader:
        // index 0 is messages_in, index 8 is reconnects. A new counter must also change the size
        // in the three places that say 9.
        const jlong values[9] = {static_cast<jlong>(s.messages_in),      static_cast<jlong>(s.messages_out),
                                 static_cast<jlong>(s.bytes_in),         static_cast<jlong>(s.bytes_out),
                                 static_cast<jlong>(s.dropped_bytes),    static_cast<jlong>(s.dropped_messages),
                                 static_cast<jlong>(s.crc_errors),       static_cast<jlong>(s.queue_peak),
                                 static_cast<jlong>(s.reconnects)};
        jlongArray array = env->NewLongArray(9);
        if (array == nullptr) return nullptr;  // OutOfMemoryError pending
        env->SetLongArrayRegion(array, 0, 9, values);
        return array;
    });
}

JNIEXPORT void JNICALL Java_com_brovik_tavimlib_TavimDevice_nativeSend(JNIEnv* env, jclass, jlong handle,
                                                                        jbyteArray bytes) {
    onOpenDevice(env, handle, "out of memory sending", [env, bytes](tavim_device* device) {
        // A null Java array becomes an empty vector, so the library is called with length 0.
        const std::vector<uint8_t> copy = tavimj::bytesFromJava(env, bytes);
        const int result = tavim_send(device, copy.data(), static_cast<int>(copy.size()));
        if (result != TAVIM_OK) throwLastError(env, result);
    });
}

JNIEXPORT void JNICALL Java_com_brovik_tavimlib_TavimDevice_nativeSendHex(JNIEnv* env, jclass, jlong handle,
                                                                           jstring hex) {
    onOpenDevice(env, handle, "out of memory sending", [env, hex](tavim_device* device) {
        const auto text = tavimj::libraryTextFromJava(env, hex);
        // A null Java string reaches the library as a null pointer, and its result decides what is
        // thrown. The text must outlive the call, since c_str points into it.
        const int result = tavim_send_hex(device, text ? text->c_str() : nullptr);
        if (result != TAVIM_OK) throwLastError(env, result);
    });
}

JNIEXPORT jobject JNICALL Java_com_brovik_tavimlib_TavimDevice_nativeRequest(JNIEnv* env, jclass, jlong handle,
                                                                             jbyteArray request, jint c1, jint c2,
                                                                             jint timeoutMs) {
    return onOpenDevice(env, handle, "out of memory for the request", [&](tavim_device* device) -> jobject {
        const tavimj::JavaTypes* types = tavimj::javaTypes(env);
        if (types == nullptr) return nullptr;
        std::vector<uint8_t> bytes = tavimj::bytesFromJava(env, request);
        TAVIMMessageRecord record{};
        record.messageType = TAVIM_MESSAGE_REQUEST;
        record.headerC1 = c1;
        record.headerC2 = c2;
        // The record only borrows the vector's storage, so bytes must stay alive and unchanged
        // until tavim_request returns.
        record.messageBytes = bytes.data();
        record.messageLength = static_cast<int32_t>(bytes.size());
        TAVIMMessageRecord* answer = nullptr;
        const int result = tavim_request(device, &record, timeoutMs, &answer);
        if (result != TAVIM_OK) {
            throwLastError(env, result);
            return nullptr;
        }
        // Takes ownership before the conversion, so the answer is released even when
        // newJavaMessage throws or returns null.
        const std::unique_ptr<TAVIMMessageRecord, void (*)(TAVIMMessageRecord*)> owned(answer, &ReleaseTAVIMMessage);
        return tavimj::newJavaMessage(env, *types, *answer);
    });
}

JNIEXPORT void JNICALL Java_com_brovik_tavimlib_TavimDevice_nativeShutdown(JNIEnv*, jclass, jlong handle) {
    if (handle != 0) stateOf(handle)->shutdown();
}

JNIEXPORT void JNICALL Java_com_brovik_tavimlib_TavimDevice_nativeClose(JNIEnv* env, jclass, jlong handle) {
    // Treat the handle as spent after this call; a 0 from a failed nativeCreate is ignored.
    if (handle != 0) stateOf(handle)->closeAndRelease(env);
}

JNIEXPORT jobjectArray JNICALL Java_com_brovik_tavimlib_TavimDevice_nativeList(JNIEnv* env, jclass, jint type) {
    try {
        const tavimj::JavaTypes* types = tavimj::javaTypes(env);
        if (types == nullptr) return nullptr;
        tavim_device_info* entries = nullptr;
        int count = 0;
        const int result = tavim_list(type, &entries, &count);
        if (result != TAVIM_OK) {
            throwLastError(env, result);
            return nullptr;
        }
        // Frees the whole list on each way out, including a throw while an entry is converted. A
        // null list is not passed to tavim_free_list, because unique_ptr skips its deleter for
        // null.
        const std::unique_ptr<tavim_device_info, void (*)(tavim_device_info*)> list(entries, &tavim_free_list);
        jobjectArray array = env->NewObjectArray(count, types->deviceInfo, nullptr);
        for (int i = 0; array != nullptr && i < count; ++i) {
            jobject info = newDeviceInfo(env, *types, entries[i]);
            if (info == nullptr) {
                array = nullptr;  // the exception is pending; the local array goes with the call
                break;
            }
            env->SetObjectArrayElement(array, i, info);
            // The array now holds the object, so the local reference can go; the loop keeps one
            // entry reference at a time, however long the list is.
            env->DeleteLocalRef(info);
        }
        return array;
    } catch (...) {
        throwOutOfMemory(env, "out of memory listing the devices");
        return nullptr;
    }
}

}  // extern "C"
