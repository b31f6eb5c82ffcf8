// Captures of real devices (loopback TCP/IP peers, a pseudo-terminal, a
// simulated HID device) through both interfaces, read back by tshark with the
// library's dissector field by field; the file's safety rules; a writer that
// falls behind; a full disk.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tavim/TAVIM.h>
#include <tavim/devices.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "support/host_events.h"
#include "support/loopback_peer.h"
#include "support/simulated_hid.h"
#include "transport/serial/pty_device.h"
#include "transport/usb/usb_reports.h"
#include "tshark_fields.h"

namespace tavim::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Rows = std::vector<std::vector<std::string>>;

std::string hexOf(const Bytes& b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t x : b) {
        s += digits[x >> 4];
        s += digits[x & 15];
    }
    return s;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fresh folder for the test's files, removed afterwards.
class CaptureTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tavim-capture-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        file_ = dir_ + "/traffic.pcapng";
    }
    void TearDown() override {
        tavim_capture_stop();
        capture::holdWriter(false);
        capture::setBufferBytes(0);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    void requireTshark() {
        if (!haveTshark()) GTEST_SKIP() << "tshark is not installed (scripts/ensure-deps.sh installs it)";
    }
    Rows fields(const std::vector<std::string>& names, const std::string& filter = "") {
        const TsharkOutput out = tsharkFields(file_, names, filter);
        EXPECT_EQ(out.status, 0) << out.text;
        return out.rows;
    }

    std::string dir_;
    std::string file_;
};

// The blocks of a capture file, walked by their lengths.
struct Block {
    uint32_t type;
    Bytes bytes;  // the whole block
    uint32_t word(std::size_t at) const {
        uint32_t v = 0;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    }
    // Of a packet block: its data.
    Bytes data() const { return Bytes(bytes.begin() + 28, bytes.begin() + 28 + word(20)); }
};
std::vector<Block> blocksOf(const std::string& path) {
    const std::string all = readAll(path);
    std::vector<Block> blocks;
    for (std::size_t at = 0; all.size() - at >= 12;) {
        uint32_t head[2];
        std::memcpy(head, all.data() + at, sizeof head);
        if (head[1] < 12 || head[1] > all.size() - at) break;
        blocks.push_back({head[0], Bytes(all.begin() + static_cast<std::ptrdiff_t>(at),
                                         all.begin() + static_cast<std::ptrdiff_t>(at + head[1]))});
        at += head[1];
    }
    return blocks;
}
std::vector<Block> packetBlocksOf(const std::string& path) {
    std::vector<Block> packets;
    for (Block& b : blocksOf(path))
        if (b.type == 6) packets.push_back(std::move(b));
    return packets;
}

// epb_flags as tshark shows the direction.
const std::string kIn = "0x00000001", kOut = "0x00000002";

const std::vector<std::string> kMessageFields = {"frame.interface_name", "frame.interface_description",
                                                 "frame.packet_flags_direction", "tavim.type", "tavim.c1",
                                                 "tavim.c2", "tavim.c3", "tavim.tag", "tavim.payload"};

TEST_F(CaptureTest, TcpDevicesOfBothInterfacesOnInterfacesOfTheirOwn) {
    requireTshark();
    LoopbackListener handlePeer;
    LoopbackListener flatPeer;
    ASSERT_TRUE(handlePeer.valid() && flatPeer.valid());
    ASSERT_EQ(tavim_capture_start(file_.c_str()), 0) << tavim_last_error();

    // The handle interface, queue mode.
    tavim_device* device = nullptr;
    ASSERT_EQ(tavim_open(handlePeer.address().c_str(), nullptr, nullptr, &device), 0) << tavim_last_error();
    PeerLink handleLink = handlePeer.accept();
    ASSERT_TRUE(handleLink.valid());
    ASSERT_EQ(tavim_send_hex(device, "C00101C10107C20102C40201FF"), 0);
    EXPECT_EQ(hexOf(handleLink.receive(13)), "c00101c10107c20102c40201ff");
    const Bytes reply = {0xC0, 0x01, 0x02, 0xC1, 0x01, 0x07, 0xC2, 0x01, 0x02, 0xC3, 0x01, 0x00, 0xC4, 0x01, 0x2A};
    ASSERT_TRUE(handleLink.send(reply));
    uint8_t got[256];
    int length = 0;
    ASSERT_EQ(tavim_receive(device, 5000, got, sizeof got, &length), 0);
    EXPECT_EQ(Bytes(got, got + length), reply);

    // The flat interface, callbacks.
    HostEvents events;
    setConnectionType(1);
    setAddress(flatPeer.address().c_str());
    openDevice();
    PeerLink flatLink = flatPeer.accept();
    ASSERT_TRUE(flatLink.valid());
    ASSERT_TRUE(events.waitForStates({1}, 5s));
    const uint8_t command[] = {0xC0, 0x01, 0x01, 0xC1, 0x01, 0x03, 0xC2, 0x01, 0x04, 0xE0, 0x03, 0xC5, 0x01, 0x09};
    ASSERT_EQ(sendDataBytes(command, sizeof command), 0);
    EXPECT_EQ(flatLink.receive(sizeof command).size(), sizeof command);
    ASSERT_TRUE(flatLink.send(Bytes{0xC0, 0x01, 0x03, 0xC1, 0x01, 0x09, 0xC2, 0x01, 0x01, 0xC3, 0x01, 0x00, 0xC4, 0x01, 0x05}));
    ASSERT_TRUE(events.waitForRecords(1, 5s));
    closeDevice();
    tavim_close(device);
    ASSERT_EQ(tavim_capture_stop(), 0);

    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::string h = handlePeer.address(), f = flatPeer.address();
    const Rows expected = {
        {h, "TCP/IP", kOut, "1", "7", "2", "", "0xc4", "01ff"},
        {h, "TCP/IP", kIn, "2", "7", "2", "0", "0xc4", "2a"},
        {f, "TCP/IP", kOut, "1", "3", "4", "", "0xe0", "c50109"},
        {f, "TCP/IP", kIn, "3", "9", "1", "0", "0xc4", "05"},
    };
    EXPECT_EQ(fields(kMessageFields), expected);
    // Each device on its own interface, in the order they opened.
    EXPECT_EQ(fields({"frame.interface_id"}), (Rows{{"0"}, {"0"}, {"1"}, {"1"}}));
}

TEST_F(CaptureTest, SerialDeliveriesAreTheDecodedMessages) {
    requireTshark();
    PtyDevice pty;
    const std::string address = "Serial://PORT=" + pty.path() + ",CRCMODE=0";
    ASSERT_EQ(tavim_capture_start(file_.c_str()), 0) << tavim_last_error();
    tavim_device* device = nullptr;
    ASSERT_EQ(tavim_open(address.c_str(), nullptr, nullptr, &device), 0) << tavim_last_error();
    ASSERT_EQ(tavim_send_hex(device, "C00101C10102C20103"), 0);
    EXPECT_EQ(pty.receive(19), "C00101C10102C20103\n");
    pty.send("C00102C10102C20103C4020A0B\n");
    uint8_t got[256];
    int length = 0;
    ASSERT_EQ(tavim_receive(device, 5000, got, sizeof got, &length), 0);
    tavim_close(device);
    ASSERT_EQ(tavim_capture_stop(), 0);
    const Rows expected = {
        {address, "serial", kOut, "1", "2", "3", "", "", ""},
        {address, "serial", kIn, "2", "2", "3", "", "0xc4", "0a0b"},
    };
    EXPECT_EQ(fields(kMessageFields, "tavim"), expected);
    // The same frames as the line carried them, on the device's second
    // interface: each right after (sent) or before (received) its message.
    const std::string line = "serial line (no start byte, end 0A, no CRC)";
    EXPECT_EQ(fields({"frame.interface_name", "frame.interface_description", "frame.packet_flags_direction",
                      "tavimline.digits", "tavimline.payload"}),
              (Rows{{address, "serial", kOut, "", ""},
                    {address, line, kOut, "C00101C10102C20103", "c00101c10102c20103"},
                    {address, line, kIn, "C00102C10102C20103C4020A0B", "c00102c10102c20103c4020a0b"},
                    {address, "serial", kIn, "", ""}}));
}

// A line with a start byte and a CRC: noise, a frame with a bad CRC and a
// good one are three line packets, each fault marked, and one delivery.
TEST_F(CaptureTest, SerialLineShowsItsFramingFaults) {
    requireTshark();
    PtyDevice pty;
    const std::string address = "Serial://PORT=" + pty.path() + ",STARTINGBYTE=0x02,CRCMODE=1";
    ASSERT_EQ(tavim_capture_start(file_.c_str()), 0) << tavim_last_error();
    tavim_device* device = nullptr;
    ASSERT_EQ(tavim_open(address.c_str(), nullptr, nullptr, &device), 0) << tavim_last_error();
    ASSERT_EQ(tavim_send_hex(device, "01AB"), 0);
    EXPECT_EQ(pty.receive(10), "\x02" "01AB2f40\n");
    pty.send("garbage\n\x02" "01AB0000\nxy\x02" "01AB2f40\n");
    uint8_t got[64];
    int length = 0;
    ASSERT_EQ(tavim_receive(device, 5000, got, sizeof got, &length), 0);
    EXPECT_EQ(Bytes(got, got + length), (Bytes{0x01, 0xAB}));
    tavim_close(device);
    ASSERT_EQ(tavim_capture_stop(), 0);
    EXPECT_EQ(fields({"frame.interface_description", "frame.packet_flags_direction", "tavimline.payload",
                      "tavimline.crc", "tavimline.crc.good", "_ws.expert.message"},
                     "tavimline"),
              (Rows{{"serial line (start 02, end 0A, CRC-16)", kOut, "01ab", "0x2f40", "1", ""},
                    {"serial line (start 02, end 0A, CRC-16)", kIn, "", "", "", "No start byte: the frame is dropped"},
                    {"serial line (start 02, end 0A, CRC-16)", kIn, "01ab", "0x0000", "0",
                     "Bad CRC: 0000 in the frame, 2f40 computed"},
                    {"serial line (start 02, end 0A, CRC-16)", kIn, "01ab", "0x2f40", "1",
                     "2 bytes of line noise before the start byte"}}));
    EXPECT_EQ(fields({"frame.packet_flags_direction", "tavim.payload"}, "tavim"),
              (Rows{{kOut, ""}, {kIn, ""}}));
}

TEST_F(CaptureTest, UsbBlockSeriesIsItsSentBlocksAndOneJoinedDelivery) {
    requireTshark();
    SimulatedHidService hid;
    auto hidDevice = hid.add({.path = "/dev/hidraw7"});
    ASSERT_EQ(tavim_capture_start(file_.c_str()), 0) << tavim_last_error();
    tavim_device* device = nullptr;
    ASSERT_EQ(tavim_open("USB:///dev/hidraw7", nullptr, nullptr, &device), 0) << tavim_last_error();

    // The host sends a long message as its blocks: each is one message.
    Bytes longMessage = {0xC0, 0x01, 0x01, 0xC1, 0x01, 0x05, 0xC2, 0x01, 0x06, 0xC4, 0x50};
    for (int i = 0; i < 0x50; ++i) longMessage.push_back(static_cast<uint8_t>(i));
    TAVIMMessageRecord* whole = CreateTAVIMMessageFromBytes(longMessage.data(), static_cast<int>(longMessage.size()));
    ASSERT_NE(whole, nullptr);
    TAVIMMessageRecord* blocks[8] = {};
    const int count = BuildTAVIMBlockMessages(whole, 40, blocks, 8);
    ASSERT_EQ(count, 4);
    for (int i = 0; i < count; ++i) EXPECT_EQ(tavim_send_message(device, blocks[i]), 0);
    for (int i = 0; i < count; ++i) ReleaseTAVIMMessage(blocks[i]);
    ReleaseTAVIMMessage(whole);
    ASSERT_TRUE(hidDevice->waitForFeatureReports(4));

    // The device answers with a series of two slices: one delivery.
    hidDevice->sendInput(headReport(10));
    hidDevice->sendInput(blockReport(1, 1, {0xC0, 0x01, 0x02, 0xC1, 0x01}));
    hidDevice->sendInput(blockReport(1, 2, {0x05, 0xC4, 0x01, 0x7F, 0x00}));
    uint8_t got[512];
    int length = 0;
    ASSERT_EQ(tavim_receive(device, 5000, got, sizeof got, &length), 0);
    tavim_close(device);
    ASSERT_EQ(tavim_capture_stop(), 0);

    EXPECT_EQ(fields({"frame.interface_description", "frame.packet_flags_direction", "tavim.block.number",
                      "tavim.block.length", "tavim.block.total"}),
              (Rows{{"USB HID", kOut, "0", "4", std::to_string(longMessage.size())},
                    {"USB HID", kOut, "1", "40", ""},
                    {"USB HID", kOut, "2", "40", ""},
                    {"USB HID", kOut, "3", std::to_string(longMessage.size() - 80), ""},
                    {"USB HID", kIn, "", "", ""}}));
    EXPECT_EQ(fields({"tavim.type", "tavim.c1", "tavim.payload", "frame.len"}, "frame.packet_flags_direction == 1"),
              (Rows{{"2", "5", "7f", std::to_string(length)}}));
}

TEST_F(CaptureTest, FileRules) {
    // Not ours: left as it is.
    { std::ofstream(file_) << "someone's notes"; }
    EXPECT_EQ(tavim_capture_start(file_.c_str()), TAVIM_E_ACCESS);
    EXPECT_NE(std::string(tavim_last_error()).find("not a capture"), std::string::npos) << tavim_last_error();
    EXPECT_EQ(readAll(file_), "someone's notes");

    // A symbolic link is not followed, even to a capture of ours.
    const std::string ours = dir_ + "/ours.pcapng";
    ASSERT_EQ(tavim_capture_start(ours.c_str()), 0);
    EXPECT_EQ(tavim_capture_start(ours.c_str()), TAVIM_E_BUSY);
    ASSERT_EQ(tavim_capture_stop(), 0);
    EXPECT_EQ(tavim_capture_stop(), TAVIM_E_CLOSED);
    const std::string link = dir_ + "/link.pcapng";
    ASSERT_EQ(::symlink(ours.c_str(), link.c_str()), 0);
    EXPECT_EQ(tavim_capture_start(link.c_str()), TAVIM_E_ACCESS);

    // Ours from before is taken again, mode 0600 again.
    ASSERT_EQ(::chmod(ours.c_str(), 0644), 0);
    ASSERT_EQ(tavim_capture_start(ours.c_str()), 0) << tavim_last_error();
    ASSERT_EQ(tavim_capture_stop(), 0);
    struct stat st {};
    ASSERT_EQ(::stat(ours.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A folder that is not there, and one the user may not write.
    EXPECT_EQ(tavim_capture_start((dir_ + "/no/such/file.pcapng").c_str()), TAVIM_E_ACCESS);
    if (::geteuid() != 0) {
        const std::string closed = dir_ + "/closed";
        ASSERT_EQ(::mkdir(closed.c_str(), 0500), 0);
        EXPECT_EQ(tavim_capture_start((closed + "/file.pcapng").c_str()), TAVIM_E_ACCESS);
    }
    EXPECT_EQ(tavim_capture_start(nullptr), TAVIM_E_ARGUMENT);
    EXPECT_EQ(tavim_capture_start(""), TAVIM_E_ARGUMENT);
}

TEST_F(CaptureTest, AWriterBehindDropsAndCountsWithoutHoldingTheDevice) {
    requireTshark();
    LoopbackListener peer;
    capture::setBufferBytes(4096);
    ASSERT_EQ(tavim_capture_start(file_.c_str()), 0) << tavim_last_error();
    tavim_device* device = nullptr;
    ASSERT_EQ(tavim_open(peer.address().c_str(), nullptr, nullptr, &device), 0) << tavim_last_error();
    PeerLink link = peer.accept();
    ASSERT_TRUE(link.valid());

    // The writer takes nothing: the buffer fills, the sends go on.
    capture::holdWriter(true);
    constexpr int kSends = 400;
    Bytes message = {0xC0, 0x01, 0x01, 0xC1, 0x01, 0x01, 0xC2, 0x01, 0x01, 0xC4, 0x20};
    message.resize(message.size() + 0x20, 0x55);
    for (int i = 0; i < kSends; ++i)
        ASSERT_EQ(tavim_send(device, message.data(), static_cast<int>(message.size())), 0);
    EXPECT_EQ(link.receive(kSends * message.size()).size(), kSends * message.size());
    const auto heldSize = std::filesystem::file_size(file_);
    capture::holdWriter(false);
    // The writer takes the whole buffer at once: once the file grew, there is room.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::filesystem::file_size(file_) == heldSize && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_GT(std::filesystem::file_size(file_), heldSize);
    ASSERT_EQ(tavim_send(device, message.data(), static_cast<int>(message.size())), 0);
    tavim_close(device);
    ASSERT_EQ(tavim_capture_stop(), 0);

    const Rows packets = fields({"frame.drop_count", "frame.comment"});
    ASSERT_GT(packets.size(), 1u);
    ASSERT_LT(packets.size(), static_cast<std::size_t>(kSends));
    // The last packet says how many before it were lost; all add up.
    const auto& last = packets.back();
    const std::size_t dropped = std::stoul(last.at(0));
    EXPECT_EQ(packets.size() + dropped, static_cast<std::size_t>(kSends + 1));
    EXPECT_NE(last.at(1).find(std::to_string(dropped) + " messages of this device before this one were not recorded"),
              std::string::npos);
    // And the totals at the end: one statistics block for the device.
    const TsharkOutput stats = tsharkFields(file_, {"frame.number"}, "");
    EXPECT_EQ(stats.status, 0);
    const std::string isb = readAll(file_);
    EXPECT_NE(isb.find(std::to_string(dropped) + " messages of this device were not recorded"), std::string::npos);
}

// A real full disk: a tmpfs of 64 KiB, mounted in a mount namespace of this
// test's own thread (so nobody else sees it).
TEST_F(CaptureTest, AFullDiskEndsTheCaptureAndTheDeviceGoesOn) {
    requireTshark();
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    LoopbackListener peer;
    const std::string mountPoint = dir_ + "/small";
    ASSERT_EQ(::mkdir(mountPoint.c_str(), 0700), 0);
    const std::string full = mountPoint + "/traffic.pcapng";
    std::promise<int> started;
    std::promise<void> finished;
    std::thread owner([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k") != 0) {
            started.set_value(-1000);
            return;
        }
        started.set_value(tavim_capture_start(full.c_str()));
        finished.get_future().wait();
        // Out of the private mount, where tshark can read it.
        std::filesystem::copy_file(full, file_);
        ::umount(mountPoint.c_str());
    });
    const int result = started.get_future().get();
    if (result == -1000) {
        owner.join();
        GTEST_SKIP() << "no private tmpfs could be mounted here";
    }
    ASSERT_EQ(result, 0) << tavim_last_error();

    tavim_device* device = nullptr;
    ASSERT_EQ(tavim_open(peer.address().c_str(), nullptr, nullptr, &device), 0) << tavim_last_error();
    PeerLink link = peer.accept();
    Bytes message = {0xC0, 0x01, 0x01, 0xC1, 0x01, 0x01, 0xC2, 0x01, 0x01, 0xC4, 0x81, 0xF0};
    message.resize(message.size() + 0xF0, 0x33);
    // Until the capture has ended on its write error: then a new one may
    // start (elsewhere), which also shows it is over.
    const std::string next = dir_ + "/next.pcapng";
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    int sent = 0;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(tavim_send(device, message.data(), static_cast<int>(message.size())), 0);
        ++sent;
        link.receive(message.size());
        ended = tavim_capture_start(next.c_str()) == 0;
    }
    ASSERT_TRUE(ended) << "the capture did not end on a full disk";
    EXPECT_GT(sent, 64 * 1024 / static_cast<int>(message.size()) / 2);
    // The device goes on.
    ASSERT_EQ(tavim_send(device, message.data(), static_cast<int>(message.size())), 0);
    EXPECT_EQ(link.receive(message.size()).size(), message.size());
    tavim_close(device);
    finished.set_value();
    owner.join();

    // The full file ends after a whole block: tshark reads it to the end.
    const Rows packets = fields({"tavim.type"});
    EXPECT_GT(packets.size(), 10u);
    EXPECT_LT(packets.size(), static_cast<std::size_t>(sent));
}

// The writer writes what comes while the capture runs, without a stop: after
// a burst, and again after a quiet spell (when it sleeps until the next
// record wakes it). The file is whole at each step.
TEST_F(CaptureTest, PacketsReachTheFileWhileTheCaptureRuns) {
    requireTshark();
    ASSERT_EQ(tavim_capture_start(file_.c_str()), 0) << tavim_last_error();
    capture::Source source("IP://127.0.0.1:9", "TCP/IP");
    const auto packetsInFile = [&] { return fields({"frame.number"}).size(); };
    const auto waitForPackets = [&](std::size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (packetsInFile() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
        return packetsInFile();
    };
    const Bytes message = {0xC0, 0x01, 0x03, 0xC1, 0x01, 0x01, 0xC2, 0x01, 0x02};
    for (int i = 0; i < 3; ++i) source.record(capture::Direction::inbound, message.data(), message.size());
    EXPECT_EQ(waitForPackets(3), 3u);
    // Quiet for several of the writer's periods, then one more.
    std::this_thread::sleep_for(200ms);
    source.record(capture::Direction::outbound, message.data(), message.size());
    EXPECT_EQ(waitForPackets(4), 4u);
    EXPECT_EQ(fields({"frame.packet_flags_direction", "tavim.type"}),
              (Rows{{kIn, "3"}, {kIn, "3"}, {kIn, "3"}, {kOut, "3"}}));
}

// A run of messages recorded at once against the same messages recorded one
// at a time, with the writer held so the buffer fills part way through: the
// same packet blocks byte for byte (those that fit, the drop count and its
// comment on the first that fits after drops, a small one fitting after a
// large one did not), and the same drop totals at the end.
TEST_F(CaptureTest, ARunRecordedAtOnceIsTheSameAsOneAtATime) {
    // Its members in another order than the link's, and one more: a run
    // reads each where the struct has it.
    struct View {
        std::size_t length;
        uint32_t tag;
        const uint8_t* bytes;
    };
    // Blocks: 44 B plus the data padded to 4; the buffer's half holds 1024.
    const std::vector<std::size_t> first = {300, 0, 5, 300, 300, 4, 400, 64, 1, 3};
    const std::vector<std::size_t> second = {7, 2, 0, 64};
    std::vector<Bytes> messages;
    for (std::size_t n : first) messages.emplace_back(n, static_cast<uint8_t>(messages.size() + 1));
    for (std::size_t n : second) messages.emplace_back(n, static_cast<uint8_t>(messages.size() + 1));
    std::vector<View> views;
    for (const Bytes& m : messages) views.push_back({m.size(), 0xFFFFFFFFu, m.data()});
    constexpr uint64_t kWhen = 0x0006123456789ABCu;

    struct Result {
        std::vector<Block> packets;
        std::vector<Block> statistics;
    };
    const auto capture = [&](const std::string& path, bool atOnce) {
        capture::setBufferBytes(1024);
        EXPECT_EQ(tavim_capture_start(path.c_str()), 0) << tavim_last_error();
        capture::Source source("IP://127.0.0.1:9", "TCP/IP");
        const auto record = [&](std::size_t from, std::size_t count) {
            if (atOnce) {
                source.recordViews(capture::Direction::inbound, views.data() + from, count, kWhen);
            } else {
                for (std::size_t i = from; i < from + count; ++i)
                    source.record(capture::Direction::inbound, views[i].bytes, views[i].length, kWhen);
            }
        };
        capture::holdWriter(true);
        record(0, first.size());
        // Once the writer has taken the first run, the second finds room.
        capture::holdWriter(false);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (packetBlocksOf(path).empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        EXPECT_FALSE(packetBlocksOf(path).empty());
        record(first.size(), second.size());
        EXPECT_EQ(tavim_capture_stop(), 0);
        Result r;
        for (Block& b : blocksOf(path)) {
            if (b.type == 6) r.packets.push_back(std::move(b));
            if (b.type == 5) r.statistics.push_back(std::move(b));
        }
        return r;
    };
    const Result one = capture(dir_ + "/one.pcapng", false);
    const Result run = capture(dir_ + "/run.pcapng", true);

    // The fixture drops some: 300 + 0 + 5 + 300 fit, the next 300 not, ...
    ASSERT_GT(one.packets.size(), first.size() / 2);
    ASSERT_LT(one.packets.size(), messages.size());
    ASSERT_EQ(run.packets.size(), one.packets.size());
    for (std::size_t i = 0; i < one.packets.size(); ++i) {
        SCOPED_TRACE("packet " + std::to_string(i));
        EXPECT_EQ(run.packets[i].bytes, one.packets[i].bytes);
    }
    // Every message of the second run is there, after the first run's.
    for (std::size_t i = 0; i < second.size(); ++i)
        EXPECT_EQ(run.packets[run.packets.size() - second.size() + i].data(), messages[first.size() + i]);
    // The totals: the same drops (the statistics block's time differs).
    ASSERT_EQ(one.statistics.size(), 1u);
    ASSERT_EQ(run.statistics.size(), 1u);
    const auto dropsIn = [](const Block& b) {
        const std::string text(b.bytes.begin(), b.bytes.end());
        return text.substr(text.find(" messages of this device were not recorded") - 1, 1);
    };
    EXPECT_EQ(dropsIn(run.statistics[0]), dropsIn(one.statistics[0]));
    EXPECT_EQ(dropsIn(run.statistics[0]), std::to_string(messages.size() - run.packets.size()));
}

// A TCP peer's burst arrives in reads of many messages, each recorded as one
// run: every message in the file, in order, inbound, none twice.
TEST_F(CaptureTest, TcpBurstIsRecordedWholeAndInOrder) {
    LoopbackListener peer;
    ASSERT_EQ(tavim_capture_start(file_.c_str()), 0) << tavim_last_error();
    tavim_device* device = nullptr;
    ASSERT_EQ(tavim_open(peer.address().c_str(), nullptr, nullptr, &device), 0) << tavim_last_error();
    PeerLink link = peer.accept();
    ASSERT_TRUE(link.valid());
    constexpr uint32_t kMessages = 3000;
    const auto numbered = [](uint32_t n) {
        return Bytes{0xC0, 0x01, 0x03, 0xC1, 0x01, 0x01, 0xC2, 0x01, 0x20, 0xC3, 0x01, 0x00, 0xC4, 0x04,
                     static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                     static_cast<uint8_t>(n)};
    };
    Bytes burst;
    for (uint32_t n = 0; n < kMessages; ++n) {
        const Bytes m = numbered(n);
        burst.insert(burst.end(), m.begin(), m.end());
    }
    std::thread sender([&] { link.send(burst); });
    uint8_t got[64];
    uint32_t received = 0;
    for (; received < kMessages; ++received) {
        int length = 0;
        if (tavim_receive(device, 5000, got, sizeof got, &length) != 0) break;
    }
    sender.join();
    EXPECT_EQ(received, kMessages);
    tavim_close(device);
    ASSERT_EQ(tavim_capture_stop(), 0);

    const std::vector<Block> packets = packetBlocksOf(file_);
    ASSERT_EQ(packets.size(), kMessages);
    uint64_t last = 0;
    for (uint32_t n = 0; n < kMessages; ++n) {
        SCOPED_TRACE("message " + std::to_string(n));
        const Block& p = packets[n];
        ASSERT_EQ(p.data(), numbered(n));
        EXPECT_EQ(p.word(8), 0u);                         // the device's interface
        EXPECT_EQ(p.word(28 + 20 + 4), 1u);               // epb_flags: inbound
        const uint64_t when = uint64_t{p.word(12)} << 32 | p.word(16);
        EXPECT_GE(when, last);
        last = when;
    }
}


// What recorders leave is laid out into blocks by the writer: every way of
// recording against the block built straight from the same message, byte for
// byte, in order. Runs of adjacent messages (a read's) and of scattered ones,
// empty and odd-sized messages, a run whose blocks fill the writer's layout
// room several times over, and a message larger than that room.
TEST_F(CaptureTest, EveryRecordIsTheBlockItStandsFor) {
    struct View {
        const uint8_t* bytes;
        std::size_t length;
    };
    struct Expected {
        uint32_t interfaceId;
        uint64_t when;
        capture::Direction direction;
        Bytes message;
    };
    ASSERT_EQ(tavim_capture_start(file_.c_str()), 0) << tavim_last_error();
    capture::Source first("IP://127.0.0.1:9", "TCP/IP");
    capture::Source second("IP://127.0.0.1:10", "TCP/IP");
    std::vector<Expected> expected;
    uint64_t when = 0x0006000000000000u;
    const auto recordViews = [&](capture::Source& source, uint32_t id, const std::vector<View>& views) {
        source.recordViews(capture::Direction::inbound, views.data(), views.size(), ++when);
        for (const View& v : views)
            expected.push_back({id, when, capture::Direction::inbound, Bytes(v.bytes, v.bytes + v.length)});
    };
    const auto patterned = [](std::size_t n, uint8_t seed) {
        Bytes b(n);
        for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
        return b;
    };

    // One read: messages back to back in one buffer.
    const std::vector<std::size_t> lengths = {0, 1, 3, 4, 5, 64, 0, 1000, 2};
    Bytes read;
    for (std::size_t n : lengths) {
        const Bytes m = patterned(n, static_cast<uint8_t>(read.size()));
        read.insert(read.end(), m.begin(), m.end());
    }
    std::vector<View> adjacent;
    for (std::size_t n : lengths) {
        const std::size_t at = adjacent.empty() ? 0 : adjacent.back().bytes - read.data() + adjacent.back().length;
        adjacent.push_back({read.data() + at, n});
    }
    recordViews(first, 0, adjacent);
    // The same bytes out of order, and some twice: adjacent only in part.
    recordViews(first, 0, {adjacent[7], adjacent[5], adjacent[6], adjacent[7], adjacent[2], adjacent[3], adjacent[1]});
    // Scattered messages, and one at a time, outbound, of another device.
    const std::vector<Bytes> scattered = {patterned(9, 1), patterned(300, 2), patterned(17, 3)};
    recordViews(second, 1, {{scattered[0].data(), 9}, {scattered[1].data(), 300}, {scattered[2].data(), 17}});
    for (const Bytes& m : scattered) {
        second.record(capture::Direction::outbound, m.data(), m.size(), ++when);
        expected.push_back({1, when, capture::Direction::outbound, m});
    }
    // A run of 6,000 blocks of 108 B, and one message of 300 KiB.
    const Bytes flood = patterned(6000 * 64, 9);
    std::vector<View> floodViews;
    for (std::size_t i = 0; i < 6000; ++i) floodViews.push_back({flood.data() + 64 * i, 64});
    recordViews(first, 0, floodViews);
    const Bytes large = patterned(300 << 10, 4);
    recordViews(second, 1, {{large.data(), large.size()}});
    recordViews(first, 0, {adjacent[4]});
    ASSERT_EQ(tavim_capture_stop(), 0);

    const std::vector<Block> packets = packetBlocksOf(file_);
    ASSERT_EQ(packets.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("packet " + std::to_string(i));
        const Expected& e = expected[i];
        ASSERT_EQ(packets[i].bytes,
                  capture::enhancedPacketBlock(e.interfaceId, e.when, e.direction, e.message.data(), e.message.size(), 0));
    }
    // The walk of the blocks covers the file to its last byte.
    std::size_t walked = 0;
    for (const Block& b : blocksOf(file_)) walked += b.bytes.size();
    EXPECT_EQ(walked, std::filesystem::file_size(file_));
}

// With the writer held, what fits is exactly what the bound allows, counted in
// the bytes of the blocks in the file: 4,000 bytes hold 37 blocks of 108 B.
// The rest are dropped and counted, the same whether recorded one at a time
// or as one run; the first packet after them and the totals say so.
TEST_F(CaptureTest, AHeldWriterDropsExactlyWhatDoesNotFit) {
    struct View {
        const uint8_t* bytes;
        std::size_t length;
    };
    constexpr std::size_t kMessages = 50, kFit = 4000 / 108;
    Bytes read(kMessages * 64);
    for (std::size_t i = 0; i < read.size(); ++i) read[i] = static_cast<uint8_t>(i);
    std::vector<View> views;
    for (std::size_t i = 0; i < kMessages; ++i) views.push_back({read.data() + 64 * i, 64});
    for (const bool atOnce : {false, true}) {
        SCOPED_TRACE(atOnce ? "as one run" : "one at a time");
        const std::string path = dir_ + (atOnce ? "/run.pcapng" : "/one.pcapng");
        capture::setBufferBytes(4000);
        ASSERT_EQ(tavim_capture_start(path.c_str()), 0) << tavim_last_error();
        {
            capture::Source source("IP://127.0.0.1:9", "TCP/IP");
            capture::holdWriter(true);
            if (atOnce) {
                source.recordViews(capture::Direction::inbound, views.data(), views.size());
            } else {
                for (const View& v : views) source.record(capture::Direction::inbound, v.bytes, v.length);
            }
            capture::holdWriter(false);
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            while (packetBlocksOf(path).size() < kFit && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
            source.record(capture::Direction::outbound, read.data(), 8);
        }
        ASSERT_EQ(tavim_capture_stop(), 0);

        const std::vector<Block> packets = packetBlocksOf(path);
        ASSERT_EQ(packets.size(), kFit + 1);
        for (std::size_t i = 0; i < kFit; ++i) EXPECT_EQ(packets[i].data(), Bytes(views[i].bytes, views[i].bytes + 64));
        const std::string last(packets.back().bytes.begin(), packets.back().bytes.end());
        const std::string drops = std::to_string(kMessages - kFit);
        EXPECT_NE(last.find(drops + " messages of this device before this one were not recorded"), std::string::npos);
        const std::string all = readAll(path);
        EXPECT_NE(all.find(drops + " messages of this device were not recorded"), std::string::npos);
    }
}

}  // namespace
}  // namespace tavim::test
