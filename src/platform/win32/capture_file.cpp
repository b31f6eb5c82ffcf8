/*
 * Writes a capture to disk through one Win32 handle, creating the file or taking over an earlier
 * capture that the caller's isOurs recognises. open leaves an empty file, write appends to it, and
 * cutTo drops bytes from its end. length_ follows the bytes written, and handle_ is -1 while
 * nothing is open.
 */
#include "platform/capture_file.h"

#include <windows.h>
#include <sddl.h>

#include <cstdlib>

#include "platform/win32/system_message.h"

namespace tavim::platform {
namespace {

HANDLE asHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

std::string reason(const std::string& path, const char* what) {
    return path + ": " + what + ": " + systemMessage(GetLastError());
}

}  // namespace

CaptureFile::~CaptureFile() { close(); }

bool CaptureFile::isOpen() const { return handle_ != -1; }

bool CaptureFile::open(const std::string& path, bool (*isOurs)(const uint8_t*, std::size_t), std::string* error) {
    // An object can be opened again; the earlier file is closed even when this open then fails.
    close();
    // The owner alone, as mode 0600 is on POSIX; protected from inherited entries.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
    if (ConvertStringSecurityDescriptorToSecurityDescriptorA("D:P(A;;FA;;;OW)", SDDL_REVISION_1, &descriptor,
                                                             nullptr)) {
        attributes.lpSecurityDescriptor = descriptor;
    }
    // CREATE_NEW fails on an existing name, so nothing is overwritten before the checks below.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE | GENERIC_READ, FILE_SHARE_READ, &attributes, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    // Kept at once, since LocalFree may replace the last error that the branches below depend on.
    const DWORD created = GetLastError();
    if (descriptor != nullptr) LocalFree(descriptor);
    if (h == INVALID_HANDLE_VALUE && (created == ERROR_FILE_EXISTS || created == ERROR_ALREADY_EXISTS)) {
        // The reparse flag opens a link itself, not its target, so the attribute check below can
        // refuse it.
        h = CreateFileA(path.c_str(), GENERIC_WRITE | GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            if (error != nullptr) *error = reason(path, "cannot open the existing file");
            return false;
        }
        BY_HANDLE_FILE_INFORMATION info{};
        uint8_t start[4096];
        DWORD got = 0;
        const bool plain = GetFileInformationByHandle(h, &info) &&
                           (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
                           ReadFile(h, start, sizeof start, &got, nullptr);
        // isOurs sees at most the first 4096 bytes, and got is 0 for an empty file. Without isOurs
        // every existing file is refused.
        if (!plain || isOurs == nullptr || !isOurs(start, got)) {
            CloseHandle(h);
            if (error != nullptr) *error = path + ": exists and is not a capture of this library; it is left alone";
            return false;
        }
        // The read moved the file position, and SetEndOfFile cuts at the position, so it goes back
        // to 0 first.
        LARGE_INTEGER zero{};
        if (!SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) {
            if (error != nullptr) *error = reason(path, "cannot empty the earlier capture");
            CloseHandle(h);
            return false;
        }
    } else if (h == INVALID_HANDLE_VALUE) {
        SetLastError(created);
        if (error != nullptr) *error = reason(path, "cannot create the file");
        return false;
    }
    handle_ = reinterpret_cast<intptr_t>(h);
    length_ = 0;
    return true;
}

bool CaptureFile::write(const uint8_t* bytes, std::size_t count, std::string* error, std::size_t* written) {
    if (handle_ == -1) return false;
    HANDLE h = asHandle(handle_);
    std::size_t done = 0;
    bool ok = true;
    while (done < count) {
        const std::size_t left = count - done;
        // WriteFile takes a 32-bit count, so large blocks go out in steps of 1 GiB: 2.5 GiB takes
        // 1, 1 and 0.5.
        const DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
        DWORD wrote = 0;
        const bool wroteSome = WriteFile(h, bytes + done, chunk, &wrote, nullptr) && wrote > 0;
        done += wrote;
        if (!wroteSome) {
            if (error != nullptr) *error = "write failed: " + systemMessage(GetLastError());
            ok = false;
            break;
        }
    }
    // Bytes of a failed write count too, so cutTo can remove a partial record.
    length_ += done;
    if (written != nullptr) *written = done;
    return ok;
}

bool CaptureFile::cutTo(uint64_t length) {
    // Only shortens: a length beyond length_ is refused.
    if (handle_ == -1 || length > length_) return false;
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(length);
    HANDLE h = asHandle(handle_);
    // The position stays at the cut, so after cutTo(60) on 100 bytes the next write lands at 60.
    if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) return false;
    length_ = length;
    return true;
}

void CaptureFile::close() {
    if (handle_ != -1) CloseHandle(asHandle(handle_));
    handle_ = -1;
}

// Windows has no set-user-ID programs; the plain value.
const char* privilegedSafeEnvironment(const char* name) { return std::getenv(name); }

}  // namespace tavim::platform
