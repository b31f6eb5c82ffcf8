#pragma once
// One supported device of either kind behind one face, for the tests that
// pull and replug: a uhid device (pulled with UHID_DESTROY, replugged as a
// new device with the same serial) or a USB gadget (pulled by unbinding its
// UDC, replugged by binding it again).

#include <memory>
#include <string>

#include "kernel_support.h"
#include "uhid_device.h"
#include "usb_gadget.h"

namespace tavim::kernel {

enum class DeviceKind { uhid, gadget };

inline const char* kindName(DeviceKind kind) { return kind == DeviceKind::uhid ? "uhid" : "gadget"; }

class PluggableDevice {
public:
    explicit PluggableDevice(DeviceKind kind) : kind_(kind), serial_(uniqueSerial("P")) { plug(); }

    bool ok() const { return uhid_ ? uhid_->ok() : gadget_ && gadget_->ok(); }
    std::string error() const { return uhid_ ? uhid_->error() : gadget_ ? gadget_->error() : "not plugged"; }
    std::string node() const { return uhid_ ? uhid_->node() : gadget_ ? gadget_->node() : ""; }
    const std::string& serial() const { return serial_; }
    UhidDevice* uhid() { return uhid_.get(); }

    bool sendInput(const Bytes& report) { return uhid_ ? uhid_->sendInput(report) : gadget_->sendInput(report); }

    void pull() {
        if (uhid_) uhid_->destroy();
        else gadget_->unplug();
    }

    bool plug() {
        if (kind_ == DeviceKind::uhid) {
            uhid_.reset();
            uhid_ = std::make_unique<UhidDevice>(UhidProfile{.uniq = serial_});
            return uhid_->ok();
        }
        if (!gadget_) {
            gadget_ = std::make_unique<UsbGadget>("tavim-plug", GadgetProfile{.serial = serial_});
            return gadget_->ok();
        }
        return gadget_->plug();
    }

private:
    DeviceKind kind_;
    std::string serial_;
    std::unique_ptr<UhidDevice> uhid_;
    std::unique_ptr<UsbGadget> gadget_;
};

}  // namespace tavim::kernel
