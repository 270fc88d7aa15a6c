// Fuzz entry of the sign-in texts from outside: base64 and base64url as the service sends them
// (a text that decodes encodes back to itself, so nothing loose is taken) and certificates,
// as PEM text and, wrapped in PEM, as the DER bytes inside.
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "core/auth/auth_encoding.hpp"
#include "core/auth/certificate_validity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string fault;
    if (const auto bytes = wek::auth::base64Decode(text, &fault)) {
        if (!fault.empty() || wek::auth::base64Encode(*bytes) != text) std::abort();
    } else if (fault.empty()) {
        std::abort();  // a refusal names its fault
    }
    fault.clear();
    if (const auto bytes = wek::auth::base64UrlDecode(text, &fault)) {
        std::string unpadded = text;
        while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
        if (wek::auth::base64UrlEncode(*bytes) != unpadded) std::abort();
    } else if (fault.empty()) {
        std::abort();
    }
    const std::time_t now = 1798000000;
    const std::string der = "-----BEGIN CERTIFICATE-----\n" + wek::auth::base64Encode(text) + "\n-----END CERTIFICATE-----\n";
    for (const std::string& pem : {text, der}) {
        const auto validity = wek::auth::certificateValidityOf(pem);
        if (validity.file != wek::auth::CertificateValidity::File::Read &&
            validity.file != wek::auth::CertificateValidity::File::Unparsable) {
            std::abort();
        }
        (void)wek::auth::unusableCertificateReason(pem, "", now);
    }
    return 0;
}
