// Two TAVIM devices driven from one asio io_context, without a thread per
// device: each queue-mode device's wait handle sits in a
// posix::stream_descriptor, and whatever is queued is taken when it turns
// readable.
//
//   tavim_asio_example ADDRESS1 ADDRESS2 [NOTIFICATIONS]
//
// Sends one request (C1 1, C2 0x10, payload 0A0B) to each device, prints every
// delivery as "device N: type T, C1 c1, C2 c2, payload ..." and stops once
// each device has answered and sent NOTIFICATIONS notifications (default 0).
// Exit code: 0 done, 1 a device failed, 2 not done within 10 s.
#include <tavim/tavim.hpp>

#include <asio.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Watched {
    int number = 0;
    tavim::device device;
    asio::posix::stream_descriptor ready;
    bool answered = false;
    int notifications = 0;

    Watched(asio::io_context& io, int n, const std::string& address)
        : number(n), device(tavim::device::open(address)), ready(io, static_cast<int>(device.wait_handle())) {}
    // The device owns its wait handle: asio must not close it.
    ~Watched() { ready.release(); }
};

void print(int number, const std::vector<std::uint8_t>& bytes) {
    const tavim::message m = tavim::message::parse(bytes);
    std::printf("device %d: type %d, C1 %d, C2 %d, payload ", number, m.type, m.c1, m.c2);
    for (std::uint8_t b : m.payload) std::printf("%02X", b);
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s ADDRESS1 ADDRESS2 [NOTIFICATIONS]\n", argv[0]);
        return 1;
    }
    const int wanted = argc > 3 ? std::atoi(argv[3]) : 0;
    asio::io_context io;
    std::vector<std::unique_ptr<Watched>> devices;
    int status = 0;
    try {
        for (int i = 0; i < 2; ++i) devices.push_back(std::make_unique<Watched>(io, i, argv[i + 1]));
    } catch (const tavim::error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    const auto done = [&] {
        for (const auto& d : devices) {
            if (!d->answered || d->notifications < wanted) return false;
        }
        return true;
    };
    asio::steady_timer limit(io, std::chrono::seconds(10));
    limit.async_wait([&](const asio::error_code& ec) {
        if (ec) return;
        std::fprintf(stderr, "not done within 10 s\n");
        status = 2;
        io.stop();
    });

    // Takes what is queued, then waits for the handle again.
    std::function<void(Watched&)> await = [&](Watched& w) {
        w.ready.async_wait(asio::posix::stream_descriptor::wait_read, [&](const asio::error_code& ec) {
            if (ec) return;
            try {
                while (auto bytes = w.device.receive(std::chrono::milliseconds(0))) {
                    print(w.number, *bytes);
                    const tavim::message m = tavim::message::parse(*bytes);
                    if (m.type == TAVIM_MESSAGE_RESPONSE) w.answered = true;
                    if (m.type == TAVIM_MESSAGE_NOTIFICATION) ++w.notifications;
                }
            } catch (const tavim::error& e) {
                std::fprintf(stderr, "device %d: %s\n", w.number, e.what());
                status = 1;
                io.stop();
                return;
            }
            if (done()) io.stop();
            else await(w);
        });
    };

    try {
        for (auto& d : devices) {
            d->device.send(tavim::message::request(0x01, 0x10, {0x0A, 0x0B}));
            await(*d);
        }
    } catch (const tavim::error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    io.run();
    return status;
}
