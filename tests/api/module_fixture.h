#pragma once
// ModuleDirectory: a temporary current directory for tests of connection
// modules, with a BVTARNIS.INI written on request. The previous current
// directory comes back when it goes. Module paths and a handle on a loaded
// module's control functions come with it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "modules/mock_control.h"
#include "support/loaded_library.h"

namespace tavim::test {

#if defined(_WIN32)
// The modules lie in a folder beside the test program.
inline std::string modulePath(const std::string& name) {
    return programDirectory() + "\\" TAVIM_TEST_MODULE_DIR "\\" + name;
}
#else
inline std::string modulePath(const std::string& name) { return std::string(TAVIM_TEST_MODULE_DIR) + "/" + name; }
#endif

// True while the library at path is loaded in this process.
inline bool isLoaded(const std::string& path) { return isLibraryLoaded(path); }

class ModuleDirectory {
public:
    ModuleDirectory() : previous_(std::filesystem::current_path()) {
        std::random_device random;
        path_ = std::filesystem::temp_directory_path() / ("tavim-modules-" + std::to_string(random()));
        std::filesystem::create_directories(path_);
        std::filesystem::current_path(path_);
    }
    ~ModuleDirectory() {
        std::error_code ignored;
        std::filesystem::current_path(previous_, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    ModuleDirectory(const ModuleDirectory&) = delete;
    ModuleDirectory& operator=(const ModuleDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }

    void writeIni(const std::string& text) const { std::ofstream(path_ / "BVTARNIS.INI") << text; }
    void writeConnections(const std::string& value) const { writeIni("[MODULE]\nCONNECTION=" + value + "\n"); }

    // Copies a built module to relative (which may name a subdirectory) and
    // returns the copy's absolute path. A copy is a library of its own.
    std::string copyModule(const std::string& name, const std::string& relative) const {
        const std::filesystem::path target = path_ / relative;
        std::filesystem::create_directories(target.parent_path());
        std::filesystem::copy_file(modulePath(name), target, std::filesystem::copy_options::overwrite_existing);
        return target.string();
    }

private:
    std::filesystem::path previous_;
    std::filesystem::path path_;
};

// The control functions of a mock module at path; loading it here keeps it
// loaded while this object lives.
class MockModule {
public:
    explicit MockModule(const std::string& path = modulePath(moduleFile("mock_module")))
        : handle_(openLibrary(path)) {
        if (handle_ == nullptr) {
            ADD_FAILURE() << "cannot load " << path << ": " << lastLibraryError();
            return;
        }
        reset = symbol<MockResetFunction>("MockReset");
        getStats = symbol<MockStatsFunction>("MockGetStats");
        push = symbol<MockPushFunction>("MockPush");
        loseLink = symbol<MockLoseFunction>("MockLoseLink");
        setSendResult = symbol<MockSetSendResultFunction>("MockSetSendResult");
        setLoseInSend = symbol<MockSetLoseInSendFunction>("MockSetLoseInSend");
        setDeclineAll = symbol<MockSetDeclineAllFunction>("MockSetDeclineAll");
        lastSentInto = symbol<MockLastSentFunction>("MockLastSent");
        lastAddressInto = symbol<MockLastAddressFunction>("MockLastAddress");
        setGreeting = symbol<MockSetGreetingFunction>("MockSetGreeting");
        reset();
    }
    ~MockModule() {
        if (handle_ != nullptr) closeLibrary(handle_);
    }
    MockModule(const MockModule&) = delete;
    MockModule& operator=(const MockModule&) = delete;

    MockStats stats() const {
        MockStats s{};
        getStats(&s);
        return s;
    }
    std::vector<uint8_t> lastSent() const {
        std::vector<uint8_t> bytes(20000);
        bytes.resize(static_cast<std::size_t>(lastSentInto(bytes.data(), static_cast<int>(bytes.size()))));
        return bytes;
    }
    std::string lastAddress() const {
        char text[512];
        lastAddressInto(text, sizeof(text));
        return text;
    }
    bool pushBytes(const std::vector<uint8_t>& bytes) const {
        return push(bytes.data(), static_cast<int>(bytes.size()));
    }

    MockResetFunction reset = nullptr;
    MockStatsFunction getStats = nullptr;
    MockPushFunction push = nullptr;
    MockLoseFunction loseLink = nullptr;
    MockSetSendResultFunction setSendResult = nullptr;
    MockSetLoseInSendFunction setLoseInSend = nullptr;
    MockSetDeclineAllFunction setDeclineAll = nullptr;
    MockLastSentFunction lastSentInto = nullptr;
    MockLastAddressFunction lastAddressInto = nullptr;
    MockSetGreetingFunction setGreeting = nullptr;

private:
    template <class F>
    F symbol(const char* name) {
        void* p = librarySymbol(handle_, name);
        if (p == nullptr) ADD_FAILURE() << "missing " << name;
        return reinterpret_cast<F>(p);
    }
    void* handle_;
};

}  // namespace tavim::test
