/*
 * Turns PEM text into the forms sign-in compares and sends: private keys and certificates are both
 * reduced to the same DER public-key encoding, so matching them is a plain string comparison. New
 * keys and certificate requests are built in memory and returned as PEM. The stored key goes
 * through ensureStoredKey, which looks, generates and saves under one folder lock, with
 * loadDeviceKey deciding whether the stored text counts as a key. OpenSSL failures come back as an
 * empty result, not an exception.
 */
#include "core/auth/device_key.hpp"

#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "core/auth/auth_paths.hpp"
#include "core/auth/folder_lock.hpp"
#include "core/auth/secure_storage.hpp"
#include "core/utils/logger.hpp"

namespace wek::auth {

namespace logger = wek::utils::logger;

namespace {

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The bytes still belong to the BIO, so they are copied out before the caller's Bio frees them.
std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

std::optional<std::string> publicKeyDer(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_PUBKEY allocates the buffer itself, which is why it is released
    // with OPENSSL_free below.
    const int n = i2d_PUBKEY(key, &der);
    if (n <= 0) return std::nullopt;
    std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    return out;
}

}  // namespace

std::optional<std::string> publicKeyOf(const std::string& keyPem) {
    Bio in(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())), BIO_free);
    if (!in) return std::nullopt;
    Key key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (!key) return std::nullopt;
    return publicKeyDer(key.get());
}

std::optional<std::string> certificatePublicKey(const std::string& certPem) {
    Bio in(BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size())), BIO_free);
    if (!in) return std::nullopt;
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), X509_free);
    if (!cert) return std::nullopt;
    // A borrowed pointer: the certificate keeps ownership, so it must not be wrapped in Key and
    // must not outlive cert.
    EVP_PKEY* key = X509_get0_pubkey(cert.get());
    if (!key) return std::nullopt;
    return publicKeyDer(key);
}

bool certificateMatchesKey(const std::string& certPem, const std::string& keyPem) {
    const auto cert = certificatePublicKey(certPem);
    // Two empty optionals compare equal, so without the first test an unreadable certificate would
    // match an unreadable key.
    return cert && cert == publicKeyOf(keyPem);
}

std::optional<std::string> PublicKeyCache::of(const std::string& keyPem) {
    // Only a digest of the key text is kept: no copy of the private key outlives the call.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(keyPem.data(), keyPem.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        // Without a digest there is nothing to recognise the key by, so it is parsed and the cache
        // stays as it was.
        return publicKeyOf(keyPem);
    }
    const std::string keyDigest(reinterpret_cast<const char*>(digest), length);
    std::lock_guard<std::mutex> lock(mutex_);
    // An unreadable key is remembered too: its empty result is returned until a different text
    // arrives.
    if (!valid_ || keyDigest_ != keyDigest) {
        publicKey_ = publicKeyOf(keyPem);
        keyDigest_ = keyDigest;
        valid_ = true;
    }
    return publicKey_;
}

std::optional<std::string> generateRsaKeyPem() {
    Key key(EVP_RSA_gen(2048), EVP_PKEY_free);
    if (!key) return std::nullopt;
    Bio bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return std::nullopt;
    }
    return bioText(bio.get());
}

std::string makeCertificateRequestPem(const std::string& keyPem) {
    Bio in(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())), BIO_free);
    if (!in) return {};
    Key key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (!key) return {};
    std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
    if (!req || X509_REQ_set_version(req.get(), 0) != 1) return {};
    X509_NAME* name = X509_REQ_get_subject_name(req.get());
    // The name belongs to the request, so this edits it in place. Signing comes last because the
    // signature covers the subject and public key; it returns the signature's length, hence the
    // test for <= 0.
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("WEK Device"), -1,
                                   -1, 0) != 1 ||
        X509_REQ_set_pubkey(req.get(), key.get()) != 1 || X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) {
        return {};
    }
    Bio out(BIO_new(BIO_s_mem()), BIO_free);
    if (!out || PEM_write_bio_X509_REQ(out.get(), req.get()) != 1) return {};
    return bioText(out.get());
}

std::optional<std::string> loadDeviceKey(const std::string& service, const std::string& account) {
    auto pem = SecureStorage::load(service, account);
    if (!pem || !publicKeyOf(*pem)) return std::nullopt;
    return pem;
}

StoredKey ensureStoredKey(const std::string& service, const std::string& account) {
    // Looking, generating and saving are one step between processes: a second server on the
    // same home folder waits, then finds this key, instead of replacing it while its
    // certificate is being requested.
    std::optional<FolderLock> lock;
    try {
        lock.emplace(prepareSecureStore(), kKeyLockWait);
    } catch (const std::exception& e) {
        logger::error("SecureStorage::save failed: {}", e.what());
        return StoredKey::SaveFailed;
    }
    // Also the result when the folder could not be opened for locking, not only when the wait ran
    // out.
    if (!lock->held()) return StoredKey::StoreBusy;
    // Checked only once the lock is held, so a key saved by another process during the wait is
    // found here.
    if (loadDeviceKey(service, account)) return StoredKey::Existing;
    const auto pem = generateRsaKeyPem();
    if (!pem) return StoredKey::GenerationFailed;
    return SecureStorage::save(service, account, *pem) ? StoredKey::Created : StoredKey::SaveFailed;
}

}  // namespace wek::auth
