// Why an open failed: each TAVIM_E_ code from a real cause, through the
// connection factory, with the address as written and the system's own
// message in the text.
#include <gtest/gtest.h>
#include <tavim/devices.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "devices/fault_codes.h"
#include "link/connection_factory.h"
#include "platform/sockets.h"
#include "support/loopback_peer.h"
#include "support/simulated_hid.h"
#if !defined(_WIN32)
#include "module_fixture.h"
#include "transport/serial/port_lock_holder.h"
#include "transport/serial/pty_device.h"
#endif

namespace tavim::test {
namespace {

// What a case needs alive while the open runs; a fresh one per case.
struct CauseState {
    // Built for cases that have nothing to do with USB too, so a USB address finds just the
    // devices the case itself adds, whatever is plugged into the machine.
    SimulatedHidService hid;  // in place of the platform's HID devices
    // The peer thread works on this object through a reference, so it has to outlive that thread.
    std::unique_ptr<LoopbackListener> listener;
    platform::TcpSocket filler;  // a link the listener never accepts
    std::thread peer;
#if !defined(_WIN32)
    ModuleDirectory dir;  // a current directory without BVTARNIS.INI unless a case writes one
    std::unique_ptr<PtyDevice> pty;
    // Declared after pty and so destroyed before it: the holder goes while the terminal whose path
    // it was given still exists.
    std::unique_ptr<PortLockHolder> holder;
#endif
    // The body runs before the members are destroyed, so the thread has finished with the listener
    // before the listener goes. Destroying a std::thread that is still joinable would end the
    // whole program through std::terminate.
    ~CauseState() {
        if (peer.joinable()) peer.join();
    }
};

// One row of the table: the cause is a function, not a ready address, so nothing is set up until
// the row's turn comes and the state it fills is its own.
struct FailureCase {
    const char* name;
    // Makes the cause and returns the address to open.
    std::function<std::string(CauseState&)> address;
    // Compared with codeOf(failure.fault), not with the fault itself.
    int code;
    // Pieces the text holds after "<address>: ".
    std::vector<std::string> parts;
};

#if defined(_WIN32)
// Windows words its messages itself: the cause is followed by some text.
std::string systemText(int) { return ": "; }
#else
// Takes the wording from the C++ library for that errno value, so the expected part follows the
// platform: ENOENT gives "No such file or directory" on Linux.
std::string systemText(int error) { return std::generic_category().message(error); }
#endif

// Returns what createConnection wrote into the failure. An open that succeeds is recorded as a
// test failure without stopping the run, and the connection is closed before the unique_ptr
// deletes it, so the remaining cases still get their turn.
OpenFailure failOpen(const std::string& address) {
    OpenFailure failure;
    bool builtIn = false;
    std::unique_ptr<iConnection> connection(createConnection(address.c_str(), &builtIn, {}, &failure));
    if (connection != nullptr) {
        ADD_FAILURE() << address << " opened";
        connection->close();
    }
    return failure;
}

// Keeps the listener in the state, because the open runs after the calling lambda has returned. A
// listener that is not valid is recorded here, so the wrong code that may follow can be traced to
// the setup.
std::string listening(CauseState& s, int backlog = 16) {
    s.listener = std::make_unique<LoopbackListener>(backlog);
    if (!s.listener->valid()) ADD_FAILURE() << "no loopback listener";
    return s.listener->address();
}

TEST(OpenFailure, EachCauseGivesItsCodeAndATextNamingAddressAndSystemMessage) {
    // The lambda of the closed-port case captures this string by reference, so it must live until
    // the loop below has run.
    const std::string closedPort = "IP://127.0.0.1:" + std::to_string(unusedLoopbackPort());
    const std::vector<FailureCase> cases = {
#if defined(_WIN32)
        {"a missing COM port", [](CauseState&) { return std::string("Serial://PORT=COM250"); }, TAVIM_E_NOT_FOUND,
         {"cannot open \\\\.\\COM250" + systemText(0)}},
#else
        {"a missing serial port", [](CauseState&) { return std::string("Serial://PORT=/nonexistent/ttyTAVIM"); },
         TAVIM_E_NOT_FOUND, {"cannot open /nonexistent/ttyTAVIM: ", systemText(ENOENT)}},
        {"a missing serial port without the scheme",
         [](CauseState&) { return std::string("PORT=/nonexistent/ttyTAVIM,BAUDRATE=9600"); }, TAVIM_E_NOT_FOUND,
         {"cannot open /nonexistent/ttyTAVIM: ", systemText(ENOENT)}},
        {"a pty another holder has locked",
         [](CauseState& s) {
             s.pty = std::make_unique<PtyDevice>();
             // The lock is taken before the address is returned, so the open meets a port that is
             // already held. Without the check below, a holder that got no lock would show up only
             // as a puzzling wrong code.
             s.holder = std::make_unique<PortLockHolder>(s.pty->path());
             if (!s.holder->locked()) ADD_FAILURE() << "the holder did not get the lock";
             return "Serial://PORT=" + s.pty->path();
         },
         TAVIM_E_BUSY, {"is locked by another holder: ", systemText(EWOULDBLOCK)}},
        {"a file that is no terminal", [](CauseState&) { return std::string("serial://port=/dev/null"); },
         TAVIM_E_SETTINGS, {"/dev/null is not a terminal: ", systemText(ENOTTY)}},
        {"a pty given settings a terminal cannot take",
         [](CauseState& s) {
             // The port is real, which rules out a missing device as the cause; what remains is
             // the 9, as a POSIX terminal takes 5 to 8 data bits.
             s.pty = std::make_unique<PtyDevice>();
             return "Serial://PORT=" + s.pty->path() + ",DATABITS=9";
         },
         TAVIM_E_SETTINGS, {"9 data bits", "cannot be set on a terminal"}},
        {"a peer that never answers the connect",
         [](CauseState& s) {
             // The one link a backlog of 0 queues is taken; the kernel then
             // drops the next connect's SYN, and the connect runs out of time.
             const std::string address = listening(s, 0);
             // waitPending is asked only once the filler is connected. Its link has to be waiting
             // in the queue before the address is returned, or the connect under test could take
             // that place and succeed.
             if (!s.filler.connect("127.0.0.1", static_cast<uint16_t>(s.listener->port()), std::chrono::seconds(5)) ||
                 !s.listener->waitPending()) {
                 ADD_FAILURE() << "the listener's queue was not filled";
             }
             return address;
         },
         TAVIM_E_TIMEOUT, {"no answer from 127.0.0.1:", systemText(ETIMEDOUT)}},
        {"a module that declines",
         [](CauseState& s) {
             // The last case opens the same address without configuring a module. Here one is
             // configured and declines, so the text must also name the module that was asked.
             s.dir.writeConnections(modulePath("declining_module.so"));
             return std::string("MOCK://device");
         },
         TAVIM_E_NO_TRANSPORT,
         {"no transport or connection module accepts the address (modules asked: " +
          modulePath("declining_module.so")}},
#endif
        {"a serial address without a port", [](CauseState&) { return std::string("Serial://BAUDRATE=9600"); },
         TAVIM_E_ARGUMENT, {"no PORT given"}},
        {"a serial address with a refused parity", [](CauseState&) { return std::string("Serial://PORT=COM1,PARITY=Q"); },
         TAVIM_E_ARGUMENT, {"PARITY value \"Q\" is not"}},
        {"a serial port that is no COM port or path", [](CauseState&) { return std::string("PORT=ttyS0"); },
         TAVIM_E_ARGUMENT, {"PORT value \"ttyS0\" is not"}},
        {"a closed TCP port", [&](CauseState&) { return closedPort; }, TAVIM_E_REFUSED,
         {"cannot connect to 127.0.0.1:", systemText(ECONNREFUSED)}},
        {"a peer that drops the link at once",
         [](CauseState& s) {
             const std::string address = listening(s);
             // The capture binds a reference to the listener itself, not to the state or its
             // pointer. The thread runs on after this lambda returns, accepts the link the open
             // makes and closes it; the destructor of CauseState joins it.
             s.peer = std::thread([&listener = *s.listener] { listener.accept().close(); });
             return address;
         },
         TAVIM_E_REFUSED, {"the peer closed the link at once"}},
        {"a TCP address not of the form", [](CauseState&) { return std::string("ip://127.0.0.1:80:81"); },
         TAVIM_E_ARGUMENT, {"not of the form IP://a.b.c.d[:port]"}},
        {"a TCP host that is no address", [](CauseState&) { return std::string("IP://127.0.0.256:80"); },
         TAVIM_E_ARGUMENT, {"127.0.0.256 is no IPv4 address"}},
        {"no USB device attached", [](CauseState&) { return std::string("USB://"); }, TAVIM_E_NOT_FOUND,
         {"no supported USB device is attached"}},
        {"a USB index past the devices attached",
         [](CauseState& s) {
             // With two devices, index 3 is past the end whether counting starts at 0 or at 1.
             s.hid.add({.path = "/dev/hidraw0"});
             s.hid.add({.path = "/dev/hidraw1"});
             return std::string("USB://3");
         },
         TAVIM_E_NOT_FOUND, {"there are only 2 devices"}},
        {"a USB serial number no device has",
         [](CauseState& s) {
             // A device is attached, so the open must fail on the serial number and not on an
             // empty list.
             s.hid.add({.path = "/dev/hidraw0", .serialNumber = "ABC123"});
             return std::string("USB://XYZ789");
         },
         TAVIM_E_NOT_FOUND, {"no USB device with serial number XYZ789"}},
        {"a USB path that does not exist", [](CauseState&) { return std::string("USB:///dev/hidraw-gone"); },
         TAVIM_E_NOT_FOUND, {"cannot open /dev/hidraw-gone: No such file or directory"}},
        {"a USB device the user may not open",
         [](CauseState& s) {
             // The device is listed but refuses to open, which must give TAVIM_E_ACCESS and not
             // TAVIM_E_NOT_FOUND. This case is built on Windows too, so the message is expected in
             // the same words there.
             s.hid.add({.path = "/dev/hidraw5", .openable = false});
             return std::string("USB:///dev/hidraw5");
         },
         TAVIM_E_ACCESS, {"cannot open /dev/hidraw5: Permission denied"}},
        {"a USB address too long to keep", [](CauseState&) { return "usb://" + std::string(250, 'A'); },
         TAVIM_E_ARGUMENT, {"longer than 255 characters"}},
        {"a TCP address too long to keep", [](CauseState&) { return "IP://127.0.0.1:5000/" + std::string(240, 'x'); },
         TAVIM_E_ARGUMENT, {"longer than 255 characters"}},
        {"an address nothing takes", [](CauseState&) { return std::string("MOCK://device"); }, TAVIM_E_NO_TRANSPORT,
         {"no transport or connection module accepts the address"}},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew in each pass and destroyed at its end, so no listener, lock or simulated
        // device reaches the next case. It must stay alive across failOpen, since the cause lives
        // in it.
        CauseState state;
        const std::string address = c.address(state);
        const OpenFailure failure = failOpen(address);
        EXPECT_EQ(codeOf(failure.fault), c.code) << failure.text;
        EXPECT_EQ(failure.text.rfind(address + ": ", 0), 0u) << failure.text;
        // Each part may stand anywhere in the text; their order is not checked.
        for (const std::string& part : c.parts) EXPECT_NE(failure.text.find(part), std::string::npos) << failure.text;
        EXPECT_NE(failure.text.back(), ' ') << failure.text;  // no cause or system message left empty
    }
}

// The caller gets both the exception and the reason: the failure has to be filled in before the
// exception leaves createConnection. 99999999999 is far above 2147483647, the largest 32-bit int.
TEST(OpenFailure, APortBeyondTheIntRangeThrowsAsBeforeAndSaysWhy) {
    SimulatedHidService hid;
    OpenFailure failure;
    EXPECT_THROW(createConnection("IP://127.0.0.1:99999999999", nullptr, {}, &failure), std::out_of_range);
    EXPECT_EQ(codeOf(failure.fault), TAVIM_E_ARGUMENT);
    EXPECT_EQ(failure.text, "IP://127.0.0.1:99999999999: the port number is out of range");
}

#if !defined(_WIN32)
// "IP://x,PORT=..." is no TCP address, and the TCP opener says so; the serial
// parser reads the PORT piece and opens the pty: what is made carries no failure.
TEST(OpenFailure, AConnectionMadeAfterAnOpenerSpokeLeavesNoFailure) {
    SimulatedHidService hid;
    // Declared before the connection, so the terminal outlives the connection opened on it.
    PtyDevice pty;
    OpenFailure failure;
    const std::string address = "IP://x,PORT=" + pty.path();
    std::unique_ptr<iConnection> connection(createConnection(address.c_str(), nullptr, {}, &failure));
    ASSERT_NE(connection, nullptr);
    // The reason noted by the TCP opener must be gone again once a later opener succeeds, or a
    // caller that looks at the failure would take a working connection for a failed one.
    EXPECT_FALSE(failure.set()) << failure.text;
    EXPECT_EQ(failure.text, "");
    connection->close();
}
#endif

}  // namespace
}  // namespace tavim::test
