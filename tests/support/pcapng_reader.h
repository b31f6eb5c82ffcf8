/*
 * Loads a whole capture into memory in the constructor and parses it in one pass; the accessors
 * then only hand out what was stored. The walk keeps interface descriptions (type 1) and packets
 * (type 6) in file order and steps over blocks of other types by their length. A failure leaves
 * the entries parsed before it in place, so a test should look at ok() before it relies on the
 * lists.
 */
#pragma once
// A reader of the library's own captures for tests that cannot run tshark:
// the interfaces (link type, if_name, if_description) and the packets
// (interface, epb_flags, timestamp, bytes), walked block by block by their
// lengths. It checks what a reader needs: the section header and its byte
// order, each block's two equal lengths, every packet on a described
// interface. ok() false says where the file went wrong.

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tavim::test {

class PcapngReader {
public:
    struct Interface {
        uint16_t linkType = 0;
        std::string name;
        std::string description;
    };
    struct Packet {
        // Index into interfaces(); read() stores no packet whose index is out of range.
        uint32_t interfaceId = 0;
        uint32_t flags = 0;  // epb_flags: 1 inbound, 2 outbound
        uint64_t microseconds = 0;
        std::vector<uint8_t> bytes;
    };

    explicit PcapngReader(const std::string& path) {
        // A file that cannot be opened yields no bytes, which read() reports as a missing section
        // header.
        std::ifstream in(path, std::ios::binary);
        const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), {});
        read(file);
    }

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::vector<Interface>& interfaces() const { return interfaces_; }
    const std::vector<Packet>& packets() const { return packets_; }

private:
    // Copies because the bytes may be unaligned, and keeps the machine's byte order, which read()
    // has checked first.
    static uint32_t u32(const uint8_t* p) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    static uint16_t u16(const uint8_t* p) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }

    // Calls take(code, value, length) for each option in [at, end).
    template <class Take>
    bool options(const uint8_t* at, const uint8_t* end, Take take) {
        while (end - at >= 4) {
            const uint16_t code = u16(at), length = u16(at + 2);
            at += 4;
            if (code == 0) return true;
            if (length > end - at) return fail("an option runs past its block");
            take(code, at, length);
            // Values are padded to four bytes: a length of 5 advances by 8.
            at += (length + 3u) & ~3u;
        }
        return true;
    }

    // Keeps the first message only, since an overrunning option does not stop the walk and a later
    // block may fail too.
    bool fail(const std::string& why) {
        if (error_.empty()) error_ = why;
        return false;
    }

    void read(const std::vector<uint8_t>& file) {
        // The first constant reads the same in either byte order, so the one at offset 8 settles
        // the order.
        if (file.size() < 28 || u32(file.data()) != 0x0A0D0D0A || u32(file.data() + 8) != 0x1A2B3C4D) {
            fail("no section header in this machine's byte order");
            return;
        }
        std::size_t at = 0;
        while (at < file.size()) {
            if (file.size() - at < 12) {
                fail("a cut block at " + std::to_string(at));
                return;
            }
            const uint8_t* b = file.data() + at;
            const uint32_t type = u32(b), length = u32(b + 4);
            // The bounds are tested before the trailing length is read, and the minimum of 12 also
            // keeps a zero length from looping forever.
            if (length < 12 || length % 4 != 0 || length > file.size() - at || u32(b + length - 4) != length) {
                fail("a block of bad length at " + std::to_string(at));
                return;
            }
            // Options stop before the trailing copy of the length.
            const uint8_t* end = b + length - 4;
            if (type == 1) {
                Interface i;
                i.linkType = u16(b + 8);
                options(b + 16, end, [&](uint16_t code, const uint8_t* v, uint16_t n) {
                    if (code == 2) i.name.assign(reinterpret_cast<const char*>(v), n);
                    if (code == 3) i.description.assign(reinterpret_cast<const char*>(v), n);
                });
                interfaces_.push_back(i);
            } else if (type == 6) {
                Packet p;
                p.interfaceId = u32(b + 8);
                // High half first: halves 1 and 5 give 4294967301.
                p.microseconds = (uint64_t{u32(b + 12)} << 32) | u32(b + 16);
                const uint32_t captured = u32(b + 20);
                if (captured > end - (b + 28)) {
                    fail("a packet runs past its block");
                    return;
                }
                if (p.interfaceId >= interfaces_.size()) {
                    fail("a packet on an interface not described before it");
                    return;
                }
                p.bytes.assign(b + 28, b + 28 + captured);
                // Options start after the padded packet bytes: 5 captured bytes put them at offset
                // 36. Without a four-byte option 2, flags stays 0.
                options(b + 28 + ((captured + 3u) & ~3u), end, [&](uint16_t code, const uint8_t* v, uint16_t n) {
                    if (code == 2 && n == 4) p.flags = u32(v);
                });
                packets_.push_back(std::move(p));
            }
            at += length;
        }
    }

    std::string error_;
    std::vector<Interface> interfaces_;
    std::vector<Packet> packets_;
};

}  // namespace tavim::test
