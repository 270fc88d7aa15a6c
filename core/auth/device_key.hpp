#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace wek::auth {

// A new RSA-2048 key (exponent 65537) as unencrypted PKCS #8 PEM; nothing on failure.
std::optional<std::string> generateRsaKeyPem();
// A PKCS #10 request (version 0, subject CN "WEK Device", SHA-256) for the PEM key; empty on failure.
std::string makeCertificateRequestPem(const std::string& keyPem);

// The public half (DER SubjectPublicKeyInfo) of a PEM private key; nothing when unreadable.
std::optional<std::string> publicKeyOf(const std::string& keyPem);
// The public key (DER SubjectPublicKeyInfo) of the first certificate in PEM text; nothing
// when there is none.
std::optional<std::string> certificatePublicKey(const std::string& certPem);

// True when the first certificate in certPem is issued for the PEM private key.
bool certificateMatchesKey(const std::string& certPem, const std::string& keyPem);
// What every refusal of a certificate issued for another key says.
inline constexpr char kCertificateKeyMismatch[] = "Certificate does not match the device key";

// publicKeyOf, remembered for the last key text (by its SHA-256 digest, never the text
// itself): the gate asks on every request.
class PublicKeyCache {
public:
    std::optional<std::string> of(const std::string& keyPem);

private:
    std::mutex mutex_;
    bool valid_ = false;
    std::string keyDigest_;
    std::optional<std::string> publicKey_;
};

// The device key stored under service and account; nothing when it is absent or does not
// read as a private key (an empty or cut file left by a failed write counts as no key).
std::optional<std::string> loadDeviceKey(const std::string& service, const std::string& account);

// Makes sure the secure store holds a device key under service and account: the stored one
// is kept when it reads as a key, else a new one is generated and saved over it. All of it
// under a lock on the secure store between processes; StoreBusy when another process held
// that lock for longer than kKeyLockWait.
enum class StoredKey { Existing, Created, GenerationFailed, SaveFailed, StoreBusy };
inline constexpr std::chrono::milliseconds kKeyLockWait{5000};
StoredKey ensureStoredKey(const std::string& service, const std::string& account);

}  // namespace wek::auth
