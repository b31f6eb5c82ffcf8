#include "transport/socket/socket_address.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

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
    ASSERT_EQ(target.has_value(), c.matches) << c.text;
    if (!c.matches) return;
    EXPECT_EQ(target->host, c.host);
    EXPECT_EQ(target->port, c.port);
}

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

TEST(SocketAddress, PortBeyondInt32Throws) {
    EXPECT_THROW(tavim::parseSocketAddress("IP://10.0.0.1:2147483648"), std::out_of_range);
    EXPECT_THROW(tavim::parseSocketAddress("IP://10.0.0.1:99999999999999999999"), std::out_of_range);
    EXPECT_FALSE(tavim::parseSocketAddress(nullptr).has_value());
}

}  // namespace
