#pragma once
// HID devices: listing the present HID interfaces, opening one, its report
// lengths, attributes and strings, feature reports out and input reports in.
//
// The transport reaches HID devices only through HidService and HidDevice, so
// a test can put a simulated device behind the same interface. Texts are
// UTF-8. Input reports always come in one form on every platform: byte 0 is
// the report ID (0 for a device without numbered reports), then the report,
// zero-padded to the input report length.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fault.h"

namespace tavim::platform {

struct HidAttributes {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t version = 0;  // the device's release number
};

// One present HID interface, as a listing finds it.
struct HidInterface {
    std::string path;  // what HidService::open takes
    HidAttributes attributes;
    std::optional<std::string> serialNumber;  // absent when it cannot be read
    std::optional<std::string> manufacturer;  // the device's strings; absent as above
    std::optional<std::string> product;
};

// Lengths of the largest report of each kind, the report-ID byte included
// (0 when the device has no report of that kind).
struct HidReportLengths {
    uint32_t feature = 0;
    uint32_t input = 0;
};

enum class HidString { serialNumber, product, manufacturer };

enum class HidReadResult {
    report,   // one input report was read
    stopped,  // stop() was called
    failed,   // the device is gone, its handle was closed, or the read failed
    empty     // takeWaitingReport only: no report was waiting
};

// An open HID device. Every operation may be called from any thread, and all
// of them alongside a read that is blocked on another thread.
class HidDevice {
public:
    virtual ~HidDevice() = default;

    // Absent when the device's report layout cannot be read.
    virtual std::optional<HidReportLengths> reportLengths() = 0;
    // Absent when the attributes cannot be read.
    virtual std::optional<HidAttributes> attributes() = 0;
    // Absent when the device has no such string or it cannot be read.
    virtual std::optional<std::string> string(HidString which) = 0;
    virtual std::optional<std::string> indexedString(int index) = 0;

    // Sends one feature report; byte 0 is the report ID. True when the device took it.
    virtual bool sendFeatureReport(const uint8_t* report, std::size_t length) = 0;

    // Blocks until an input report arrives, stop() is called or the device
    // fails. On `report`, writes the report (byte 0 the report ID) into
    // buffer, zero-padded to capacity or cut to it, and sets length.
    virtual HidReadResult readInputReport(uint8_t* buffer, std::size_t capacity, std::size_t& length) = 0;
    // As readInputReport, but takes only a report the system already holds
    // and never waits: `empty` when none is there. A platform that cannot
    // tell without waiting always says `empty`, so its reader takes one
    // report per blocking read.
    virtual HidReadResult takeWaitingReport(uint8_t*, std::size_t, std::size_t& length) {
        length = 0;
        return HidReadResult::empty;
    }

    // Ends a blocked read; every later read returns `stopped`.
    virtual void stop() = 0;
    // Gives up the device: later sends fail and reads return `failed`.
    virtual void closeHandle() = 0;
};

class HidService {
public:
    virtual ~HidService() = default;

    // The present HID interfaces in the platform's order; empty when the
    // listing cannot be made.
    virtual std::vector<HidInterface> listInterfaces() = 0;
    // Null when the path cannot be opened or is not a HID device.
    virtual std::unique_ptr<HidDevice> open(const std::string& path) = 0;
    // Opens path as open() does and gives it up at once. Absent when the open
    // succeeds; otherwise what stopped it: notFound (no such path), access,
    // busy, wrongKind (the path opens but is no HID device), memory (out of
    // descriptors, handles or memory) or failed (any other failure), with
    // the system's own message, or "not a HID device".
    virtual std::optional<Failure> openFailure(const std::string& path) = 0;
};

// The platform's own HID service (hidraw on Linux).
HidService& systemHidService();

}  // namespace tavim::platform
