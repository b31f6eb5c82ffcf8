/*
 * Keeps one capture file behind a POSIX descriptor and tracks its length itself. open creates the
 * file or takes over an earlier capture. write appends at the tracked length, and cutTo moves that
 * length back, for instance after a partial write.
 */
#include "platform/capture_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tavim::platform {
namespace {

std::string reason(const std::string& path, const char* what) {
    return path + ": " + what + ": " + std::strerror(errno);
}

}  // namespace

CaptureFile::~CaptureFile() { close(); }

bool CaptureFile::isOpen() const { return handle_ >= 0; }

bool CaptureFile::open(const std::string& path, bool (*isOurs)(const uint8_t*, std::size_t), std::string* error) {
    close();
    // O_EXCL makes the check and the creation one step, so EEXIST means that something already has
    // this name.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        // Ours from an earlier run may be taken again; O_NOFOLLOW refuses a
        // link, and only a regular file whose start we wrote is emptied.
        fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            if (error != nullptr) *error = reason(path, "cannot open the existing file");
            return false;
        }
        struct stat st {};
        uint8_t start[4096];
        ssize_t got = -1;
        // These checks go through the descriptor, so they concern the very file that was opened,
        // even if the path changes meanwhile.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) got = ::pread(fd, start, sizeof start, 0);
        if (got < 0 || isOurs == nullptr || !isOurs(start, static_cast<std::size_t>(got))) {
            ::close(fd);
            if (error != nullptr) *error = path + ": exists and is not a capture of this library; it is left alone";
            return false;
        }
        // The mode passed at creation does not touch an existing file, so it is set here.
        if (::ftruncate(fd, 0) != 0 || ::fchmod(fd, 0600) != 0) {
            if (error != nullptr) *error = reason(path, "cannot empty the earlier capture");
            ::close(fd);
            return false;
        }
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    } else if (fd < 0) {
        if (error != nullptr) *error = reason(path, "cannot create the file");
        return false;
    }
    handle_ = fd;
    length_ = 0;
    return true;
}

bool CaptureFile::write(const uint8_t* bytes, std::size_t count, std::string* error, std::size_t* written) {
    if (handle_ < 0) return false;
    const int fd = static_cast<int>(handle_);
    std::size_t done = 0;
    bool ok = true;
    while (done < count) {
        // An explicit offset needs no seek after cutTo. With length_ at 100 and 20 of 50 bytes
        // written before an error, length_ becomes 120 and cutTo(100) takes the part back.
        const ssize_t n = ::pwrite(fd, bytes + done, count - done, static_cast<off_t>(length_ + done));
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 sets no errno, so one is supplied for the message.
        if (n == 0) errno = ENOSPC;
        if (error != nullptr) *error = std::string("write failed: ") + std::strerror(errno);
        ok = false;
        break;
    }
    length_ += done;
    if (written != nullptr) *written = done;
    return ok;
}

bool CaptureFile::cutTo(uint64_t length) {
    // ftruncate would lengthen the file with zeros if length were greater.
    if (handle_ < 0 || length > length_) return false;
    if (::ftruncate(static_cast<int>(handle_), static_cast<off_t>(length)) != 0) return false;
    length_ = length;
    return true;
}

void CaptureFile::close() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    // Makes a second close, such as the destructor's, do nothing.
    handle_ = -1;
}

const char* privilegedSafeEnvironment(const char* name) { return ::secure_getenv(name); }

}  // namespace tavim::platform
