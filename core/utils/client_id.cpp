/*
 * Turns a client's routing id into text in two ways. opaqueClientKey hashes it with SipHash under
 * a key drawn once per process, so equal ids give equal names during one run and the name does not
 * show the id. formatClientId keeps the id readable, as itself or as hex.
 */
#include "core/utils/client_id.hpp"

#include <sys/random.h>

#include <chrono>
#include <cstdint>
#include <cstring>

namespace wek::utils {

namespace {

// b must lie between 1 and 63, as a shift by 64 is undefined.
uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void sipRound(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
}

// SipHash-2-4 of the bytes under the 128-bit key (k0, k1).
uint64_t sipHash(uint64_t k0, uint64_t k1, const std::string& bytes) {
    uint64_t v0 = 0x736f6d6570736575ULL ^ k0;
    uint64_t v1 = 0x646f72616e646f6dULL ^ k1;
    uint64_t v2 = 0x6c7967656e657261ULL ^ k0;
    uint64_t v3 = 0x7465646279746573ULL ^ k1;
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    const auto word = [&](std::size_t at, std::size_t count) {
        uint64_t m = 0;
        // Assembles the bytes lowest first, so the hash does not depend on the machine's byte
        // order.
        for (std::size_t k = 0; k < count; ++k) m |= uint64_t(static_cast<unsigned char>(bytes[at + k])) << (8 * k);
        return m;
    };
    for (; i + 8 <= n; i += 8) {
        const uint64_t m = word(i, 8);
        v3 ^= m;
        sipRound(v0, v1, v2, v3);
        sipRound(v0, v1, v2, v3);
        v0 ^= m;
    }
    // The closing word holds the 0 to 7 leftover bytes, with the length in its top byte. For 10
    // bytes, the ninth and tenth fill the low 16 bits and 0x0A the top.
    const uint64_t last = word(i, n - i) | (uint64_t(n & 0xff) << 56);
    v3 ^= last;
    sipRound(v0, v1, v2, v3);
    sipRound(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xff;
    for (int r = 0; r < 4; ++r) sipRound(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

struct ProcessKey {
    uint64_t k[2] = {0, 0};
    ProcessKey() {
        if (::getrandom(k, sizeof k, 0) != static_cast<ssize_t>(sizeof k)) {
            k[0] = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
            k[1] = rotl(k[0], 29) ^ reinterpret_cast<std::uintptr_t>(this);
        }
    }
};

}  // namespace

std::string opaqueClientKey(const std::string& id) {
    // Built on first use, and by one thread only even when several arrive together.
    static const ProcessKey key;
    const uint64_t h = sipHash(key.k[0], key.k[1], id);
    static const char* digits = "0123456789abcdef";
    std::string out = "c";
    // Shifts 60 down to 0 give 16 digits with leading zeros kept, so the name is 17 characters
    // long.
    for (int shift = 60; shift >= 0; shift -= 4) out += digits[(h >> shift) & 0xF];
    return out;
}

std::string formatClientId(const std::string& id) {
    if (id.empty()) return "(empty)";
    bool printable = id.size() < 32;
    for (unsigned char c : id) {
        if (c < 0x20 || c > 0x7E) {
            printable = false;
            break;
        }
    }
    if (printable) return id;
    static const char* digits = "0123456789abcdef";
    std::string out = "0x";
    out.reserve(2 + id.size() * 2);
    for (unsigned char c : id) {
        // High half first: the bytes 0x00 0x6B become "0x006b".
        out += digits[c >> 4];
        out += digits[c & 0x0F];
    }
    return out;
}

}  // namespace wek::utils
