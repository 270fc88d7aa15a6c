#include "core/utils/client_id.hpp"

namespace wek::utils {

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
        out += digits[c >> 4];
        out += digits[c & 0x0F];
    }
    return out;
}

}  // namespace wek::utils
