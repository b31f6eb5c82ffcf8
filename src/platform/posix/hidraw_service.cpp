// hidraw nodes as HidDevice: poll on the node and on an eventfd, so that stop()
// ends a blocked read from any thread without killing the reading thread.
#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/debug_output.h"
#include "platform/posix/hid_report_descriptor.h"
#include "platform/posix/hidraw.h"

namespace tavim::platform {
namespace {

// Largest length the size field of a hidraw feature-report ioctl can carry.
constexpr std::size_t kLargestIoctlReport = (1u << _IOC_SIZEBITS) - 1;
// Largest report hidraw hands over (the kernel's HID_MAX_BUFFER_SIZE).
constexpr std::size_t kLargestInputReport = 16384;

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd& operator=(UniqueFd&&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

// Opens path read and write, as a connection uses it, and never as a
// controlling terminal. On failure, failure says what stopped it.
Fault faultOfOpen(int error) {
    switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ENOTDIR: return Fault::notFound;
    case EACCES:
    case EPERM: return Fault::access;
    case EBUSY: return Fault::busy;
    case EMFILE:
    case ENFILE:
    case ENOMEM: return Fault::memory;
    default: return Fault::failed;
    }
}

UniqueFd openHidNode(const std::string& path, HidNodeCheck isHidNode, Failure& failure) {
    if (path.empty()) {
        failure = {Fault::notFound, "empty path"};
        return UniqueFd();
    }
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) {
        const int error = errno;
        failure = {faultOfOpen(error), std::generic_category().message(error)};
        return UniqueFd();
    }
    // Anything opens as a file (/dev/null, a regular file); only a HID device
    // is one.
    if (!isHidNode(fd.get())) {
        failure = {Fault::wrongKind, "not a HID device"};
        return UniqueFd();
    }
    return fd;
}

std::optional<std::vector<uint8_t>> descriptorFromNode(int fd) {
    int size = 0;
    if (::ioctl(fd, HIDIOCGRDESCSIZE, &size) < 0 || size < 0 || size > HID_MAX_DESCRIPTOR_SIZE) return std::nullopt;
    hidraw_report_descriptor descriptor{};
    descriptor.size = static_cast<uint32_t>(size);
    if (::ioctl(fd, HIDIOCGRDESC, &descriptor) < 0) return std::nullopt;
    return std::vector<uint8_t>(descriptor.value, descriptor.value + size);
}

// What the sends of one device share with the threads that carry their
// feature reports: a helper may outlive the device (below).
struct FeatureSends {
    std::mutex mutex;
    std::condition_variable changed;  // a report is through, or the handle closed
    bool closed = false;
};

struct FeatureJob {
    std::vector<uint8_t> report;
    bool done = false;  // guarded by FeatureSends::mutex
    bool taken = false;
};

class HidrawDevice final : public HidDevice {
public:
    HidrawDevice(UniqueFd fd, UniqueFd wake, std::optional<HidrawNode> node)
        : fd_(std::make_shared<UniqueFd>(std::move(fd))), wake_(std::move(wake)), node_(std::move(node)) {
        std::optional<std::vector<uint8_t>> descriptor;
        if (node_ && node_->reportDescriptor) descriptor = node_->reportDescriptor;
        else descriptor = descriptorFromNode(fd_->get());
        if (descriptor) summary_ = summarizeReportDescriptor(descriptor->data(), descriptor->size());
    }

    std::optional<HidReportLengths> reportLengths() override {
        if (!summary_) return std::nullopt;
        return summary_->lengths;
    }

    std::optional<HidAttributes> attributes() override {
        if (closed_) return std::nullopt;
        if (node_) return node_->attributes;
        // A node that sysfs does not show under its own name (a renamed link):
        // the kernel still tells vendor and product.
        hidraw_devinfo info{};
        if (::ioctl(fd_->get(), HIDIOCGRAWINFO, &info) < 0) return std::nullopt;
        HidAttributes attributes;
        attributes.vendorId = static_cast<uint16_t>(info.vendor);
        attributes.productId = static_cast<uint16_t>(info.product);
        return attributes;
    }

    std::optional<std::string> string(HidString which) override {
        if (closed_ || !node_) return std::nullopt;
        switch (which) {
        case HidString::serialNumber: return node_->serialNumber;
        case HidString::product: return node_->product;
        case HidString::manufacturer: return node_->manufacturer;
        }
        return std::nullopt;
    }

    // hidraw gives no way to read a string descriptor by its index.
    std::optional<std::string> indexedString(int) override { return std::nullopt; }

    // The ioctl waits for the device's answer, and a device that gives none
    // holds it for the kernel's own time limit (5 s for USB control
    // transfers and for uhid). Nothing ends that wait from outside, so the
    // report goes out on a helper thread and the send waits for it or for
    // closeHandle(), whichever comes first. A helper left behind keeps the
    // node open until the kernel gives up, so the number is never reused
    // under it. (A thread per report costs far less than the USB control
    // transfer it carries.)
    bool sendFeatureReport(const uint8_t* report, std::size_t length) override {
        if (closed_ || report == nullptr || length == 0 || length > kLargestIoctlReport) return false;
        auto job = std::make_shared<FeatureJob>();
        job->report.assign(report, report + length);
        std::thread helper;
        try {
            helper = std::thread([fd = fd_, sends = sends_, job] {
                const bool taken =
                    ::ioctl(fd->get(), HIDIOCSFEATURE(job->report.size()), job->report.data()) >= 0;
                std::lock_guard lock(sends->mutex);
                job->taken = taken;
                job->done = true;
                sends->changed.notify_all();
            });
        } catch (...) {
            // No thread to spare: the report goes out on this one.
            return ::ioctl(fd_->get(), HIDIOCSFEATURE(length), report) >= 0;
        }
        std::unique_lock lock(sends_->mutex);
        sends_->changed.wait(lock, [&] { return job->done || sends_->closed; });
        const bool done = job->done;
        const bool taken = job->taken;
        lock.unlock();
        if (done) helper.join();
        else helper.detach();
        return done && taken;
    }

    HidReadResult readInputReport(uint8_t* buffer, std::size_t capacity, std::size_t& length) override {
        length = 0;
        for (;;) {
            if (stopped_) return HidReadResult::stopped;
            if (closed_) return HidReadResult::failed;
            pollfd fds[2] = {{fd_->get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return HidReadResult::failed;
            }
            if (fds[1].revents != 0) continue;  // stop() or closeHandle(): the flags say which
            // An unplugged device shows as hang-up or error on its node.
            if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return HidReadResult::failed;
            if ((fds[0].revents & POLLIN) == 0) continue;
            const HidReadResult result = takeWaitingReport(buffer, capacity, length);
            if (result != HidReadResult::empty) return result;
        }
    }

    // The node is open non-blocking, so a read takes a report the kernel
    // holds or says EAGAIN. A removed device still hands over the reports
    // it queued, then fails the read.
    HidReadResult takeWaitingReport(uint8_t* buffer, std::size_t capacity, std::size_t& length) override {
        length = 0;
        if (stopped_) return HidReadResult::stopped;
        if (closed_) return HidReadResult::failed;
        // hidraw hands over a numbered report with its ID in byte 0 and an
        // unnumbered one without; the second kind gets a 0 put in front. A
        // descriptor that could not be read is taken as numbered, which is
        // what the devices this library serves use.
        const bool numbered = !summary_ || summary_->numberedReports;
        const std::size_t room = numbered ? capacity : (capacity > 0 ? capacity - 1 : 0);
        // One read takes one whole report; hidraw discards what does not fit.
        // The kernel passes on a report longer than its descriptor declares
        // as it came, so read room for the longest, to say what gets cut.
        if (scratch_.size() < std::max(room + 1, kLargestInputReport)) {
            scratch_.resize(std::max(room + 1, kLargestInputReport));
        }
        for (;;) {
            const ssize_t n = ::read(fd_->get(), scratch_.data(), scratch_.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno == EAGAIN ? HidReadResult::empty : HidReadResult::failed;
            }
            if (n == 0) return HidReadResult::report;
            const std::size_t got = static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room;
            if (static_cast<std::size_t>(n) > room && debugOutputWanted()) {
                debugOutput(("hidraw: input report of " + std::to_string(n) + " bytes is longer than the " +
                             std::to_string(room) + " its device declares; the rest is dropped")
                                .c_str());
            }
            if (capacity == 0) return HidReadResult::report;
            std::memset(buffer, 0, capacity);
            if (numbered) std::memcpy(buffer, scratch_.data(), got);
            else std::memcpy(buffer + 1, scratch_.data(), got);
            length = capacity;
            return HidReadResult::report;
        }
    }

    void stop() override {
        stopped_ = true;
        wake();
    }

    // The node itself stays open until the object goes (and a feature
    // report's helper is done): another thread may be inside poll() or the
    // ioctl on it, and closing the number under it could let an unrelated
    // open reuse it. Marking it closed ends reads and sends alike, a send
    // in progress included.
    void closeHandle() override {
        {
            std::lock_guard lock(sends_->mutex);
            closed_ = true;
            sends_->closed = true;
        }
        sends_->changed.notify_all();
        wake();
    }

private:
    void wake() {
        const uint64_t one = 1;
        // The eventfd stays readable from here on; a full counter is just as readable.
        [[maybe_unused]] ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
    }

    std::shared_ptr<UniqueFd> fd_;  // shared with the helpers of feature reports
    UniqueFd wake_;
    std::shared_ptr<FeatureSends> sends_ = std::make_shared<FeatureSends>();
    std::optional<HidrawNode> node_;
    std::optional<ReportDescriptorSummary> summary_;
    std::vector<uint8_t> scratch_;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> closed_{false};
};

class HidrawService final : public HidService {
public:
    HidrawService(std::string sysfsRoot, std::string devRoot, HidNodeCheck isHidNode)
        : sysfs_(std::move(sysfsRoot), std::move(devRoot)), isHidNode_(isHidNode) {}

    // Listing reads sysfs only and opens nothing: which nodes are worth an
    // open is the caller's to say, and openFailure then tells which open.
    std::vector<HidInterface> listInterfaces() override {
        std::vector<HidInterface> interfaces;
        for (HidrawNode& node : sysfs_.listNodes()) {
            interfaces.push_back(
                HidInterface{node.path, node.attributes, node.serialNumber, node.manufacturer, node.product});
        }
        return interfaces;
    }

    std::unique_ptr<HidDevice> open(const std::string& path) override {
        Failure failure;
        UniqueFd fd = openHidNode(path, isHidNode_, failure);
        if (!fd.valid()) return nullptr;
        UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!wake.valid()) return nullptr;
        return std::make_unique<HidrawDevice>(std::move(fd), std::move(wake), describePath(path));
    }

    std::optional<Failure> openFailure(const std::string& path) override {
        Failure failure;
        if (openHidNode(path, isHidNode_, failure).valid()) return std::nullopt;
        return failure;
    }

private:
    // The sysfs entry of a node path: by its own name, else by the name of
    // what it links to (/dev/my-device -> hidraw3).
    std::optional<HidrawNode> describePath(const std::string& path) const {
        namespace fs = std::filesystem;
        if (auto node = sysfs_.describe(fs::path(path).filename().string())) return node;
        std::error_code error;
        const fs::path real = fs::canonical(path, error);
        if (!error) return sysfs_.describe(real.filename().string());
        return std::nullopt;
    }

    HidrawSysfs sysfs_;
    HidNodeCheck isHidNode_;
};

}  // namespace

bool answersHidrawInfo(int fd) {
    hidraw_devinfo info{};
    return ::ioctl(fd, HIDIOCGRAWINFO, &info) >= 0;
}

std::unique_ptr<HidService> makeHidrawService(std::string sysfsRoot, std::string devRoot, HidNodeCheck isHidNode) {
    return std::make_unique<HidrawService>(std::move(sysfsRoot), std::move(devRoot),
                                           isHidNode != nullptr ? isHidNode : answersHidrawInfo);
}

HidService& systemHidService() {
    static const std::unique_ptr<HidService> service = makeHidrawService("/sys", "/dev");
    return *service;
}

}  // namespace tavim::platform
