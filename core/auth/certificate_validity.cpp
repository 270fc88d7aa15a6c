#include "core/auth/certificate_validity.hpp"

#include <sys/stat.h>

#include <limits>
#include <memory>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/auth/device_key.hpp"
#include "core/auth/owner_only_files.hpp"

namespace wek::auth {

namespace {

bool toTime(const ASN1_TIME* t, std::time_t& out) {
    std::tm tm{};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return false;
    out = ::timegm(&tm);
    return true;
}

}  // namespace

CertificateValidity certificateValidityOf(const std::string& pem) {
    CertificateValidity v;
    v.file = CertificateValidity::File::Unparsable;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio) return v;
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
    if (!cert) return v;
    // A date that cannot be read counts as outside the validity period.
    if (!toTime(X509_get0_notBefore(cert.get()), v.notBefore)) v.notBefore = std::numeric_limits<std::time_t>::max();
    if (!toTime(X509_get0_notAfter(cert.get()), v.notAfter)) v.notAfter = 0;
    v.publicKey = certificatePublicKey(pem).value_or(std::string());
    v.file = CertificateValidity::File::Read;
    return v;
}

CertificateValidity readCertificateValidity(const std::string& path) {
    CertificateValidity v;
    // Opened like every other file of the store: a FIFO, a link or a huge file in its place
    // is refused at once, never waited on or read whole.
    const StoreFile file = readStoreFile(path, kMaxCertificateBytes);
    switch (file.status) {
        case StoreFile::Status::Missing: return v;
        case StoreFile::Status::Refused: v.file = CertificateValidity::File::Unopenable; return v;
        case StoreFile::Status::Read: break;
    }
    return certificateValidityOf(file.text);
}

std::string unusableCertificateReason(const std::string& pem, const std::string& keyPem, std::time_t now) {
    // A file the status checks would refuse to read is not saved.
    if (pem.size() > kMaxCertificateBytes) {
        return "The certificatePem from the service is larger than " + std::to_string(kMaxCertificateBytes) + " bytes";
    }
    if (!certificatePublicKey(pem)) return kNotACertificate;
    if (!certificateMatchesKey(pem, keyPem)) return kCertificateKeyMismatch;
    const CertificateValidity v = certificateValidityOf(pem);
    if (v.expiredAt(now)) return "The certificate from the service has expired";
    if (v.notYetValidAt(now)) return "The certificate from the service is not valid yet";
    return {};
}

CertificateValidity CertificateValidityCache::read(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    const Stamp stamp{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
                      static_cast<unsigned long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
                      static_cast<long long>(st.st_mtim.tv_nsec)};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (valid_ && path_ == path && stamp_ == stamp) return cached_;
    }
    const CertificateValidity fresh = readCertificateValidity(path);
    // An unopenable file may become readable without changing its stamp: never cached.
    if (fresh.file == CertificateValidity::File::Unopenable) return fresh;
    std::lock_guard<std::mutex> lock(mutex_);
    path_ = path;
    stamp_ = stamp;
    cached_ = fresh;
    valid_ = true;
    return fresh;
}

}  // namespace wek::auth
