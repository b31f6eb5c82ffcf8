/*
 * Builds one string from a device list by appending each entry's fields in a fixed order; a null
 * field adds nothing but keeps its separator, so later fields hold their position.
 */
#include "device_list_text.h"

namespace tavimj {
namespace {

void appendField(std::string& out, const char* field) {
    if (field != nullptr) out += field;
}

}  // namespace

std::string deviceListText(const DeviceListEntry* entries, int count) {
    std::string text;
    if (entries == nullptr) return text;
    for (int i = 0; i < count; ++i) {
        const DeviceListEntry& entry = entries[i];
        appendField(text, entry.reserved);
        text += ',';
        appendField(text, entry.serialNumber);
        text += ',';
        appendField(text, entry.address);
        text += ',';
        appendField(text, entry.productId);
        text += ';';
    }
    return text;
}

}  // namespace tavimj
