package com.brovik.tavimlib;

/**
 * One attached device, as {@link TavimDevice#list} finds it. Texts are ""
 * when the platform cannot tell, the numbers 0. {@link #address()} opens the
 * device with {@link TavimDevice#open}.
 */
public final class TavimDeviceInfo {
    private final int type;
    private final String address;
    private final String path;
    private final String serialNumber;
    private final String manufacturer;
    private final String product;
    private final int vendorId;
    private final int productId;

    TavimDeviceInfo(int type, String address, String path, String serialNumber, String manufacturer,
                    String product, int vendorId, int productId) {
        this.type = type;
        this.address = address;
        this.path = path;
        this.serialNumber = serialNumber;
        this.manufacturer = manufacturer;
        this.product = product;
        this.vendorId = vendorId;
        this.productId = productId;
    }

    /**
     * The kind of device.
     *
     * @return TAVIM.CONNECTION_USB or TAVIM.CONNECTION_SERIAL
     */
    public int type() { return type; }

    /**
     * The address that opens the device.
     *
     * @return "USB:///dev/hidraw3", "Serial://PORT=/dev/ttyUSB0", ...
     */
    public String address() { return address; }

    /**
     * The system's device path.
     *
     * @return the path, "" when the platform cannot tell
     */
    public String path() { return path; }

    /**
     * The serial number.
     *
     * @return USB: the HID serial number; serial: the USB adapter's, where the port sits on one
     */
    public String serialNumber() { return serialNumber; }

    /**
     * The manufacturer string.
     *
     * @return USB: the device's; serial: the USB adapter's, where the port sits on one
     */
    public String manufacturer() { return manufacturer; }

    /**
     * The product string.
     *
     * @return USB: the device's; serial: the USB adapter's, where the port sits on one
     */
    public String product() { return product; }

    /**
     * The vendor ID.
     *
     * @return 0-65535: USB: the device's; serial: the USB adapter's, where the port sits on one
     */
    public int vendorId() { return vendorId; }

    /**
     * The product ID.
     *
     * @return 0-65535, as vendorId
     */
    public int productId() { return productId; }

    @Override
    public String toString() {
        return String.format("%s (%s, %04x:%04x, serial \"%s\", %s %s)", address, path, vendorId, productId,
                             serialNumber, manufacturer, product);
    }
}
