#pragma once
// The Windows test program's end of the device side (device_side_server.cpp,
// a Linux program beside Wine in the guest): one TCP connection to
// 127.0.0.1 on the port in TAVIM_DEVICE_SIDE_PORT, one request line and one
// answer line at a time, each answer within a time limit.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/hex_bytes.h"

namespace tavim::kernel {

using Bytes = std::vector<uint8_t>;

using test::hexOf;

class DeviceSide {
public:
    DeviceSide() {
        WSADATA data;
        started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
        const char* port = std::getenv("TAVIM_DEVICE_SIDE_PORT");
        if (!started_ || port == nullptr) return;
        socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (socket_ == INVALID_SOCKET) return;
        // The longest request waits 10 s on the device side.
        const DWORD limit = 20000;
        setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<u_short>(std::atoi(port)));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            closesocket(socket_);
            socket_ = INVALID_SOCKET;
        }
    }
    ~DeviceSide() {
        if (socket_ != INVALID_SOCKET) closesocket(socket_);
        if (started_) WSACleanup();
    }
    DeviceSide(const DeviceSide&) = delete;
    DeviceSide& operator=(const DeviceSide&) = delete;

    bool connected() const { return socket_ != INVALID_SOCKET; }

    // The whole answer line, "ok ..." or "error ..."; "error connection" when
    // the device side is not there or did not answer in time.
    std::string request(const std::string& line) {
        if (socket_ == INVALID_SOCKET) return "error connection";
        const std::string out = line + "\n";
        if (::send(socket_, out.data(), static_cast<int>(out.size()), 0) != static_cast<int>(out.size()))
            return "error connection";
        for (;;) {
            const std::size_t end = pending_.find('\n');
            if (end != std::string::npos) {
                std::string answer = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return answer;
            }
            char buffer[4096];
            const int n = ::recv(socket_, buffer, sizeof buffer, 0);
            if (n <= 0) return "error connection";
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // True on "ok ..."; otherwise the request and its answer go to error.
    bool ok(const std::string& line) {
        const std::string answer = request(line);
        if (answer.rfind("ok", 0) == 0) return true;
        error = line + ": " + answer;
        return false;
    }

    // The feature reports the uhid device id was set since its mark, once there are n.
    bool featureSets(const std::string& id, std::size_t n, std::vector<Bytes>& sets, int ms = 5000) {
        const std::string answer = request("sets " + id + " " + std::to_string(n) + " " + std::to_string(ms));
        sets.clear();
        // "ok HEX,HEX,..." or, short of n, "error only HEX,...".
        const bool enough = answer.rfind("ok ", 0) == 0;
        const std::string prefix = enough ? "ok " : "error only ";
        std::size_t at = answer.rfind(prefix, 0) == 0 ? prefix.size() : answer.size();
        while (at < answer.size()) {
            const std::size_t comma = answer.find(',', at);
            const std::string text = answer.substr(at, comma - at);
            Bytes report;
            for (std::size_t i = 0; i + 1 < text.size(); i += 2)
                report.push_back(static_cast<uint8_t>(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
            sets.push_back(report);
            if (comma == std::string::npos) break;
            at = comma + 1;
        }
        if (!enough) error = "sets " + id + ": " + answer.substr(0, 60);
        return enough;
    }

    std::string error;

private:
    bool started_ = false;
    SOCKET socket_ = INVALID_SOCKET;
    std::string pending_;
};

}  // namespace tavim::kernel
