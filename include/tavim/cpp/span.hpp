// The byte views of the C++ interface: std::span where the compiler has it.
// Part of <tavim/tavim.hpp>; include that.
#ifndef TAVIM_CPP_SPAN_HPP
#define TAVIM_CPP_SPAN_HPP

#include <cstddef>
#include <cstdint>
#include <type_traits>

#if __cplusplus >= 202002L && defined(__has_include)
#if __has_include(<span>)
#include <span>
#endif
#endif

namespace tavim {

#if defined(__cpp_lib_span)
/** A view of contiguous elements: std::span where the compiler has it. */
template <class T>
using span = std::span<T>;
#else
/** A view of contiguous elements, for compilers without std::span: a
 * pointer and a count, made from any container with data() and size(). */
template <class T>
class span {
public:
    using element_type = T;
    using value_type = std::remove_cv_t<T>;
    using size_type = std::size_t;
    using iterator = T*;

    constexpr span() noexcept = default;
    constexpr span(T* data, std::size_t size) noexcept : data_(data), size_(size) {}
    template <class Container,
              class = std::enable_if_t<std::is_convertible_v<decltype(std::declval<Container&>().data()), T*>>>
    constexpr span(Container& c) noexcept : data_(c.data()), size_(c.size()) {}
    template <class Container,
              class = std::enable_if_t<std::is_convertible_v<decltype(std::declval<const Container&>().data()), T*>>>
    constexpr span(const Container& c) noexcept : data_(c.data()), size_(c.size()) {}
    template <std::size_t N>
    constexpr span(T (&array)[N]) noexcept : data_(array), size_(N) {}

    constexpr T* data() const noexcept { return data_; }
    constexpr std::size_t size() const noexcept { return size_; }
    constexpr bool empty() const noexcept { return size_ == 0; }
    constexpr T& operator[](std::size_t i) const noexcept { return data_[i]; }
    constexpr T* begin() const noexcept { return data_; }
    constexpr T* end() const noexcept { return data_ + size_; }

private:
    T* data_ = nullptr;
    std::size_t size_ = 0;
};
#endif

/** Received bytes, borrowed for a call. */
using bytes_view = span<const std::uint8_t>;

}  // namespace tavim

#endif /* TAVIM_CPP_SPAN_HPP */
