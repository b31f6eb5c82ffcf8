/*
 * Drives the kernel's USB gadget tree through plain file operations: folders create the objects,
 * writes to their files set values, and a symlink puts the function into the configuration. make
 * must succeed before bind, which hands the finished gadget to a UDC. The destructor undoes it all
 * in reverse, but only if make created the gadget's folder.
 */
#include "configfs_gadget.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace tavim::kernel {
namespace fs = std::filesystem;
namespace {

std::string hex4(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", value);
    return text;
}

}  // namespace

bool writeSysFile(const std::string& path, const std::string& text) {
    // Without O_CREAT a missing attribute is a failure, not a new file. Callers build their error
    // text from the errno left here.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

std::string readFirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string text;
    // getline drops the newline that sysfs values end with, so "0\n" comes back as "0" and can be
    // compared or put into a path.
    std::getline(in, text);
    return text;
}

ConfigfsGadget::ConfigfsGadget(std::string name, std::string function)
    : name_(std::move(name)), function_(std::move(function)), dir_("/sys/kernel/config/usb_gadget/" + name_) {}

bool ConfigfsGadget::make(const GadgetIds& ids, const std::function<bool(const std::string&)>& attributes,
                          std::string* error) {
    std::error_code failure;
    if (!fs::create_directory(dir_, failure)) {
        if (error) *error = "cannot make " + dir_ + ": " + failure.message();
        return false;
    }
    // Set as soon as the folder exists, so a later failure is still cleaned up. A folder that was
    // already there leaves it false, and the destructor does not touch that gadget.
    made_ = true;
    const std::string function = functionDir();
    const std::string config = dir_ + "/configs/c.1";
    // The kernel fills each new configfs folder with its attribute files, so the folders must come
    // before the writes below.
    fs::create_directories(dir_ + "/strings/0x409", failure);
    fs::create_directories(function, failure);
    fs::create_directories(config + "/strings/0x409", failure);
    bool ok = writeSysFile(dir_ + "/idVendor", hex4(ids.vendor)) && writeSysFile(dir_ + "/idProduct", hex4(ids.product)) &&
              (!ids.bcdDevice || writeSysFile(dir_ + "/bcdDevice", hex4(*ids.bcdDevice))) &&
              writeSysFile(dir_ + "/bcdUSB", "0x0200") && writeSysFile(dir_ + "/strings/0x409/serialnumber", ids.serial) &&
              writeSysFile(dir_ + "/strings/0x409/manufacturer", ids.manufacturer) &&
              writeSysFile(dir_ + "/strings/0x409/product", ids.productName) &&
              writeSysFile(config + "/strings/0x409/configuration", ids.configuration) &&
              writeSysFile(config + "/MaxPower", "100") && attributes(function);
    if (ok) {
        fs::create_directory_symlink(function, config + "/" + function_, failure);
        ok = !failure;
    }
    if (!ok && error) *error = "cannot set up gadget " + name_ + ": " + std::strerror(errno);
    return ok;
}

bool ConfigfsGadget::bind(const std::string& udc, std::string* error) {
    if (writeSysFile(dir_ + "/UDC", udc)) return true;
    if (error) *error = "cannot bind " + name_ + " to " + udc + ": " + std::strerror(errno);
    return false;
}

// A lone newline is an empty UDC name, which detaches the gadget.
bool ConfigfsGadget::unbind() { return writeSysFile(dir_ + "/UDC", "\n"); }

ConfigfsGadget::~ConfigfsGadget() {
    if (!made_) return;
    unbind();
    // configfs refuses to remove objects still in use, so the link goes before the configuration
    // and function, and children before parents. Attribute files vanish with their folders, so
    // rmdir is enough.
    const std::string config = dir_ + "/configs/c.1";
    ::unlink((config + "/" + function_).c_str());
    ::rmdir((config + "/strings/0x409").c_str());
    ::rmdir(config.c_str());
    ::rmdir(functionDir().c_str());
    ::rmdir((dir_ + "/strings/0x409").c_str());
    ::rmdir(dir_.c_str());
}

}  // namespace tavim::kernel
