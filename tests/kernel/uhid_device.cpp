/*
 * Simulates a HID device through /dev/uhid, so that the kernel makes a real hidraw node for it and
 * a test can see what the host sent. The constructor creates the device, starts a reader thread
 * and waits for the node. That thread takes the kernel's events, records them under mutex_,
 * answers feature requests and wakes the waiting tests. Test threads set the answers beforehand
 * under the same mutex and write input reports straight to the descriptor. Destruction removes the
 * device first, then stops the thread, then closes the descriptors.
 */
#include "uhid_device.h"

#include <fcntl.h>
#include <linux/uhid.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hidraw_nodes.h"

namespace tavim::kernel {

const Bytes kTerminalDescriptor = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,
    0x85, 0x01, 0x95, 0x40, 0x09, 0x01, 0x81, 0x02,
    0x85, 0x02, 0x95, 0x40, 0x09, 0x02, 0x81, 0x02,
    0x85, 0x05, 0x95, 0x40, 0x09, 0x05, 0xB1, 0x02,
    0xC0};

namespace {

constexpr auto kNodeTime = std::chrono::milliseconds(3000);

// Takes the field as an array reference, so sizeof gives its full length and not that of a
// pointer.
template <class T>
void copyText(T& field, const std::string& text) {
    // Clearing first and copying at most one byte less than the field keeps the text
    // zero-terminated: a 64-byte field takes 63 characters and the rest is cut.
    std::memset(field, 0, sizeof field);
    std::memcpy(field, text.data(), std::min(text.size(), sizeof field - 1));
}

// The kernel's event structures are packed: copy out through plain pointers.
Bytes bytesOf(const uint8_t* data, std::size_t size) { return Bytes(data, data + std::min<std::size_t>(size, UHID_DATA_MAX)); }

}  // namespace

UhidDevice::UhidDevice(UhidProfile profile) : profile_(std::move(profile)) {
    fd_ = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
    // Serves only to end the reader's endless poll; it is never read, so once written it stays
    // readable.
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0 || wake_ < 0) {
        error_ = std::string("cannot open /dev/uhid: ") + std::strerror(errno);
        return;
    }
    uhid_event event{};
    event.type = UHID_CREATE2;
    uhid_create2_req& create = event.u.create2;
    copyText(create.name, profile_.name);
    copyText(create.phys, "tavim-kernel-test");
    copyText(create.uniq, profile_.uniq);
    create.rd_size = static_cast<uint16_t>(profile_.descriptor.size());
    std::memcpy(create.rd_data, profile_.descriptor.data(), profile_.descriptor.size());
    create.bus = 0x03;  // BUS_USB
    create.vendor = profile_.vendor;
    create.product = profile_.product;
    create.version = profile_.version;
    if (!write(&event, sizeof event)) {
        error_ = std::string("UHID_CREATE2 failed: ") + std::strerror(errno);
        return;
    }
    // The reader starts before the wait for the node, so requests the kernel makes while setting
    // the device up are already answered.
    thread_ = std::thread(&UhidDevice::run, this);
    if (auto node = waitForHidrawNode(profile_.vendor, profile_.product, profile_.uniq, kNodeTime)) node_ = *node;
    else error_ = "no hidraw node for uhid device " + profile_.uniq;
}

UhidDevice::~UhidDevice() {
    destroy();
    if (wake_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t ignored = ::write(wake_, &one, sizeof one);
    }
    // The thread polls both descriptors, so they may be closed only after it has ended.
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    if (wake_ >= 0) ::close(wake_);
}

bool UhidDevice::write(const void* event, std::size_t size) {
    return ::write(fd_, event, size) == static_cast<ssize_t>(size);
}

// The report starts with its report number. A whole event is written whatever the report's length;
// size tells the kernel how many data bytes count, 3 for {0x02, 0xAA, 0xBB}.
bool UhidDevice::sendInput(const Bytes& report) {
    if (fd_ < 0 || report.size() > UHID_DATA_MAX) return false;
    uhid_event event{};
    event.type = UHID_INPUT2;
    event.u.input2.size = static_cast<uint16_t>(report.size());
    std::memcpy(event.u.input2.data, report.data(), report.size());
    return write(&event, sizeof event);
}

// Only the first call acts, so the destructor may follow an explicit pull. The lock is dropped
// before the write and the wait, since the reader needs it to record events that come with the
// removal.
void UhidDevice::destroy() {
    {
        std::lock_guard lock(mutex_);
        if (destroyed_ || fd_ < 0) return;
        destroyed_ = true;
    }
    uhid_event event{};
    event.type = UHID_DESTROY;
    write(&event, sizeof event);
    if (!node_.empty()) waitForPathGone(node_, kNodeTime);
}

// Zero accepts a feature report; an errno value such as EIO refuses it. It holds for later reports
// and for those still held back.
void UhidDevice::answerFeatureSets(int err) {
    std::lock_guard lock(mutex_);
    setAnswer_ = err;
}

// Ending the hold answers the waiting requests in arrival order, with the answer set at that
// moment. The ids are swapped out under the lock, so none is answered twice.
void UhidDevice::holdFeatureSets(bool hold) {
    std::vector<uint32_t> release;
    int err;
    {
        std::lock_guard lock(mutex_);
        holdSets_ = hold;
        if (!hold) release.swap(heldSets_);
        err = setAnswer_;
    }
    for (uint32_t id : release) replySet(id, err);
}

void UhidDevice::answerFeatureGets(Bytes data, int err) {
    std::lock_guard lock(mutex_);
    getData_ = std::move(data);
    getAnswer_ = err;
}

// The id pairs the reply with the request on which the host's call is blocked.
void UhidDevice::replySet(uint32_t id, int err) {
    uhid_event reply{};
    reply.type = UHID_SET_REPORT_REPLY;
    reply.u.set_report_reply.id = id;
    reply.u.set_report_reply.err = static_cast<uint16_t>(err);
    write(&reply, sizeof reply);
}

void UhidDevice::run() {
    uhid_event event{};
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        // Readiness without POLLIN means an error or hangup, which ends the thread instead of
        // spinning.
        if ((fds[0].revents & POLLIN) == 0) return;
        const ssize_t n = ::read(fd_, &event, sizeof event);
        if (n <= 0) {
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            return;
        }
        std::unique_lock lock(mutex_);
        switch (event.type) {
        case UHID_OPEN: ++opens_; break;
        case UHID_CLOSE: ++closes_; break;
        case UHID_OUTPUT:
            outputs_.push_back(bytesOf(&event.u.output.data[0], event.u.output.size));
            break;
        case UHID_SET_REPORT: {
            const uhid_set_report_req& request = event.u.set_report;
            // Recorded before the reply, so a report is already in the list when the host's send
            // returns, refused or not.
            featureSets_.push_back(bytesOf(&request.data[0], request.size));
            if (holdSets_) {
                heldSets_.push_back(request.id);
                break;
            }
            const int err = setAnswer_;
            // The answer is copied first, so the write to the kernel runs without holding up test
            // threads.
            lock.unlock();
            replySet(request.id, err);
            lock.lock();
            break;
        }
        case UHID_GET_REPORT: {
            ++featureGets_;
            uhid_event reply{};
            reply.type = UHID_GET_REPORT_REPLY;
            reply.u.get_report_reply.id = event.u.get_report.id;
            reply.u.get_report_reply.err = static_cast<uint16_t>(getAnswer_);
            reply.u.get_report_reply.size = static_cast<uint16_t>(getData_.size());
            std::memcpy(reply.u.get_report_reply.data, getData_.data(), getData_.size());
            lock.unlock();
            write(&reply, sizeof reply);
            lock.lock();
            break;
        }
        default: break;
        }
        changed_.notify_all();
    }
}

std::vector<Bytes> UhidDevice::featureSets() const {
    std::lock_guard lock(mutex_);
    return featureSets_;
}

std::vector<Bytes> UhidDevice::outputs() const {
    std::lock_guard lock(mutex_);
    return outputs_;
}

int UhidDevice::featureGets() const {
    std::lock_guard lock(mutex_);
    return featureGets_;
}

int UhidDevice::opens() const {
    std::lock_guard lock(mutex_);
    return opens_;
}

int UhidDevice::closes() const {
    std::lock_guard lock(mutex_);
    return closes_;
}

// n counts from the device's creation, as nothing is removed from the list; reports that came
// before the call satisfy it at once.
bool UhidDevice::waitForFeatureSets(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return featureSets_.size() >= n; });
}

bool UhidDevice::waitForOutputs(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return outputs_.size() >= n; });
}

bool UhidDevice::waitForPendingFeatureSet(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return !heldSets_.empty(); });
}

bool UhidDevice::waitForCloses(int n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return closes_ >= n; });
}

}  // namespace tavim::kernel
