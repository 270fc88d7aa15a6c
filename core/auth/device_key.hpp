#pragma once

#include <optional>
#include <string>

namespace wek::auth {

// A new RSA-2048 key (exponent 65537) as unencrypted PKCS #8 PEM; nothing on failure.
std::optional<std::string> generateRsaKeyPem();
// A PKCS #10 request (version 0, subject CN "WEK Device", SHA-256) for the PEM key; empty on failure.
std::string makeCertificateRequestPem(const std::string& keyPem);

// Makes sure the secure store holds a device key under service and account: the stored one
// is kept, else a new one is generated and saved.
enum class StoredKey { Existing, Created, GenerationFailed, SaveFailed };
StoredKey ensureStoredKey(const std::string& service, const std::string& account);

}  // namespace wek::auth
