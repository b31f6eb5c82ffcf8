// The two descriptive operations of USBConnection: identifiers and strings of
// the open device.
#include "transport/usb/device_text.h"
#include "transport/usb/usb_connection.h"
#include "transport/usb/usb_reader.h"

namespace tavim {
namespace {

// String descriptors the devices use for two further texts.
constexpr int kString4 = 4;
constexpr int kString6 = 6;

// N is deduced from the array, so the copy gets the field's real size and a plain pointer does not
// compile. Without a text the field is left as it was, not emptied.
template <std::size_t N>
void storeIfRead(char (&field)[N], const std::optional<std::string>& text) {
    if (text) usb::copyDeviceText(field, N, *text);
}

}  // namespace

// The status is OK even when nothing was filled in: with a null info, before an open, or when the
// attributes cannot be read, info is left untouched.
int USBConnection::getDeviceInfo(DeviceInfo* info) {
    if (info == nullptr || !link_) return TAVIM_STATUS_OK;
    platform::HidDevice& device = *link_->device;
    const std::optional<platform::HidAttributes> attributes = device.attributes();
    if (!attributes) return TAVIM_STATUS_OK;
    info->versionNumber = attributes->version;
    info->productIdNumber = attributes->productId;
    info->vendorIdNumber = attributes->vendorId;
    info->productText = productText_;
    info->addressText = address;
    info->serialText = serialText_;
    info->string4Text = string4Text_;
    // A string the device does not give leaves the member with the text of an earlier call, or
    // empty as it was initialized.
    storeIfRead(serialText_, device.string(platform::HidString::serialNumber));
    storeIfRead(productText_, device.string(platform::HidString::product));
    storeIfRead(string4Text_, device.indexedString(kString4));
    return TAVIM_STATUS_OK;
}

int USBConnection::getDeviceDetails(DeviceDetails* details) {
    // Checked before the first write, because a shorter record would be written past its end. The
    // caller sets recordSize beforehand; a larger value passes, and only the fields named below
    // are written.
    if (details == nullptr || details->recordSize < sizeof(DeviceDetails)) return TAVIM_STATUS_RECORD_TOO_SMALL;
    if (!link_) return TAVIM_STATUS_FAILED;
    platform::HidDevice& device = *link_->device;
    // Read before any field is stored, so a device that does not answer leaves the caller's record
    // unchanged.
    const std::optional<platform::HidAttributes> attributes = device.attributes();
    if (!attributes) return TAVIM_STATUS_FAILED;
    details->productIdNumber = attributes->productId;
    storeIfRead(details->productText, device.string(platform::HidString::product));
    storeIfRead(details->string6Text, device.indexedString(kString6));
    storeIfRead(details->string4Text, device.indexedString(kString4));
    storeIfRead(details->serialText, device.string(platform::HidString::serialNumber));
    storeIfRead(details->manufacturerText, device.string(platform::HidString::manufacturer));
    return TAVIM_STATUS_OK;
}

}  // namespace tavim
