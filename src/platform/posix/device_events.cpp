// Device events on Linux: the kernel's uevent netlink group, read directly
// (no udev library needed), and an eventfd that stop() makes readable, so a
// wait ends on either.
#include "platform/device_events.h"

#if defined(__linux__)

#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "platform/posix/uevent_message.h"

namespace tavim::platform {
namespace {

// The kernel's group of the uevent protocol (udev re-sends on group 2).
constexpr uint32_t kKernelGroup = 1;
// Room for a burst of events (a hub with many devices plugged at once); the
// default buffer of a few hundred kilobytes can overflow then.
constexpr int kReceiveBuffer = 1024 * 1024;

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

std::string systemText(const char* what) { return std::string(what) + ": " + std::generic_category().message(errno); }

class UeventSource final : public DeviceEventSource {
public:
    UeventSource(int socket, int wake, DeviceClass kind) : socket_(socket), wake_(wake), kind_(kind) {}

    void wait(int timeoutMs, std::vector<DeviceEvent>& events) override {
        if (stopped_) return;
        pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, timeoutMs < 0 ? -1 : timeoutMs);
        if (ready <= 0 || stopped_ || (fds[0].revents & POLLIN) == 0) return;
        readPending(events);
    }

    void stop() override {
        stopped_ = true;
        const uint64_t one = 1;
        // The eventfd stays readable from here on; a full counter is as readable.
        [[maybe_unused]] ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
    }

private:
    // Every datagram waiting now; none of them blocks.
    void readPending(std::vector<DeviceEvent>& events) {
        for (int i = 0; i < 256; ++i) {
            char data[16 * 1024];
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
            sockaddr_nl sender{};
            iovec part{data, sizeof data};
            msghdr message{};
            message.msg_name = &sender;
            message.msg_namelen = sizeof sender;
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(socket_.get(), &message, MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR) continue;
                // The socket's buffer ran over and events were lost: the
                // listing tells what they were about.
                if (errno == ENOBUFS) events.push_back(DeviceEvent{});
                return;
            }
            if ((message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) continue;
            if (!fromRoot(message)) continue;
            const std::optional<Uevent> uevent = parseUevent(data, static_cast<std::size_t>(n));
            if (!uevent) continue;
            if (std::optional<DeviceEvent> event = deviceEventOf(*uevent, kind_, "/dev")) events.push_back(*event);
        }
    }

    // Only the kernel and processes with CAP_NET_ADMIN may send on the
    // group, and both send as user 0: a message without those credentials
    // is not a device event. (The kernel sends from port 0; a root process,
    // which is how a test stands in for a device, from its own port.)
    static bool fromRoot(msghdr& message) {
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS) continue;
            ucred credentials{};
            std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
            return credentials.uid == 0;
        }
        return false;
    }

    Fd socket_;
    Fd wake_;
    const DeviceClass kind_;
    std::atomic<bool> stopped_{false};
};

}  // namespace

std::unique_ptr<DeviceEventSource> subscribeDeviceEvents(DeviceClass kind, std::string& why) {
    const int socket = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    if (socket < 0) {
        why = systemText("no uevent socket");
        return nullptr;
    }
    Fd owned(socket);
    // Beyond the default size only with CAP_NET_ADMIN; without it the
    // default is what the system allows.
    if (::setsockopt(socket, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer) < 0) {
        ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    }
    const int on = 1;
    if (::setsockopt(socket, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) < 0) {
        why = systemText("uevent socket without sender credentials");
        return nullptr;
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = kKernelGroup;
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
        why = systemText("cannot join the kernel's uevent group");
        return nullptr;
    }
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0) {
        why = systemText("no eventfd for the uevent socket");
        return nullptr;
    }
    auto source = std::make_unique<UeventSource>(owned.get(), wake.get(), kind);
    // The source owns both now.
    owned.release();
    wake.release();
    return source;
}

}  // namespace tavim::platform

#else

namespace tavim::platform {

std::unique_ptr<DeviceEventSource> subscribeDeviceEvents(DeviceClass, std::string& why) {
    why = "this system tells of no device events";
    return nullptr;
}

}  // namespace tavim::platform

#endif
