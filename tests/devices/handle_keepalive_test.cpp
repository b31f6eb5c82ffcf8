// keepalive_ms on a real link that dies silently: the device and its peer sit
// in two network namespaces of the test's own, joined by a veth pair, and an
// nftables rule in the peer's namespace drops everything it sends (no FIN, no
// RST: a peer that lost power). No traffic leaves the machine. Needs root
// (CI runs as root), ip and nft.
#include <gtest/gtest.h>
#include <tavim/devices.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_peer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tavim::test::PeerLink;

constexpr int kKeepaliveMs = 1000;
constexpr const char* kPeerAddress = "10.87.0.2";
constexpr int kPeerPort = 5000;

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

bool haveTool(const char* name) {
    return run(std::string("command -v ") + name) || access((std::string("/usr/sbin/") + name).c_str(), X_OK) == 0;
}

// Runs work on a thread of its own inside the named namespace (a thread's
// network namespace is its own; a socket stays in the one it was made in).
bool inNamespace(const std::string& name, const std::function<void()>& work) {
    bool entered = false;
    std::thread([&] {
        const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        entered = ::setns(fd, CLONE_NEWNET) == 0;
        ::close(fd);
        if (entered) work();
    }).join();
    return entered;
}

// Two namespaces named for this process, a veth pair between them:
// 10.87.0.1 on the device's side, 10.87.0.2 on the peer's. Deleted on every path.
class PrivateNetwork {
public:
    PrivateNetwork()
        : device_("tavim-ka-" + std::to_string(getpid()) + "-dev"),
          peer_("tavim-ka-" + std::to_string(getpid()) + "-peer") {
        const std::string ip = "PATH=$PATH:/usr/sbin ip";
        const std::string veth = "tvka" + std::to_string(getpid());
        up_ = run(ip + " netns add " + device_) && run(ip + " netns add " + peer_) &&
              run(ip + " link add " + veth + "d netns " + device_ + " type veth peer name " + veth + "p netns " +
                  peer_) &&
              run(ip + " -n " + device_ + " addr add 10.87.0.1/30 dev " + veth + "d") &&
              run(ip + " -n " + peer_ + " addr add 10.87.0.2/30 dev " + veth + "p") &&
              run(ip + " -n " + device_ + " link set " + veth + "d up") &&
              run(ip + " -n " + peer_ + " link set " + veth + "p up");
    }
    ~PrivateNetwork() {
        // Deleting a namespace deletes the veth pair in it.
        run("PATH=$PATH:/usr/sbin ip netns delete " + device_);
        run("PATH=$PATH:/usr/sbin ip netns delete " + peer_);
    }
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;

    bool up() const { return up_; }
    const std::string& deviceSide() const { return device_; }
    const std::string& peerSide() const { return peer_; }
    // From now on the peer's namespace sends nothing.
    bool dropPeerPackets() const {
        return run("PATH=$PATH:/usr/sbin ip netns exec " + peer_ +
                   " nft 'add table inet tavim; add chain inet tavim out { type filter hook output priority 0; "
                   "policy drop; }'");
    }

private:
    std::string device_;
    std::string peer_;
    bool up_ = false;
};

// The peer's listener, made inside its namespace.
int listenInPeer(const PrivateNetwork& network) {
    int fd = -1;
    inNamespace(network.peerSide(), [&] {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(kPeerPort);
        ::inet_pton(AF_INET, kPeerAddress, &at.sin_addr);
        if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 4) != 0)) {
            ::close(fd);
            fd = -1;
        }
    });
    return fd;
}

struct Link {
    tavim_device* device = nullptr;
    PeerLink peer;
    ~Link() {
        if (device != nullptr) tavim_close(device);
    }
};

// Opens a queue-mode device on the device's side with keepalive_ms set, and
// takes the peer's end of the link.
void openLink(const PrivateNetwork& network, Link& link) {
    const int listener = listenInPeer(network);
    ASSERT_GE(listener, 0) << "cannot listen in the peer's namespace";
    tavim_open_options options;
    tavim_open_options_init(&options);
    options.keepalive_ms = kKeepaliveMs;
    int opened = TAVIM_E_CLOSED;
    std::string why;
    const std::string address = std::string("IP://") + kPeerAddress + ":" + std::to_string(kPeerPort);
    ASSERT_TRUE(inNamespace(network.deviceSide(), [&] {
        opened = tavim_open_ex(address.c_str(), &options, nullptr, nullptr, &link.device);
        if (opened != TAVIM_OK) why = tavim_last_error();
    }));
    ASSERT_EQ(opened, TAVIM_OK) << why;
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    ASSERT_GE(accepted, 0);
    link.peer = PeerLink(accepted);
}

// The result of the device's next receive within limit, and how long it took.
int receiveWithin(tavim_device* device, std::chrono::milliseconds limit, std::chrono::milliseconds& took) {
    uint8_t buffer[64];
    int length = 0;
    const auto start = Clock::now();
    const int result = tavim_receive(device, static_cast<int>(limit.count()), buffer, sizeof buffer, &length);
    took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return result;
}

class Keepalive : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces (CI runs as root)";
        if (!haveTool("ip") || !haveTool("nft")) GTEST_SKIP() << "needs ip (iproute2) and nft (nftables)";
        ASSERT_TRUE(network_.up()) << "cannot set up the namespaces and the veth pair";
    }
    PrivateNetwork network_;
};

// A quiet link whose peer lives answers the probes: no loss for 3 x
// keepalive_ms. Then the peer goes silent: lost within keepalive_ms + 3 s.
TEST_F(Keepalive, QuietLinkStaysUpAndASilentPeerIsLostInTime) {
    Link link;
    ASSERT_NO_FATAL_FAILURE(openLink(network_, link));
    std::chrono::milliseconds took{};
    EXPECT_EQ(receiveWithin(link.device, 3 * std::chrono::milliseconds(kKeepaliveMs), took), TAVIM_E_TIMEOUT)
        << tavim_last_error();

    ASSERT_TRUE(network_.dropPeerPackets());
    const auto bound = std::chrono::milliseconds(kKeepaliveMs) + 3s;
    // Waits past the bound so a late loss shows as late, not as a time-out.
    EXPECT_EQ(receiveWithin(link.device, bound + 5s, took), TAVIM_E_CLOSED) << tavim_last_error();
    EXPECT_LE(took, bound) << "lost after " << took.count() << " ms";
    RecordProperty("lost_after_ms", static_cast<int>(took.count()));
}

// Data in flight to a silent peer: the retransmissions go unanswered and the
// link is lost within the same bound (not after the system's ~15 minutes).
TEST_F(Keepalive, UnacknowledgedDataEndsTheLinkInTime) {
    Link link;
    ASSERT_NO_FATAL_FAILURE(openLink(network_, link));
    ASSERT_TRUE(network_.dropPeerPackets());
    const std::vector<uint8_t> message = {0xC0, 0x01, 0x03, 0xC4, 0x01, 0x2A};
    const auto start = Clock::now();
    ASSERT_EQ(tavim_send(link.device, message.data(), static_cast<int>(message.size())), TAVIM_OK)
        << tavim_last_error();
    const auto bound = std::chrono::milliseconds(kKeepaliveMs) + 3s;
    std::chrono::milliseconds took{};
    EXPECT_EQ(receiveWithin(link.device, bound + 5s, took), TAVIM_E_CLOSED) << tavim_last_error();
    took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_LE(took, bound) << "lost after " << took.count() << " ms";
    RecordProperty("lost_after_ms", static_cast<int>(took.count()));
}

}  // namespace
