#pragma once
// EchoPty: a pseudo-terminal whose master side echoes every byte the other
// end writes, as a device that answers each request with a frame of the same
// size. The benchmarks open its path as a serial port.

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

namespace tavim::bench {

class EchoPty {
public:
    EchoPty() {
        char name[256] = {};
        ::openpty(&master_, &slave_, name, nullptr, nullptr);
        path_ = name;
        thread_ = std::thread([this] { run(); });
    }
    ~EchoPty() {
        stop_ = true;
        thread_.join();
        ::close(master_);
        ::close(slave_);
    }
    const std::string& path() const { return path_; }

private:
    void run() {
        char buffer[4096];
        while (!stop_) {
            pollfd fd = {master_, POLLIN, 0};
            if (::poll(&fd, 1, 50) <= 0) continue;
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            for (ssize_t done = 0; n > 0 && done < n;) {
                const ssize_t w = ::write(master_, buffer + done, static_cast<std::size_t>(n - done));
                if (w > 0) done += w;
            }
        }
    }
    int master_ = -1, slave_ = -1;
    std::string path_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace tavim::bench
