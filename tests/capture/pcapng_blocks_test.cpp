// The dissector on messages that are cut or malformed, and the test that
// tells a capture of ours from any other file.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capture/pcapng_blocks.h"
#include "transport/serial/serial_framer.h"
#include "tshark_fields.h"

namespace tavim::test {
namespace {

using Bytes = std::vector<uint8_t>;

// tsharkFields over a capture whose bytes are file, written to a temporary
// file for the call.
TsharkOutput dissect(const std::string& file, const std::vector<std::string>& fields) {
    char pattern[] = "/tmp/tavim-dissector-XXXXXX.pcapng";
    // The 7 is the length of the suffix ".pcapng", which mkstemps leaves alone while it replaces
    // the X's in pattern with the name it made.
    const int fd = ::mkstemps(pattern, 7);
    TsharkOutput out;
    // On this path and on a failed write, status keeps its initial -1, so a caller's check for
    // status 0 fails and prints the text.
    if (fd < 0) {
        out.text = "cannot make a temporary capture file";
        return out;
    }
    // A short write counts as a failure too, since a cut capture would give misleading rows.
    const bool written = ::write(fd, file.data(), file.size()) == static_cast<ssize_t>(file.size());
    ::close(fd);
    if (written) {
        out = tsharkFields(pattern, fields);
    } else {
        out.text = std::string("cannot write ") + pattern;
    }
    ::unlink(pattern);
    // tsharkFields waits for its child to end before it returns, so the file is no longer needed
    // when it is unlinked.
    return out;
}

// An expert column: empty where none is expected, else holding the text.
void expectExpert(const std::string& column, const std::string& expected) {
    // Needs its own branch: find("") matches in any string, so an unexpected expert message would
    // pass the check below.
    if (expected.empty()) {
        EXPECT_EQ(column, "");
    } else {
        EXPECT_NE(column.find(expected), std::string::npos) << column;
    }
}

TEST(PcapngBlocks, OursIsTheSectionHeaderWithOurApplication) {
    const Bytes ours = capture::sectionHeaderBlock(capture::kUserApplication);
    const Bytes other = capture::sectionHeaderBlock("another program");
    EXPECT_TRUE(capture::isOurCapture(ours.data(), ours.size()));
    EXPECT_FALSE(capture::isOurCapture(other.data(), other.size()));
    EXPECT_FALSE(capture::isOurCapture(ours.data(), ours.size() - 1));  // cut
    // Flipping one bit of the block type leaves the size and the rest of the block as they were,
    // so the type has to be what is refused.
    Bytes wrongType = ours;
    wrongType[0] ^= 1;
    EXPECT_FALSE(capture::isOurCapture(wrongType.data(), wrongType.size()));
    Bytes hugeOption = ours;
    // The fixed part of a section header is 4 + 4 + 4 + 2 + 2 + 8 = 24 bytes. The first option's
    // code is at 24 and its length at 26, so this sets the length's low byte in little-endian
    // order.
    hugeOption[26] = 0xFF;  // the option's length runs past the block
    EXPECT_FALSE(capture::isOurCapture(hugeOption.data(), hugeOption.size()));
    EXPECT_FALSE(capture::isOurCapture(nullptr, 0));
}

// A packet block as it is laid out per message: both lengths, the data and
// its padding, the direction, and after drops their count and a comment.
TEST(PcapngBlocks, PacketBlockLayout) {
    struct Case {
        std::size_t count;
        uint64_t drops;
    };
    // The byte counts cover every padding: 4 needs none, 3 needs one byte, 2 needs two and 5 needs
    // three. The drop counts change the length of the comment, from one digit (9) to two (10) and
    // up to the 20 digits of the largest 64-bit value.
    const Case cases[] = {{0, 0}, {1, 0}, {3, 0}, {4, 0}, {5, 0}, {64, 0}, {2, 1}, {7, 9}, {8, 10}, {1, 18446744073709551615u}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " B, " + std::to_string(c.drops) + " drops");
        Bytes data(c.count);
        for (std::size_t i = 0; i < c.count; ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
        // The time needs more than 32 bits, so both halves are tested: 0x12 in the high word at
        // offset 12, 0x3456789A in the low word at 16.
        const Bytes b = capture::enhancedPacketBlock(7, 0x123456789A, capture::Direction::outbound, data.data(),
                                                     data.size(), c.drops);
        // The size function has to predict the built block exactly, including padding and the
        // options that drops add.
        ASSERT_EQ(b.size(), capture::enhancedPacketBlockSize(c.count, c.drops));
        ASSERT_EQ(b.size() % 4, 0u);
        // Reads in the host's byte order; memcpy avoids an unaligned access.
        const auto u32 = [&](std::size_t at) {
            uint32_t v;
            std::memcpy(&v, b.data() + at, 4);
            return v;
        };
        EXPECT_EQ(u32(0), 6u);
        EXPECT_EQ(u32(4), b.size());
        EXPECT_EQ(u32(b.size() - 4), b.size());
        EXPECT_EQ(u32(8), 7u);
        EXPECT_EQ((uint64_t{u32(12)} << 32) | u32(16), 0x123456789Au);
        // The captured and the original length are the same, as the message is stored whole.
        EXPECT_EQ(u32(20), c.count);
        EXPECT_EQ(u32(24), c.count);
        EXPECT_EQ(Bytes(b.begin() + 28, b.begin() + 28 + static_cast<std::ptrdiff_t>(c.count)), data);
        // The options, walked by their lengths up to the end option.
        std::size_t at = 28 + ((c.count + 3) & ~std::size_t{3});
        // These start at zero or empty, so an option that is absent reads as such in the checks
        // after the loop.
        uint32_t flags = 0;
        uint64_t drops = 0;
        std::string comment;
        for (;;) {
            // The last 4 bytes are the closing length, so an option's header, and below its value,
            // must end before them. This keeps the walk inside the block even when a length is
            // wrong.
            ASSERT_LE(at + 4, b.size() - 4);
            uint16_t code, length;
            std::memcpy(&code, b.data() + at, 2);
            std::memcpy(&length, b.data() + at + 2, 2);
            if (code == 0) break;
            ASSERT_LE(at + 4 + length, b.size() - 4);
            // Option codes of a packet block: 1 is a comment, 2 the flags word, 4 the 64-bit drop
            // count.
            if (code == 2) std::memcpy(&flags, b.data() + at + 4, 4);
            if (code == 4) std::memcpy(&drops, b.data() + at + 4, 8);
            if (code == 1) comment.assign(reinterpret_cast<const char*>(b.data()) + at + 4, length);
            // The stored length leaves out the padding, so it is rounded up to 4 here: a value of
            // 5 bytes advances at by 4 + 8 = 12.
            at += 4 + ((length + 3u) & ~3u);
        }
        EXPECT_EQ(at + 8, b.size());  // end option, then the closing length
        // The low two bits of the flags give the direction: 1 is inbound, 2 outbound.
        EXPECT_EQ(flags, 2u);
        EXPECT_EQ(drops, c.drops);
        if (c.drops == 0) {
            EXPECT_EQ(comment, "");
        } else {
            // rfind at position 0 tests for a prefix, so text may follow. The wording stays plural
            // for a count of 1.
            EXPECT_EQ(comment.rfind(std::to_string(c.drops) + " messages of this device before this one", 0), 0u)
                << comment;
        }
    }
}

TEST(Dissector, MarksCutAndMalformedMessages) {
    if (!haveTshark()) GTEST_SKIP() << "tshark is not installed (scripts/ensure-deps.sh installs it)";
    // An empty expert demands an empty column, while an empty info means that the column is not
    // compared.
    struct Case {
        const char* what;
        Bytes message;
        std::string expert;  // "" for none
        std::string info;
    };
    // In "payload cut" C4 announces 9 bytes and 1 follows. In the block slice C4 announces 0x24 =
    // 36 bytes: a little-endian block number 2, a length of 0x20 = 32 and then 32 data bytes, of
    // which 2 are there. The last case has the same C1 and C2 values, but its five payload bytes
    // hold no matching lengths, so it must be shown as a plain command and not as a cut block.
    const std::vector<Case> cases = {
        {"whole", {0xC0, 0x01, 0x03, 0xC1, 0x01, 0x02, 0xC2, 0x01, 0x01}, "", "in: Notification C1=2 C2=1"},
        {"payload cut", {0xC0, 0x01, 0x02, 0xC1, 0x01, 0x02, 0xC4, 0x09, 0x01}, "Message cut",
         "in: Response C1=2, payload 1 B [cut]"},
        {"length form of five bytes", {0xC0, 0x01, 0x02, 0xC4, 0x85, 0, 0, 0, 0, 1}, "Malformed element", ""},
        {"a tag at the very end", {0xC0, 0x01, 0x02, 0xC4}, "Malformed element", ""},
        {"a header number beyond 32 bits", {0xC0, 0x05, 0x01, 0x02, 0x03, 0x04, 0x05}, "beyond 32 bits", ""},
        {"one byte", {0xC0}, "Too short", "TAVIM (too short)"},
        {"block slice cut", {0xC0, 0x01, 0x03, 0xC1, 0x01, 0x01, 0xC2, 0x01, 0x10, 0xC4, 0x24, 0x02, 0x00, 0x20, 0x00, 1, 2},
         "Message cut", "in: Block 2, 32 bytes [cut]"},
        {"C1 1 and C2 0x10 without a block's lengths",
         {0xC0, 0x01, 0x01, 0xC1, 0x01, 0x01, 0xC2, 0x01, 0x10, 0xC4, 0x05, 0x48, 0x65, 0x6C, 0x6C, 0x6F}, "",
         "in: Command C1=1 C2=16, payload 5 B"},
    };
    std::string file;
    auto add = [&](const Bytes& b) { file.append(b.begin(), b.end()); };
    // The order matters: the section header opens the file, and the interface must be described
    // before the packets, which refer to it by its index 0.
    add(capture::sectionHeaderBlock(capture::kUserApplication));
    add(capture::interfaceDescriptionBlock(capture::kLinkTypeMessages, "IP://127.0.0.1:1", "TCP/IP"));
    for (const Case& c : cases)
        add(capture::enhancedPacketBlock(0, 1000, capture::Direction::inbound, c.message.data(), c.message.size(), 0));
    const TsharkOutput out = dissect(file, {"_ws.expert.message", "_ws.col.Info"});
    ASSERT_EQ(out.status, 0) << out.text;
    // One row per packet, in file order, is what lets row i be compared with case i.
    ASSERT_EQ(out.rows.size(), cases.size()) << out.text;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const auto& row = out.rows[i];
        ASSERT_EQ(row.size(), 2u);
        expectExpert(row[0], cases[i].expert);
        if (!cases[i].info.empty()) {
            EXPECT_EQ(row[1], cases[i].info);
        }
    }
}

// A tavim.lua in the system's Lua plugin folder (the tools package's, while
// it is being installed) is not read beside the script given: read twice,
// the protocol is registered twice and the script fails. The copy is put
// there in a mount namespace of this test's own thread, so nobody else
// sees it.
TEST(Dissector, OnlyTheScriptGivenIsRead) {
    if (!haveTshark()) GTEST_SKIP() << "tshark is not installed (scripts/ensure-deps.sh installs it)";
    // tsharkFields also covers the system's plugin folder only when it runs as root, so without
    // root there would be nothing to test.
    if (::geteuid() != 0) GTEST_SKIP() << "putting a copy into the system's plugin folder needs root";
    const std::string global = tsharkGlobalLuaFolder();
    ASSERT_FALSE(global.empty()) << "tshark -G folders names no global Lua plugin folder";
    std::string file;
    auto add = [&](const Bytes& b) { file.append(b.begin(), b.end()); };
    add(capture::sectionHeaderBlock(capture::kUserApplication));
    add(capture::interfaceDescriptionBlock(capture::kLinkTypeMessages, "IP://127.0.0.1:1", "TCP/IP"));
    const Bytes message{0xC0, 0x01, 0x03, 0xC1, 0x01, 0x02, 0xC2, 0x01, 0x01};
    add(capture::enhancedPacketBlock(0, 1000, capture::Direction::inbound, message.data(), message.size(), 0));

    char planted[] = "/tmp/tavim-planted-XXXXXX";
    ASSERT_NE(::mkdtemp(planted), nullptr);
    // The copy bears the name an installed script would have, in a folder that is later mounted
    // over the system's plugin folder.
    const std::string copy = std::string(planted) + "/tavim.lua";
    {
        FILE* in = std::fopen(TAVIM_DISSECTOR, "rb");
        FILE* to = std::fopen(copy.c_str(), "wb");
        ASSERT_TRUE(in != nullptr && to != nullptr);
        char buffer[4096];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) std::fwrite(buffer, 1, n, to);
        std::fclose(in);
        std::fclose(to);
    }
    TsharkOutput out;
    bool mounted = false;
    // unshare moves just the calling thread into a new mount namespace, so the rest of the test
    // process keeps its view. Making the mounts private first keeps the bind mount from spreading
    // back to the system.
    std::thread owner([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(planted, global.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return;
        mounted = true;
        // Must run in this thread: the tshark child is forked from it and inherits the namespace
        // with the planted copy, which tsharkFields then has to hide.
        out = dissect(file, {"_ws.col.Info"});
        ::umount(global.c_str());
    });
    // After the join, mounted and out can be read without a lock, and the planted folder is no
    // longer in use and can be removed.
    owner.join();
    ::unlink(copy.c_str());
    ::rmdir(planted);
    // Comes after the cleanup, so a skipped run leaves no planted folder behind.
    if (!mounted) GTEST_SKIP() << "no private mount could be made here";
    // Checked ahead of the status, so a double registration is reported as such before the
    // assertion on the status ends the test.
    EXPECT_EQ(out.text.find("two protocols"), std::string::npos) << out.text;
    ASSERT_EQ(out.status, 0) << out.text;
    ASSERT_EQ(out.rows.size(), 1u) << out.text;
    EXPECT_EQ(out.rows[0], std::vector<std::string>{"in: Notification C1=2 C2=1"}) << out.text;
}

// Serial line frames (link type USER1): the frame's parts, the CRC checked,
// and each framing fault marked. Two interfaces: start byte, end byte and a
// CRC; and plain lines without either.
TEST(Dissector, SerialLineFrames) {
    if (!haveTshark()) GTEST_SKIP() << "tshark is not installed (scripts/ensure-deps.sh installs it)";
    SerialFraming crcFraming;
    crcFraming.hasStartByte = true;
    crcFraming.startByte = 0x02;
    crcFraming.crc = true;
    const SerialFraming plainFraming;
    const Bytes message = {0xC0, 0x01, 0x01, 0xC1, 0x01, 0x02};
    // The frame is 18 bytes: the start byte, 12 hex digits for the 6 message bytes, 4 CRC digits
    // and the end byte.
    const Bytes good = buildSerialFrame(crcFraming, message.data(), static_cast<int>(message.size()));
    const auto text = [](const std::string& t) { return Bytes(t.begin(), t.end()); };
    const auto joined = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    Bytes badCrc = good;
    // Counting back from the end byte, this is the last CRC digit. It always changes and stays a
    // hex digit, so the CRC is the one thing wrong with the frame.
    badCrc[badCrc.size() - 2] = badCrc[badCrc.size() - 2] == '0' ? '1' : '0';
    struct Case {
        const char* what;
        uint32_t interfaceId;
        Bytes frame;
        std::string expert;   // "" for none
        std::string payload;  // tavimline.payload
        std::string info;
    };
    // Noise adds 3 bytes to the good frame, 18 + 3 = 21. "ABCD" has just the four digits a CRC
    // takes, with none left for a payload. "C001011" gives three whole bytes and a spare digit.
    // The literal "\x02" "ABCD\n" is split so that the hex escape does not take in the letters.
    const std::vector<Case> cases = {
        {"good", 0, good, "", "c00101c10102", "in: Frame of 18 B, payload 6 B, CRC ok"},
        {"bad CRC", 0, badCrc, "Bad CRC", "c00101c10102", "in: Frame of 18 B, payload 6 B [bad CRC]"},
        {"noise before the start byte", 0, joined(text("xyz"), good), "3 bytes of line noise", "c00101c10102",
         "in: Frame of 21 B, payload 6 B, CRC ok [3 B noise]"},
        {"no start byte", 0, text("C00101\n"), "No start byte", "", "in: Frame of 7 B, payload 0 B [no start byte]"},
        {"too short for a CRC", 0, text("\x02" "ABCD\n"), "too short", "", ""},
        {"odd digit", 1, text("C001011\n"), "Odd number of hex digits", "c00101", "in: Frame of 8 B, payload 3 B [odd digit]"},
        {"plain line", 1, text("C00101\n"), "", "c00101", "in: Frame of 7 B, payload 3 B"},
        {"not hex", 1, text("C0Z101\n"), "Not a hex digit", "", ""},
        {"no end byte", 1, text("C00101"), "does not end", "", ""},
    };
    std::string file;
    auto add = [&](const Bytes& b) { file.append(b.begin(), b.end()); };
    // The interface described first gets index 0 and the next index 1, which are the interfaceId
    // values in the cases. Swapping the two would have each frame read under the wrong framing.
    add(capture::sectionHeaderBlock(capture::kUserApplication));
    add(capture::interfaceDescriptionBlock(capture::kLinkTypeSerialLine, "Serial://PORT=/dev/ttyS0",
                                           "serial line (start 02, end 0A, CRC-16)"));
    add(capture::interfaceDescriptionBlock(capture::kLinkTypeSerialLine, "Serial://PORT=/dev/ttyS1",
                                           "serial line (no start byte, end 0A, no CRC)"));
    for (const Case& c : cases)
        add(capture::enhancedPacketBlock(c.interfaceId, 1000, capture::Direction::inbound, c.frame.data(),
                                         c.frame.size(), 0));
    const TsharkOutput out = dissect(file, {"_ws.expert.message", "tavimline.payload", "_ws.col.Info"});
    ASSERT_EQ(out.status, 0) << out.text;
    ASSERT_EQ(out.rows.size(), cases.size()) << out.text;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const auto& row = out.rows[i];
        ASSERT_EQ(row.size(), 3u);
        expectExpert(row[0], cases[i].expert);
        // An empty payload or info skips its comparison. The frame without a start byte thus has
        // its missing payload checked through info, "payload 0 B".
        if (!cases[i].payload.empty()) {
            EXPECT_EQ(row[1], cases[i].payload);
        }
        if (!cases[i].info.empty()) {
            EXPECT_EQ(row[2], cases[i].info);
        }
    }
}

}  // namespace
}  // namespace tavim::test
