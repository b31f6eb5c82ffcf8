#include "api/pellion_delegate.h"

#include <cstring>
#include <string>

#include "codec/hex_text.h"
#include "codec/tavim_message.h"
#include "transport/thread_mark.h"

namespace tavim {

void PellionDelegate::onDeviceList(void* device, int type, std::vector<DeviceListEntry> list) {
    try {
        const DeviceListCallback callback = deviceListCallback.load();
        if (callback == nullptr) return;
        // The host gets its own array, valid for the call; the texts are shared.
        std::vector<DeviceListEntry> entries(std::move(list));
        callback(device, type, static_cast<int>(entries.size()), entries.empty() ? nullptr : entries.data());
    } catch (...) {
        // A throwing host callback or a failed allocation stops nothing.
    }
}

void PellionDelegate::onDeviceConnectionStateChanged(void* device, int state) {
    try {
        const ConnectionStateCallback callback = connectionStateCallback.load();
        if (callback != nullptr) callback(device, state);
    } catch (...) {
    }
}

void PellionDelegate::onDeviceDataString(void* device, const char* hexText) {
    try {
        const std::string text(hexText == nullptr ? "" : hexText);
        int count = static_cast<int>((text.size() + 1) / 2);
        // At least one byte, so the bytes callback always gets a real pointer.
        std::vector<uint8_t> bytes(count > 0 ? count : 1);
        hexToBytes(text, bytes.data(), &count);

        if (const DataStringCallback callback = dataStringCallback.load()) {
            try {
                callback(device, text.c_str());
            } catch (...) {
            }
        }
        // A callback that closed the device ends its delivery: the rest of
        // the callbacks are skipped.
        if (!ThreadMark::goesOn(ThreadMark::Role::hostDelivery)) return;
        if (const DataBytesCallback callback = dataBytesCallback.load()) {
            try {
                callback(device, bytes.data(), count);
            } catch (...) {
            }
        }

        if (!ThreadMark::goesOn(ThreadMark::Role::hostDelivery)) return;
        TAVIMMessageRecord* record = parseRecord(bytes.data(), count);
        if (record == nullptr) return;
        MessageCallback callback = nullptr;
        if (record->messageType == TAVIM_MESSAGE_RESPONSE) callback = responseCallback.load();
        if (record->messageType == TAVIM_MESSAGE_NOTIFICATION) callback = notificationCallback.load();
        if (callback == nullptr) {
            releaseRecord(record);
            return;
        }
        // From here the record is the host's, also if the callback throws.
        callback(device, record);
    } catch (...) {
    }
}

}  // namespace tavim
