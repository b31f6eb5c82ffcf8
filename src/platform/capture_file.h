#pragma once
// A private file for recorded traffic: created for the owner alone, and never
// put over a file that is not one of our own captures.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace tavim::platform {

class CaptureFile {
public:
    CaptureFile() = default;
    ~CaptureFile();
    CaptureFile(const CaptureFile&) = delete;
    CaptureFile& operator=(const CaptureFile&) = delete;
    void swap(CaptureFile& other) noexcept {
        std::swap(handle_, other.handle_);
        std::swap(length_, other.length_);
    }

    // Creates path with access for the owner alone (POSIX mode 0600), never
    // through a symbolic link. An existing file is taken (and emptied) only
    // when isOurs says yes to its first bytes (up to 4096 of them); any other
    // existing file is left as it is. False with the reason in *error.
    bool open(const std::string& path, bool (*isOurs)(const uint8_t* bytes, std::size_t count), std::string* error);
    // Writes all of bytes at the end. False with the system's reason in
    // *error, and in *written how many of them did land (the file's length
    // is then that much longer; cutTo takes back a part).
    bool write(const uint8_t* bytes, std::size_t count, std::string* error, std::size_t* written = nullptr);
    // Cuts the file to length bytes (no longer than it is).
    bool cutTo(uint64_t length);
    uint64_t length() const { return length_; }
    void close();
    bool isOpen() const;

private:
    intptr_t handle_ = -1;  // POSIX descriptor, or a Win32 HANDLE's value
    uint64_t length_ = 0;   // the file's length
};

// The value of an environment variable that a program running with raised
// rights (set-user-ID, set-group-ID) must not take from its caller: null
// there, and null when it is not set. Windows has no such programs: there it
// is the plain value.
const char* privilegedSafeEnvironment(const char* name);

}  // namespace tavim::platform
