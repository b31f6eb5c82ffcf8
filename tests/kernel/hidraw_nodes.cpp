/*
 * Finds device nodes by polling, since a node appears and disappears some time after the device
 * does. waitForHidrawNode turns the ids into the kernel's HID_ID text and repeats a scan of sysfs
 * until a device matches or time runs out; waitForPathGone polls the opposite way for a path to
 * vanish.
 */
#include "hidraw_nodes.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tavim::kernel {
namespace fs = std::filesystem;
namespace {

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::optional<std::string> findNode(const std::string& id, const std::string& uniq) {
    std::error_code error;
    for (fs::directory_iterator it("/sys/class/hidraw", error), end; !error && it != end; it.increment(error)) {
        const std::string uevent = readFile(it->path() / "device" / "uevent");
        // The closing newline makes the whole value match: a uniq of "AB1" does not find a device
        // with "AB12". An unreadable uevent reads as empty and is skipped.
        if (uevent.find("HID_ID=" + id + "\n") == std::string::npos) continue;
        if (uevent.find("HID_UNIQ=" + uniq + "\n") == std::string::npos) continue;
        const std::string node = "/dev/" + it->path().filename().string();
        // The sysfs entry can come before the node in /dev; until both exist the caller scans
        // again.
        if (fs::exists(node, error)) return node;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> waitForHidrawNode(uint16_t vendor, uint16_t product, const std::string& uniq,
                                             std::chrono::milliseconds timeout) {
    char id[32];
    // 0003 is the USB bus; vendor F2A7 and product 004D give "0003:0000F2A7:0000004D".
    std::snprintf(id, sizeof id, "0003:0000%04X:0000%04X", vendor, product);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto node = findNode(id, uniq)) return node;
        // Checked after the scan, so even a zero timeout looks once.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool waitForPathGone(const std::string& path, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::error_code error;
    while (fs::exists(path, error)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace tavim::kernel
