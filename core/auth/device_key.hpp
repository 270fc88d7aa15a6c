#pragma once

#include <optional>
#include <string>

namespace wek::auth {

// A new RSA-2048 key (exponent 65537) as unencrypted PKCS #8 PEM; nothing on failure.
std::optional<std::string> generateRsaKeyPem();
// A PKCS #10 request (version 0, subject CN "WEK Device", SHA-256) for the PEM key; empty on failure.
std::string makeCertificateRequestPem(const std::string& keyPem);

}  // namespace wek::auth
