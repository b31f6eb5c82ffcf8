#pragma once
// The device side of a uhid device: a HID device made from user space, with
// no USB parent in sysfs. The test decides every report: it sends input
// reports, sees the output and feature reports the host sends, says how
// feature requests are answered (data, or an error the host must see), and
// pulls the device (UHID_DESTROY) whenever it likes.
//
//   UhidDevice device({.vendor = 0xF2A7, .product = 0x004D, .uniq = "K1"});
//   std::string node = device.node();            // "/dev/hidraw2"
//   device.sendInput({0x02, 0xAA});              // one input report
//   device.waitForFeatureSets(1, 2s);            // what the host sent
//
// A thread of its own answers the kernel's requests. Every wait has a time
// limit and returns false when it runs out.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavim::kernel {

using Bytes = std::vector<uint8_t>;

// Input reports 1 and 2 and feature report 5, 64 bytes each after the report
// number: the layout of the devices the library serves.
extern const Bytes kTerminalDescriptor;

struct UhidProfile {
    uint16_t vendor = 0xF2A7;
    uint16_t product = 0x004D;
    uint16_t version = 0x0100;
    std::string name = "Kernel Test Terminal";
    std::string uniq;  // the serial number; the node is found by it, so keep it unique
    Bytes descriptor = kTerminalDescriptor;
};

class UhidDevice {
public:
    // Creates the device and waits for its hidraw node; ok() says whether both worked.
    explicit UhidDevice(UhidProfile profile);
    ~UhidDevice();
    UhidDevice(const UhidDevice&) = delete;
    UhidDevice& operator=(const UhidDevice&) = delete;

    bool ok() const { return !node_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& node() const { return node_; }
    const UhidProfile& profile() const { return profile_; }

    // One input report as the device sends it (report number first).
    bool sendInput(const Bytes& report);
    // Pulls the device; the node goes away. Later calls do nothing.
    void destroy();

    // Feature set requests get err as their answer (0: taken, else an errno
    // such as EIO); while held they get no answer at all until release.
    void answerFeatureSets(int err);
    void holdFeatureSets(bool hold);
    // Get requests are answered with data (verbatim) or with err.
    void answerFeatureGets(Bytes data, int err = 0);

    std::vector<Bytes> featureSets() const;  // each as the kernel passed it, report number first
    std::vector<Bytes> outputs() const;      // output reports, report number first
    int featureGets() const;
    int opens() const;   // UHID_OPEN events: a host has the node open
    int closes() const;  // UHID_CLOSE events: the last host closed it
    bool waitForFeatureSets(std::size_t n, std::chrono::milliseconds timeout) const;
    bool waitForOutputs(std::size_t n, std::chrono::milliseconds timeout) const;
    // A set request that is waiting for its answer (holdFeatureSets).
    bool waitForPendingFeatureSet(std::chrono::milliseconds timeout) const;
    bool waitForCloses(int n, std::chrono::milliseconds timeout) const;

private:
    bool write(const void* event, std::size_t size);
    void run();
    void replySet(uint32_t id, int err);

    UhidProfile profile_;
    std::string node_;
    std::string error_;
    int fd_ = -1;
    int wake_ = -1;
    std::thread thread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool destroyed_ = false;
    int setAnswer_ = 0;
    bool holdSets_ = false;
    std::vector<uint32_t> heldSets_;
    Bytes getData_;
    int getAnswer_ = 0;
    std::vector<Bytes> featureSets_;
    std::vector<Bytes> outputs_;
    int featureGets_ = 0;
    int opens_ = 0;
    int closes_ = 0;
};

}  // namespace tavim::kernel
