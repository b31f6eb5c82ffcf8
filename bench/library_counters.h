#pragma once
// Counts what libTAVIM.so does with memory while counting() is on:
//  - allocations: this program's own malloc/calloc/realloc and operator new
//    (libTAVIM.so links the C runtime and the C++ runtime dynamically, so
//    its calls bind to the first definition in the process, this one);
//  - bytes copied: this program's own memcpy and memmove, counted only when
//    the caller's return address lies in libTAVIM.so's mapping. The library's
//    copies of received bytes (into the frame buffer, into a message's
//    vector, into the queue, out to the host's buffer) all go through them:
//    std::copy, vector::assign and memcpy of trivially copyable bytes become
//    memmove/memcpy calls. The kernel's copy into the recv buffer is not the
//    library's (the plain reader has it too) and is not counted.
// Include in exactly one source file of a program. x86-64 Linux only (the
// copies are done with rep movsb so that counting needs no other memcpy).

#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include <tavim/devices.h>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}

namespace tavim::bench::counters {

inline std::atomic<bool> on{false};
inline std::atomic<uint64_t> allocations{0};
inline std::atomic<uint64_t> copiedBytes{0};
inline uintptr_t libraryStart = 0, libraryEnd = 0;

// Finds libTAVIM.so's mapping (the object that holds tavim_open).
inline bool findLibrary() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&tavim_open), &info) == 0 || info.dli_fbase == nullptr) return false;
    struct Search {
        uintptr_t base;
        uintptr_t start = 0, end = 0;
    } search{reinterpret_cast<uintptr_t>(info.dli_fbase)};
    ::dl_iterate_phdr(
        [](dl_phdr_info* object, size_t, void* data) {
            auto& s = *static_cast<Search*>(data);
            if (object->dlpi_addr != s.base) return 0;
            for (int i = 0; i < object->dlpi_phnum; ++i) {
                const ElfW(Phdr)& segment = object->dlpi_phdr[i];
                if (segment.p_type != PT_LOAD) continue;
                const uintptr_t from = object->dlpi_addr + segment.p_vaddr;
                if (s.start == 0 || from < s.start) s.start = from;
                if (from + segment.p_memsz > s.end) s.end = from + segment.p_memsz;
            }
            return 0;
        },
        &search);
    libraryStart = search.start;
    libraryEnd = search.end;
    return libraryStart != 0;
}

inline void noteAllocation() {
    if (on.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}
inline void noteCopy(const void* caller, std::size_t n) {
    if (!on.load(std::memory_order_relaxed)) return;
    const auto at = reinterpret_cast<uintptr_t>(caller);
    if (at >= libraryStart && at < libraryEnd) copiedBytes.fetch_add(n, std::memory_order_relaxed);
}

inline void* copyForward(void* to, const void* from, std::size_t n) {
    void* d = to;
    asm volatile("rep movsb" : "+D"(d), "+S"(from), "+c"(n) : : "memory");
    return to;
}
inline void* copyBackward(void* to, const void* from, std::size_t n) {
    if (n == 0) return to;
    void* d = static_cast<uint8_t*>(to) + n - 1;
    const void* s = static_cast<const uint8_t*>(from) + n - 1;
    asm volatile("std\n\trep movsb\n\tcld" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
    return to;
}

}  // namespace tavim::bench::counters

extern "C" void* memcpy(void* __restrict to, const void* __restrict from, size_t n) noexcept {
    tavim::bench::counters::noteCopy(__builtin_return_address(0), n);
    return tavim::bench::counters::copyForward(to, from, n);
}
extern "C" void* memmove(void* to, const void* from, size_t n) noexcept {
    tavim::bench::counters::noteCopy(__builtin_return_address(0), n);
    const auto d = reinterpret_cast<uintptr_t>(to), s = reinterpret_cast<uintptr_t>(from);
    if (d <= s || d >= s + n) return tavim::bench::counters::copyForward(to, from, n);
    return tavim::bench::counters::copyBackward(to, from, n);
}

extern "C" void* malloc(size_t size) noexcept {
    tavim::bench::counters::noteAllocation();
    return __libc_malloc(size);
}
extern "C" void* calloc(size_t n, size_t size) noexcept {
    tavim::bench::counters::noteAllocation();
    return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t size) noexcept {
    tavim::bench::counters::noteAllocation();
    return __libc_realloc(p, size);
}
extern "C" void free(void* p) noexcept { __libc_free(p); }

void* operator new(std::size_t size) {
    tavim::bench::counters::noteAllocation();
    if (void* p = __libc_malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    tavim::bench::counters::noteAllocation();
    return __libc_malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { __libc_free(p); }
void operator delete[](void* p) noexcept { __libc_free(p); }
void operator delete(void* p, std::size_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::size_t) noexcept { __libc_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { __libc_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { __libc_free(p); }
