// Bytes a host sends to the simulated device, and bytes shown by tavimctl's
// decoder: the device's stream and line framers, its block joiner and the
// tool's TLV tree must not crash, hang or read outside their buffers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "device_behaviour.h"
#include "line_frame.h"
#include "stream_frame.h"
#include "tlv_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);

    // Fed in two chunks so messages that straddle a read are exercised too.
    tavim::sim::StreamFramer stream;
    tavim::sim::DeviceBehaviour device;
    const size_t half = size / 2;
    for (const auto& chunk : {std::vector<uint8_t>(data, data + half), std::vector<uint8_t>(data + half, data + size)})
        for (const tavim::sim::Bytes& message : stream.feed(chunk.data(), chunk.size())) {
            if (message.empty() || message[0] != 0xC0) std::abort();
            device.onMessage(message);
        }
    device.onMessage(stream.takeIdleMessage());

    tavim::sim::LineSettings settings;
    settings.crc = size > 0 && (data[0] & 1) != 0;
    settings.hasStartByte = size > 0 && (data[0] & 2) != 0;
    tavim::sim::LineFramer line(settings);
    for (const tavim::sim::LineFrame& frame : line.feed(data, size))
        if (frame.kind == tavim::sim::LineFrame::Kind::Payload) device.onMessage(frame.payload);

    const tavimctl::TlvTree tree = tavimctl::parseTlv(bytes);
    std::string text;
    tavimctl::appendTreeText(tree.elements, 0, text);
    if (tavimctl::treeJson(tree.elements).empty()) std::abort();
    return 0;
}
