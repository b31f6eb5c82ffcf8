/*
 * Checks how parseSerialAddress turns an address text into a port path, line settings and framing,
 * or refuses it. Two tables of addresses with their expected results run through one parameterized
 * test body, which compares the parsed fields one by one. The table of documented examples is also
 * compared with the addresses found in the public header and the Java source, when the build gives
 * the source directory. The remaining tests cover the length limit and what a refusal reports: its
 * reason, and whether the address was meant for a serial port.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "transport/serial/serial_address.h"

namespace tavim {
namespace {

// One table row, filled by position, so the order of the fields matters. The defaults are what an
// address naming only a port must give, and a row is written out only as far as its last field
// that differs. For a refused address the fields after accepted are not looked at.
struct AddressCase {
    const char* address;
    bool accepted;
    const char* path = "";
    int baud = 9600;
    int dataBits = 8;
    // As the rows show: 0 none, 1 odd, 2 even, 3 mark, 4 space.
    int parity = 0;
    // A code and not the number of bits: 0 is one stop bit, 1 is one and a half, 2 is two.
    int stopBits = 0;
    int startByte = -1;  // -1: frames have none
    int endByte = 0x0A;
    bool crc = false;
};

// Googletest finds this by argument-dependent lookup and shows the address in a failure; without
// it the row would print as raw bytes.
void PrintTo(const AddressCase& c, std::ostream* os) { *os << '"' << c.address << '"'; }

// The table gives COM ports in their Linux form; Windows opens COM<n> as \\.\COM<n>.
std::string platformPath(const std::string& linuxPath) {
#if defined(_WIN32)
    // The prefix is 9 characters long, so substr(9) is the number, and COM counts from 1 where
    // ttyS counts from 0: "/dev/ttyS2" becomes COM3. Paths such as /dev/ttyUSB0 don't match and
    // stay as they are.
    if (linuxPath.rfind("/dev/ttyS", 0) == 0) return "\\\\.\\COM" + std::to_string(std::stoi(linuxPath.substr(9)) + 1);
#endif
    return linuxPath;
}

class SerialAddressTable : public testing::TestWithParam<AddressCase> {};

TEST_P(SerialAddressTable, ReadsAsTheKeyTableSays) {
    const AddressCase& c = GetParam();
    const auto parsed = parseSerialAddress(c.address);
    ASSERT_EQ(parsed.has_value(), c.accepted);
    // A correctly refused address ends here, as there is no result to dereference below.
    if (!parsed) return;
    EXPECT_EQ(parsed->path, platformPath(c.path));
    EXPECT_EQ(parsed->line.baudRate, c.baud);
    EXPECT_EQ(parsed->line.dataBits, c.dataBits);
    EXPECT_EQ(parsed->line.parity, c.parity);
    EXPECT_EQ(parsed->line.stopBits, c.stopBits);
    // Folds the flag and the byte into one value, so that -1 in a row demands that no start byte
    // is set.
    EXPECT_EQ(parsed->framing.hasStartByte ? parsed->framing.startByte : -1, c.startByte);
    EXPECT_EQ(parsed->framing.endByte, c.endByte);
    EXPECT_EQ(parsed->framing.crc, c.crc);
}

// Some rows pin down less obvious rules. A later PORT replaces an earlier one, even when the later
// one is bad and the address is then refused. Numbers are read up to the first character that
// doesn't fit: COM1X is COM1, and a baud rate of "abc" is 0, while one beyond the int range is
// refused. NONE removes a start byte but is refused as an end byte. Of 0X0D0A only the first byte,
// 0x0D, counts, and CRCMODE=2 leaves the checksum off.
const AddressCase kCases[] = {
    // Port forms.
    {"Serial://PORT=COM3", true, "/dev/ttyS2"},
    {"serial://port=com3", true, "/dev/ttyS2"},
    {"PORT=COM3", true, "/dev/ttyS2"},
    {"PORT=COM10", true, "/dev/ttyS9"},
    {"PORT=COM1X", true, "/dev/ttyS0"},
    {"PORT=COM3=", true, "/dev/ttyS2"},
    {"PORT=COM", false},
    {"PORT=3", false},
    {"PORT=COM0", false},
    {"PORT=COM-1", false},
    {"PORT==COM3", false},
    {"PORT", false},
    {"BAUDRATE=9600", false},
    {"COM://PORT=COM3", false},
    {"", false},
    {"SERIAL://", false},
    {"serial://port=/dev/MyAdapter,baudrate=115200", true, "/dev/MyAdapter", 115200},
    {"PORT= /dev/ttyUSB0 ", true, "/dev/ttyUSB0"},
    {"PORT=/dev/ttyUSB0,PORT=COM2", true, "/dev/ttyS1"},
    {"PORT=COM2,PORT=XYZ", false},
    // Line settings.
    {"PORT=COM1,BAUDRATE=19200,DATABITS=7,PARITY=e,STOPBITS=2", true, "/dev/ttyS0", 19200, 7, 2, 2},
    {" BAUDRATE = 19200 ,PORT=COM1", true, "/dev/ttyS0", 19200},
    {"PORT=COM1,BAUDRATE=abc", true, "/dev/ttyS0", 0},
    {"PORT=COM1,BAUDRATE=99999999999", false},
    {"PORT=COM1,PARITY=ODD", true, "/dev/ttyS0", 9600, 8, 1},
    {"PORT=COM1,PARITY=m", true, "/dev/ttyS0", 9600, 8, 3},
    {"PORT=COM1,PARITY=SPACE", true, "/dev/ttyS0", 9600, 8, 4},
    {"PORT=COM1,PARITY=N", true, "/dev/ttyS0", 9600, 8, 0},
    {"PORT=COM1,PARITY=X", false},
    {"PORT=COM1,STOPBITS=1.5", true, "/dev/ttyS0", 9600, 8, 0, 1},
    {"PORT=COM1,STOPBITS=1", true, "/dev/ttyS0", 9600, 8, 0, 0},
    {"PORT=COM1,STOPBITS=3", false},
    // Framing.
    {"SERIAL://PORT=COM4,BAUDRATE=9600,STARTINGBYTE=0X02,ENDINGBYTE=0X03,CRCMODE=1", true, "/dev/ttyS3", 9600, 8, 0,
     0, 0x02, 0x03, true},
    {"PORT=COM1,STARTINGBYTE=0x2", true, "/dev/ttyS0", 9600, 8, 0, 0, 0x02},
    {"PORT=COM1,STARTINGBYTE=0x02,STARTINGBYTE=NONE", true, "/dev/ttyS0"},
    {"PORT=COM1,ENDINGBYTE=0X0D0A", true, "/dev/ttyS0", 9600, 8, 0, 0, -1, 0x0D},
    {"PORT=COM1,ENDINGBYTE=NONE", false},
    {"PORT=COM1,ENDINGBYTE=0XZZ", false},
    {"PORT=COM1,STARTINGBYTE=0XZZ", false},
    {"PORT=COM1,STARTINGBYTE=0X", false},
    {"PORT=COM1,STARTINGBYTE=02", false},
    {"PORT=COM1,CRCMODE=1", true, "/dev/ttyS0", 9600, 8, 0, 0, -1, 0x0A, true},
    {"PORT=COM1,CRCMODE=2", true, "/dev/ttyS0"},
    // Pieces that are no pair, and names that are no key, are ignored.
    {"PORT=COM1,,DATABITS=7,", true, "/dev/ttyS0", 9600, 7},
    {"PORT=COM1,COLOR=BLUE,=5,DATABITS=", true, "/dev/ttyS0"},
};
INSTANTIATE_TEST_SUITE_P(Addresses, SerialAddressTable, testing::ValuesIn(kCases));

// The example addresses of the public documentation (setAddress in TAVIM.h,
// TAVIMJ_setAddress in TAVIM.java), exactly as written there.
const AddressCase kDocumentedExamples[] = {
    {"Serial://PORT=COM3", true, "/dev/ttyS2"},
    {"Serial://PORT=/dev/ttyUSB0,BAUDRATE=115200", true, "/dev/ttyUSB0", 115200},
    {"Serial://PORT=/dev/ttyACM0,DATABITS=7,PARITY=EVEN,STOPBITS=2", true, "/dev/ttyACM0", 9600, 7, 2, 2},
    {"Serial://PORT=COM4,BAUDRATE=9600,STARTINGBYTE=0x02,ENDINGBYTE=0x03,CRCMODE=1", true, "/dev/ttyS3", 9600, 8, 0,
     0, 0x02, 0x03, true},
};
// Runs the same test body as the table above. The array is also read by
// DocumentedExamplesAreTheTestedOnes, which needs the rows in the order of the header's example
// block.
INSTANTIATE_TEST_SUITE_P(DocumentedExamples, SerialAddressTable, testing::ValuesIn(kDocumentedExamples));

#if defined(TAVIM_SOURCE_DIR)
// Every match of pattern's first group in the file.
std::vector<std::string> examplesIn(const std::string& file, const std::regex& pattern) {
    std::ifstream in(std::string(TAVIM_SOURCE_DIR) + "/" + file);
    // A file that can't be opened fails here and then yields an empty list, since its text is
    // empty.
    EXPECT_TRUE(in) << file;
    // The extra parentheses around the first argument keep the line from being read as a function
    // declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> found;
    // The iterator refers to both text and pattern, so both must outlive the loop; the
    // default-constructed end marks the end of the matches.
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) found.push_back((*it)[1]);
    return found;
}

// The table above is what the documentation shows, so an example edited
// there is tested here or fails this test.
TEST(SerialAddress, DocumentedExamplesAreTheTestedOnes) {
    std::vector<std::string> tested;
    for (const AddressCase& c : kDocumentedExamples) tested.push_back(c.address);
    // TAVIM.h: the indented lines of the example block.
    EXPECT_EQ(examplesIn("include/tavim/TAVIM.h", std::regex(R"(\n \*     (Serial://\S+))")), tested);
    // TAVIM.java: the code spans.
    const auto java =
        examplesIn("bridge/java/com/brovik/tavimlib/TAVIM.java", std::regex(R"(\{@code (Serial://[^}]+)\})"));
    // Without this check a pattern that matches nothing would let the loop below pass without
    // testing anything. The Java examples may be a subset in any order, unlike those of the
    // header, which must equal the whole table.
    EXPECT_FALSE(java.empty());
    for (const std::string& example : java)
        EXPECT_NE(std::find(tested.begin(), tested.end(), example), tested.end()) << example;
}
#endif

TEST(SerialAddress, LongerThanTheAddressFieldIsRefused) {
    std::string address = "PORT=COM1,X=";
    // The start of the address is 12 characters long, so 243 fillers make 255, which is accepted,
    // and 244 make 256, which is not. X is no key, so its value is ignored and only the length can
    // cause the refusal.
    EXPECT_TRUE(parseSerialAddress(address + std::string(255 - address.size(), 'Y')).has_value());
    EXPECT_FALSE(parseSerialAddress(address + std::string(256 - address.size(), 'Y')).has_value());
}

// A refused address is the serial opener's to explain only when it was meant
// for a serial port: the prefix, or a PORT piece as the parser reads pieces.
TEST(SerialAddress, ARefusalSaysWhetherTheAddressWasMeantForASerialPort) {
    struct Case {
        const char* address;
        bool serialForm;
        const char* reason;
    };
    // The third row shows that pieces are trimmed and names matched without regard to case, and
    // that the reason quotes the trimmed value. BAUDRATE alone, though a key, doesn't mark an
    // address as serial.
    const Case cases[] = {
        {"Serial://BAUDRATE=9600", true, "no PORT given"},
        {"SERIAL://", true, "no PORT given"},
        {"x, port = COM0 ", true, "PORT value \"COM0\" is not COM<number> (from 1) or a device path beginning with \"/\""},
        {"PORT=COM1,STOPBITS=3", true, "STOPBITS value \"3\" is not 1, 1.5 or 2"},
        {"PORT=COM1,BAUDRATE=99999999999", true, "BAUDRATE value \"99999999999\" is not a decimal number in the int range"},
        {"BAUDRATE=9600", false, "no PORT given"},
        {"MOCK://device", false, "no PORT given"},
        {"MOCK://PORT=COM1", false, "no PORT given"},  // the piece's name is "MOCK://PORT"
        {"PORT==COM1", false, "no PORT given"},        // not exactly NAME=VALUE: ignored
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        // Made anew for each case, so that nothing from an earlier refusal can satisfy the checks.
        SerialAddressRefusal refusal;
        EXPECT_FALSE(parseSerialAddress(c.address, &refusal).has_value());
        EXPECT_EQ(refusal.serialForm, c.serialForm);
        EXPECT_EQ(refusal.reason, c.reason);
    }
    SerialAddressRefusal tooLong;
    // 12 + 250 = 262 characters. The PORT piece still marks the address as serial, although its
    // length is the reason given.
    EXPECT_FALSE(parseSerialAddress("PORT=COM1,X=" + std::string(250, 'Y'), &tooLong).has_value());
    EXPECT_TRUE(tooLong.serialForm);
    EXPECT_EQ(tooLong.reason, "longer than 255 characters");
}

}  // namespace
}  // namespace tavim
