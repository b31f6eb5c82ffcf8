/*
 * Checks how a socket address text is split into host and port, in a strict reading and in a wider
 * one that the third argument turns on. Two tables of cases drive two parameterised tests, each
 * row becoming a separate test with its own parse call. Accepted rows are compared field by field,
 * while refused rows must give an empty result and, in the wide reading, a fitting reason as well.
 * Plain tests at the end cover the default arguments, null input and ports too large for an int.
 */
#include "transport/socket/socket_address.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

// One row for the strict reading. The host and port count only when matches is true; refused rows
// just fill them in.
struct AddressCase {
    const char* text;
    bool matches;
    const char* host;
    int port;
};

class SocketAddressCases : public ::testing::TestWithParam<AddressCase> {};

TEST_P(SocketAddressCases, ReadsTheForm) {
    const AddressCase& c = GetParam();
    const auto target = tavim::parseSocketAddress(c.text);
    // This has to be an ASSERT: it leaves the test on a mismatch, so the lines below never
    // dereference an empty result.
    ASSERT_EQ(target.has_value(), c.matches) << c.text;
    if (!c.matches) return;
    EXPECT_EQ(target->host, c.host);
    EXPECT_EQ(target->port, c.port);
}

// Without a port the result is 5000. A slash or semicolon ends the address, so the :99 after the
// semicolon is ignored and the port stays 5000. Octets are limited by digit count, not value: 999
// passes, 1234 does not. Port 65616 must come back whole; cut to 16 bits it would be 80.
INSTANTIATE_TEST_SUITE_P(
    Forms, SocketAddressCases,
    ::testing::Values(AddressCase{"IP://192.168.1.10", true, "192.168.1.10", 5000},
                      AddressCase{"ip://192.168.1.10:80", true, "192.168.1.10", 80},
                      AddressCase{"iP://10.0.0.1:80/anything", true, "10.0.0.1", 80},
                      AddressCase{"IP://10.0.0.1;anything:99", true, "10.0.0.1", 5000},
                      AddressCase{"IP://10.0.0.1/", true, "10.0.0.1", 5000},
                      AddressCase{"IP://010.0.0.1", true, "010.0.0.1", 5000},  // read as octal when connecting
                      AddressCase{"IP://999.0.0.1", true, "999.0.0.1", 5000},  // no address: the connect fails
                      AddressCase{"IP://10.0.0.1:65616", true, "10.0.0.1", 65616},
                      AddressCase{"IP://10.0.0.1:0000080", true, "10.0.0.1", 80},
                      AddressCase{"IP://10.0.0.1:2147483647", true, "10.0.0.1", 2147483647},
                      AddressCase{"IP://10.0.0.1:", false, "", 0},
                      AddressCase{"IP://10.0.0", false, "", 0},
                      AddressCase{"IP://1234.0.0.1", false, "", 0},
                      AddressCase{"IP://10.0.0.1:80x", false, "", 0},
                      AddressCase{"IP://10.0.0.1 ", false, "", 0},
                      AddressCase{" IP://10.0.0.1", false, "", 0},
                      AddressCase{"IP:/10.0.0.1", false, "", 0},
                      AddressCase{"10.0.0.1:80", false, "", 0},
                      AddressCase{"IP://10.0.0.1/a\nb", false, "", 0},
                      AddressCase{"USB://", false, "", 0},
                      AddressCase{"", false, "", 0}));

// The wide reading of handles: names and bracketed IPv6 besides dotted IPv4,
// as strict as the strict reading otherwise.
struct WideCase {
    const char* text;
    const char* host;  // nullptr: refused
    int port;
    const char* refusal;  // part of the refusal's text
};

// GoogleTest finds this overload through the namespace of WideCase, so it must stay beside the
// struct. Without it, failures would show the row as raw bytes.
void PrintTo(const WideCase& c, std::ostream* os) { *os << c.text; }

class WideAddressCases : public ::testing::TestWithParam<WideCase> {};

TEST_P(WideAddressCases, ReadsNamesAndIpv6) {
    const WideCase& c = GetParam();
    std::string why;
    const auto target = tavim::parseSocketAddress(c.text, &why, true);
    if (c.host == nullptr) {
        // The streamed message is evaluated only when the check fails, that is when target holds a
        // value, so reading the host here is sound.
        EXPECT_FALSE(target.has_value()) << c.text << " read as " << target->host;
        EXPECT_NE(why.find(c.refusal), std::string::npos) << c.text << ": " << why;
        return;
    }
    ASSERT_TRUE(target.has_value()) << c.text << ": " << why;
    EXPECT_EQ(target->host, c.host);
    EXPECT_EQ(target->port, c.port);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, WideAddressCases,
    ::testing::Values(WideCase{"IP://localhost:5001", "localhost", 5001, ""},
                      WideCase{"ip://Device.lan", "Device.lan", 5000, ""},
                      WideCase{"IP://device-7.site.example.:80", "device-7.site.example.", 80, ""},
                      WideCase{"IP://10.0.0.5:26", "10.0.0.5", 26, ""},
                      WideCase{"IP://[::1]:5000", "::1", 5000, ""},
                      WideCase{"IP://[fe80::1%eth0]:5000", "fe80::1%eth0", 5000, ""},
                      WideCase{"IP://[::ffff:10.0.0.1]", "::ffff:10.0.0.1", 5000, ""},
                      WideCase{"IP://[::1]:0", nullptr, 0, "1 to 65535"},
                      WideCase{"IP://localhost:65536", nullptr, 0, "1 to 65535"},
                      WideCase{"IP://localhost:80/x", nullptr, 0, "not read"},
                      WideCase{"IP://010.0.0.1", nullptr, 0, "leading zeros"},
                      WideCase{"IP://10.1", nullptr, 0, "neither"},          // the resolver would take a number
                      WideCase{"IP://0x7f.1", nullptr, 0, "neither"},
                      WideCase{"IP://host name", nullptr, 0, "neither"},
                      WideCase{"IP://[localhost]", nullptr, 0, "IPv6"},
                      WideCase{"IP://[::1", nullptr, 0, "not of the form"},
                      WideCase{"IP://::1:5000", nullptr, 0, "not of the form"},
                      WideCase{"IP://:5000", nullptr, 0, "not of the form"}));

// Without the wide reading a name is no TCP/IP address (the flat interface).
TEST(SocketAddress, NamesNeedTheWideReading) {
    std::string why;
    // Asking for a reason does not by itself turn on the wide reading.
    EXPECT_FALSE(tavim::parseSocketAddress("IP://localhost:5000", &why).has_value());
    EXPECT_FALSE(tavim::parseSocketAddress("IP://localhost:5000").has_value());
    EXPECT_FALSE(tavim::parseSocketAddress("IP://[::1]:5000").has_value());
}

// 2147483648 is one above the largest port in the strict table, and the twenty-digit number
// overflows 64 bits too. Both throw instead of returning empty, so callers of the strict reading
// have two kinds of failure to handle. A null text is an ordinary refusal.
TEST(SocketAddress, PortBeyondInt32Throws) {
    EXPECT_THROW(tavim::parseSocketAddress("IP://10.0.0.1:2147483648"), std::out_of_range);
    EXPECT_THROW(tavim::parseSocketAddress("IP://10.0.0.1:99999999999999999999"), std::out_of_range);
    EXPECT_FALSE(tavim::parseSocketAddress(nullptr).has_value());
}

}  // namespace
