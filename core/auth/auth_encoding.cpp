/*
 * Turns raw bytes into base64, base64url and form-escaped text, and decodes both base64 forms
 * strictly. The two decoders share decodeStrict and differ in their last two letters and in
 * whether padding must be present. Random tokens and PKCE challenges are binary data passed
 * through base64UrlEncode. No state is kept between calls.
 */
#include "core/auth/auth_encoding.hpp"

#include <cstdint>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace wek::auth {

std::string base64Encode(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    // Each started group of 3 bytes takes 4 letters, so 4 bytes give 8. EVP_EncodeBlock also
    // writes a NUL after them, which lands on the string's own terminator.
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string base64UrlEncode(const std::string& bytes) {
    std::string s = base64Encode(bytes);
    while (!s.empty() && s.back() == '=') s.pop_back();
    for (char& c : s) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return s;
}

namespace {

// The value of c in the alphabet whose last two letters are c62 and c63, or -1.
int base64Value(char c, char c62, char c63) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == c62) return 62;
    if (c == c63) return 63;
    return -1;
}

// Checks letters, length and padding before decoding anything. fault may be null and is left
// untouched on success.
std::optional<std::string> decodeStrict(const std::string& text, char c62, char c63, bool paddingRequired,
                                        std::string* fault) {
    const auto fail = [&](std::string why) -> std::optional<std::string> {
        if (fault) *fault = std::move(why);
        return std::nullopt;
    };
    if (text.empty()) return fail("no base64 text");
    std::size_t data = text.size();
    while (data > 0 && text[data - 1] == '=') --data;
    const std::size_t padding = text.size() - data;
    for (std::size_t i = 0; i < data; ++i) {
        // Trailing '=' were stripped above, so one met here has other text after it: "TQ=A" fails
        // at byte 2.
        if (text[i] == '=') return fail("padding at byte " + std::to_string(i) + " before the end");
        if (base64Value(text[i], c62, c63) < 0) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            return fail("byte " + std::to_string(i) + " (0x" + "0123456789abcdef"[c >> 4] + "0123456789abcdef"[c & 15] +
                        ") is not in the base64 alphabet");
        }
    }
    // A group ends in 0, 2 or 3 letters; padding, when there is any, fills it to 4 exactly.
    const std::size_t tail = data % 4;
    if (tail == 1) return fail("length of " + std::to_string(data) + " letters cannot be base64");
    const std::size_t wantedPadding = tail == 0 ? 0 : 4 - tail;
    if (padding != 0 && padding != wantedPadding) return fail("wrong padding: " + std::to_string(padding) + " '='");
    // By now padding is either right or absent, so this refuses "TQ" as standard base64 while
    // base64url accepts it.
    if (paddingRequired && padding != wantedPadding) return fail("missing '=' padding");
    std::string out;
    out.reserve(data / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < data; ++i) {
        // For "TQ==", T is 19 and Q is 16, so bits is 19 * 64 + 16 = 1232 with count 12; shifting
        // right by 4 gives 77, 'M'.
        bits = (bits << 6) | static_cast<std::uint32_t>(base64Value(text[i], c62, c63));
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    // The bits of the last letter past the last byte are zero in any encoder's output.
    if ((bits & ((1u << count) - 1)) != 0) return fail("last letter has bits past the end of the data");
    return out;
}

}  // namespace

std::optional<std::string> base64Decode(const std::string& text, std::string* fault) {
    return decodeStrict(text, '+', '/', true, fault);
}

std::optional<std::string> base64UrlDecode(const std::string& text, std::string* fault) {
    return decodeStrict(text, '-', '_', false, fault);
}

std::string formEscape(const std::string& value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // As unsigned char, bytes from 0x80 up cannot become negative indexes into kHex. A space
    // becomes %20, not '+'.
    for (const unsigned char c : value) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_' || c == '.' || c == '!' || c == '~' || c == '*' || c == '\'' || c == '(' || c == ')';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string randomToken(std::size_t bytes) {
    std::string raw(bytes, '\0');
    // Any result but 1 is a failure and throws, so the zero-filled buffer cannot pass for a token.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
        throw std::runtime_error("no random bytes available");
    }
    return base64UrlEncode(raw);
}

std::string pkceChallenge(const std::string& verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    // The explicit length keeps zero bytes of the digest; its 32 bytes become 43 letters.
    return base64UrlEncode(std::string(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace wek::auth
