// The private-profile rules of the INI reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "platform/profile_file.h"

namespace tavim::platform {
namespace {

// Gives each test a path of its own in the temporary directory. The file comes into being only
// when read() writes it.
class ProfileFileTest : public ::testing::Test {
protected:
    // The random number in the name keeps test programs that run at the same time from overwriting
    // each other's file.
    ProfileFileTest() {
        std::random_device random;
        path_ = (std::filesystem::temp_directory_path() / ("tavim-ini-" + std::to_string(random()))).string();
    }
    // std::filesystem::remove just returns false when there is no such file, as in the test that
    // never calls read().
    ~ProfileFileTest() override { std::filesystem::remove(path_); }
    std::string read(const std::string& text, const char* section = "MODULE", const char* key = "CONNECTION",
                     std::size_t room = 260) {
        // The stream is a temporary, so the file is flushed and closed before the next line reads
        // it. Opening it replaces the text of the case before, and binary mode keeps "\r\n" and
        // "\n" as the case wrote them.
        std::ofstream(path_, std::ios::binary) << text;
        return readProfileString(path_, section, key, "fallback", room);
    }
    std::string path_;
};

TEST_F(ProfileFileTest, NamesMatchWithoutCaseAndBlanksAndQuotesAreDropped) {
    const struct {
        const char* text;
        const char* value;
    } cases[] = {
        {"[MODULE]\nCONNECTION=a.so;b.so\n", "a.so;b.so"},
        {"[module]\nconnection=a.so\n", "a.so"},
        {"  [ Module ]  \r\n  Connection  =   a.so ; b.so  \r\n", "a.so ; b.so"},
        {"[MODULE]\nCONNECTION=\"a.so\"\n", "a.so"},
        {"[MODULE]\nCONNECTION='a.so'\n", "a.so"},
        {"[MODULE]\nCONNECTION=\"a.so'\n", "\"a.so'"},  // quotes that do not match stay
        {"[MODULE]\nCONNECTION=\n", ""},
        {"\xEF\xBB\xBF[MODULE]\nCONNECTION=bom.so\n", "bom.so"},
        {"[OTHER]\nCONNECTION=x.so\n[MODULE]\nKEY=1\nCONNECTION=y.so\n", "y.so"},
        {"[OTHER]\nCONNECTION=x.so\n", "fallback"},
        {"[MODULE]\nCONNECTIONS=x.so\nno equals sign\n", "fallback"},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.text), c.value) << c.text;
}

TEST_F(ProfileFileTest, AMissingFileGivesTheFallback) {
    EXPECT_EQ(readProfileString(path_ + ".absent", "MODULE", "CONNECTION", "fallback", 260), "fallback");
}

// The room counts a terminating null, as in the Windows profile functions: 260 leaves 259
// characters, and 3 leaves "ab" of "abc".
TEST_F(ProfileFileTest, TheValueIsCutToTheRoomLessOne) {
    const std::string value(400, 'x');
    EXPECT_EQ(read("[MODULE]\nCONNECTION=" + value + "\n"), std::string(259, 'x'));
    EXPECT_EQ(read("[MODULE]\nCONNECTION=abc\n", "MODULE", "CONNECTION", 3), "ab");
}

}  // namespace
}  // namespace tavim::platform
