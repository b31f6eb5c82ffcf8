// A capture of a device behind the real hidraw driver (uhid): what the host
// sent (a feature report on the device side) and what it received (an input
// report), read back from the file block by block with the tests' own pcapng
// reader (the guest has no tshark) and compared field for field.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tavim/devices.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "kernel_support.h"
#include "support/pcapng_reader.h"
#include "transport/usb/usb_reports.h"
#include "uhid_device.h"

namespace tavim::kernel {
namespace {

using namespace std::chrono_literals;

// Wall-clock time in microseconds since the Unix epoch, the scale the packet times are compared
// on. A steady clock would not do, because its zero point is arbitrary.
uint64_t nowMicroseconds() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

TEST(KernelCapture, UhidTrafficBothWaysFieldForField) {
    TAVIM_REQUIRE_KERNEL_DEVICES();
    UhidDevice device{{.uniq = uniqueSerial("C")}};
    ASSERT_TRUE(device.ok()) << device.error();
    // mkdtemp writes the chosen name over the six X characters in place, so this has to be a
    // writable array and not a pointer to a literal.
    char folder[] = "/tmp/tavim-kernel-capture-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string file = std::string(folder) + "/uhid.pcapng";
    const std::string address = "USB://" + device.node();

    // Read before the capture starts, as its partner is read after the capture stops, so that the
    // two bracket the time of each packet.
    const uint64_t before = nowMicroseconds();
    ASSERT_EQ(tavim_capture_start(file.c_str()), TAVIM_OK) << tavim_last_error();
    tavim_device* handle = nullptr;
    ASSERT_EQ(tavim_open(address.c_str(), nullptr, nullptr, &handle), TAVIM_OK) << tavim_last_error();
    const Bytes request = {0xC0, 0x01, 0x01, 0xC1, 0x01, 0x07, 0xC2, 0x01, 0x05, 0xC4, 0x02, 0xAB, 0xCD};
    ASSERT_EQ(tavim_send(handle, request.data(), static_cast<int>(request.size())), TAVIM_OK) << tavim_last_error();
    // The answer is sent only once the device has the request, which fixes the order of the two
    // packets checked below: outbound first, then inbound.
    ASSERT_TRUE(device.waitForFeatureSets(1, 5s));
    const Bytes response = {0xC0, 0x01, 0x02, 0xC1, 0x01, 0x07, 0xC2, 0x01, 0x05, 0xC3, 0x01, 0x00, 0xC4, 0x01, 0x2A};
    // On the device side the report ID 0x01 precedes the 15 bytes of the response. The host gets
    // the response without that ID, padded to 64 bytes.
    Bytes report = {0x01};
    report.insert(report.end(), response.begin(), response.end());
    ASSERT_TRUE(device.sendInput(test::padded(report)));
    uint8_t got[256];
    int length = 0;
    ASSERT_EQ(tavim_receive(handle, 5000, got, sizeof got, &length), TAVIM_OK) << tavim_last_error();
    const Bytes delivered(got, got + length);
    EXPECT_EQ(delivered, test::padded(response, 64));
    EXPECT_EQ(tavim_close(handle), TAVIM_OK);
    ASSERT_EQ(tavim_capture_stop(), TAVIM_OK);
    const uint64_t after = nowMicroseconds();

    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const test::PcapngReader capture(file);
    ASSERT_TRUE(capture.ok()) << capture.error();
    ASSERT_EQ(capture.interfaces().size(), 1u);
    EXPECT_EQ(capture.interfaces()[0].linkType, 147);
    EXPECT_EQ(capture.interfaces()[0].name, address);
    EXPECT_EQ(capture.interfaces()[0].description, "USB HID");
    const auto& packets = capture.packets();
    // Has to be an ASSERT, since the checks below index packets 0 and 1.
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].flags, 2u) << "outbound";
    EXPECT_EQ(packets[0].bytes, request);
    EXPECT_EQ(packets[1].flags, 1u) << "inbound";
    // The recording matches what the caller was given: 64 bytes, padding included, report ID left
    // out.
    EXPECT_EQ(packets[1].bytes, delivered);
    for (const auto& p : packets) {
        EXPECT_EQ(p.interfaceId, 0u);
        EXPECT_GE(p.microseconds, before);
        EXPECT_LE(p.microseconds, after);
    }
    // Equal times are allowed, as both packets can fall within the same microsecond.
    EXPECT_LE(packets[0].microseconds, packets[1].microseconds);
    ::unlink(file.c_str());
    ::rmdir(folder);
}

}  // namespace
}  // namespace tavim::kernel
