/*
 * TAVIM for C++: the handle interface of <tavim/devices.h> with owned
 * messages, exceptions (or std::error_code), RAII handles and lambdas.
 * Header-only, C++17 and later; it links against the TAVIM library alone
 * (find_package(TAVIM), target TAVIM::TAVIM).
 *
 *   tavim::device device = tavim::device::open("IP://127.0.0.1:26000");
 *   tavim::message answer = device.request(0x01, 0x10, {}, std::chrono::seconds(2));
 *   while (auto bytes = device.receive(std::chrono::milliseconds(100))) { ... }
 *
 * Failures throw tavim::error (a std::system_error whose code is a
 * tavim::errc and whose what() carries the library's text of the cause);
 * the functions that end in a std::error_code& do not throw. Each call is
 * as thread-safe as the C function it makes.
 */
#ifndef TAVIM_TAVIM_HPP
#define TAVIM_TAVIM_HPP

#include <tavim/cpp/device.hpp>
#include <tavim/cpp/error.hpp>
#include <tavim/cpp/listing.hpp>
#include <tavim/cpp/message.hpp>
#include <tavim/cpp/span.hpp>

#endif /* TAVIM_TAVIM_HPP */
