// The dissector on messages that are cut or malformed, and the test that
// tells a capture of ours from any other file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "capture/pcapng_blocks.h"
#include "tshark_fields.h"

namespace tavim::test {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(PcapngBlocks, OursIsTheSectionHeaderWithOurApplication) {
    const Bytes ours = capture::sectionHeaderBlock(capture::kUserApplication);
    const Bytes other = capture::sectionHeaderBlock("another program");
    EXPECT_TRUE(capture::isOurCapture(ours.data(), ours.size()));
    EXPECT_FALSE(capture::isOurCapture(other.data(), other.size()));
    EXPECT_FALSE(capture::isOurCapture(ours.data(), ours.size() - 1));  // cut
    Bytes wrongType = ours;
    wrongType[0] ^= 1;
    EXPECT_FALSE(capture::isOurCapture(wrongType.data(), wrongType.size()));
    Bytes hugeOption = ours;
    hugeOption[26] = 0xFF;  // the option's length runs past the block
    EXPECT_FALSE(capture::isOurCapture(hugeOption.data(), hugeOption.size()));
    EXPECT_FALSE(capture::isOurCapture(nullptr, 0));
}

TEST(Dissector, MarksCutAndMalformedMessages) {
    if (!haveTshark()) GTEST_SKIP() << "tshark is not installed (scripts/ensure-deps.sh installs it)";
    struct Case {
        const char* what;
        Bytes message;
        std::string expert;  // "" for none
        std::string info;
    };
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
    char pattern[] = "/tmp/tavim-dissector-XXXXXX.pcapng";
    const int fd = ::mkstemps(pattern, 7);
    ASSERT_GE(fd, 0);
    std::string file;
    auto add = [&](const Bytes& b) { file.append(b.begin(), b.end()); };
    add(capture::sectionHeaderBlock(capture::kUserApplication));
    add(capture::interfaceDescriptionBlock(capture::kLinkTypeMessages, "IP://127.0.0.1:1", "TCP/IP"));
    for (const Case& c : cases)
        add(capture::enhancedPacketBlock(0, 1000, capture::Direction::inbound, c.message.data(), c.message.size(), 0));
    ASSERT_EQ(::write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
    ::close(fd);
    const TsharkOutput out = tsharkFields(pattern, {"_ws.expert.message", "_ws.col.Info"});
    ::unlink(pattern);
    ASSERT_EQ(out.status, 0) << out.text;
    ASSERT_EQ(out.rows.size(), cases.size()) << out.text;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const auto& row = out.rows[i];
        ASSERT_EQ(row.size(), 2u);
        if (cases[i].expert.empty()) {
            EXPECT_EQ(row[0], "");
        } else {
            EXPECT_NE(row[0].find(cases[i].expert), std::string::npos) << row[0];
        }
        if (!cases[i].info.empty()) {
            EXPECT_EQ(row[1], cases[i].info);
        }
    }
}

}  // namespace
}  // namespace tavim::test
