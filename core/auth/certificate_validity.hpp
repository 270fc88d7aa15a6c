#pragma once

#include <cstddef>
#include <ctime>
#include <mutex>
#include <string>

namespace wek::auth {

// What a PEM certificate file says about its validity period.
struct CertificateValidity {
    enum class File { Missing, Unopenable, Unparsable, Read };
    File file = File::Missing;
    std::time_t notBefore = 0;
    std::time_t notAfter = 0;
    std::string publicKey;  // DER SubjectPublicKeyInfo of the certificate's key

    // Expired at the notAfter instant already (the sign-in feature's rule).
    bool expiredAt(std::time_t now) const { return notAfter <= now; }
    // Expired only once notAfter is earlier than now (the standalone manager's rule).
    bool endedBefore(std::time_t now) const { return notAfter < now; }
    bool notYetValidAt(std::time_t now) const { return notBefore > now; }
};

// The most a certificate file of the store holds (one certificate is a few kilobytes).
inline constexpr std::size_t kMaxCertificateBytes = 64 * 1024;

// Reads the first certificate of PEM text (Unparsable or Read).
CertificateValidity certificateValidityOf(const std::string& pem);
// Reads the first certificate of a PEM file, opened without blocking or following a link; a
// file that is no regular file, has a second link or exceeds kMaxCertificateBytes is Unopenable.
CertificateValidity readCertificateValidity(const std::string& path);
// What a "certificatePem" that holds no readable PEM certificate is reported as.
inline constexpr char kNotACertificate[] = "The certificatePem from the service is not a certificate";
// Why a certificate from the service cannot be saved for the PEM device key at now: it is no
// certificate (kNotACertificate), is for another key (kCertificateKeyMismatch), has expired,
// is not valid yet, or is larger than kMaxCertificateBytes; empty when it can.
std::string unusableCertificateReason(const std::string& pem, const std::string& keyPem, std::time_t now);

// readCertificateValidity, remembered for as long as the file's identity, size and
// modification time stay the same, so frequent checks do not parse the file again.
class CertificateValidityCache {
public:
    CertificateValidity read(const std::string& path);

private:
    std::mutex mutex_;
    std::string path_;
    struct Stamp {
        unsigned long long device = 0, inode = 0, size = 0;
        long long seconds = 0, nanoseconds = 0;
        bool operator==(const Stamp&) const = default;
    } stamp_;
    bool valid_ = false;
    CertificateValidity cached_;
};

}  // namespace wek::auth
