/*
 * Answers whether a user counts as signed in by looking at environment variables and files on
 * disk, with nothing kept in memory between calls. findStorage picks one user directory and the
 * key file that belongs to it, and getStatus, getCertificatePath and exportPrivateKey each run
 * that search again, so two calls can give different answers when the files change in between. The
 * sign-in and sign-out requests share one fixed failure result and touch no file.
 */
#include "core/device/stored_certificate_auth.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "core/utils/logger.hpp"

namespace wek::device::stubs::kadrel::internal {

namespace fs = std::filesystem;
namespace logger = wek::utils::logger;

namespace {

constexpr const char* kNotAvailable = "Auth feature not initialized";
constexpr const char* kKeyService = "com.wek.studio";

std::string home() {
    const char* h = std::getenv("HOME");
    return h ? std::string(h) : std::string();
}

// An unset HOME and an empty one are treated alike: both lead to a directory relative to the
// working directory.
fs::path baseDirectory() {
    const std::string h = home();
    if (h.empty()) return fs::path(".") / "auth_data";
    return fs::path(h) / "Library" / "Application Support" / "WEK" / "Auth";
}

// With a HOME the key directory lies inside the base directory, which is why findStorage has to
// skip the name "Secure" when it lists users there.
fs::path secureDirectory() {
    if (home().empty()) return fs::path(".") / ".wek_auth_secure";
    return baseDirectory() / "Secure";
}

// The secure store names one file per service and account, with path separators replaced.
fs::path keyFileFor(const std::string& userId) {
    // A user id "a/b" makes the name end in ".auth.private_key.a_b.bin", so the id cannot add a
    // directory level; an empty id leaves the user part out.
    std::string name = std::string(kKeyService) + "." + (userId.empty() ? "auth.private_key" : "auth.private_key." + userId) + ".bin";
    for (char& c : name) {
        if (c == '/' || c == ':' || c == '\\') c = '_';
    }
    return secureDirectory() / name;
}

// The error_code overload turns a failed lookup, such as a directory that may not be entered, into
// false instead of an exception.
bool pathExists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// Opening alone is not enough: peek tries to read the first byte, so an empty key file counts as
// unreadable.
bool readable(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return in && in.peek() != std::ifstream::traits_type::eof();
}

IDeviceStub::OperationResult unavailable(const std::string& transactionId) {
    IDeviceStub::OperationResult r;
    r.error = kNotAvailable;
    r.transactionId = transactionId;
    return r;
}

}  // namespace

bool developmentMode() {
    const char* v = std::getenv("WEK_USE_DEV_CERTS");
    return v == nullptr || std::string(v) == "1";
}

StoredCertificateAuth::Storage StoredCertificateAuth::findStorage() {
    const fs::path base = baseDirectory();
    std::error_code ec;
    // A base directory that does not exist sets ec and ends the loop at once without throwing. The
    // listing order is unspecified, so with several complete users the one found is whichever the
    // file system names first.
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_directory(ec) || it->path().filename() == "Secure") continue;
        const std::string user = it->path().filename().string();
        // Both files must be there; a user with a certificate but no key file is passed over and
        // the search goes on.
        if (pathExists(it->path() / "certificate.crt") && pathExists(keyFileFor(user))) {
            return {it->path().string(), keyFileFor(user).string()};
        }
    }
    return {base.string(), keyFileFor("").string()};
}

std::string StoredCertificateAuth::getStatus() const {
    if (developmentMode()) return "authenticated";
    const Storage storage = findStorage();
    // The certificate only has to exist, while the key file must also give at least one byte.
    const bool signedIn = pathExists(fs::path(storage.directory) / "certificate.crt") && readable(storage.keyFile);
    return signedIn ? "authenticated" : "unauthenticated";
}

IDeviceStub::OperationResult StoredCertificateAuth::signIn() { return unavailable("auth-direct-signin"); }

IDeviceStub::OperationResult StoredCertificateAuth::signOut() { return unavailable("auth-direct-signout"); }

// Since no subscription can ever be handed out here, unsubscribe below has nothing to undo.
Subscription StoredCertificateAuth::subscribe(DeviceStateCallback) { throw std::runtime_error(kNotAvailable); }

void StoredCertificateAuth::unsubscribe(Subscription) {}

std::string StoredCertificateAuth::getCertificatePath() const { return findStorage().directory + "/certificate.crt"; }

std::string StoredCertificateAuth::getCaCertificatePath() const {
    // A configured path that does not exist is not an error: the search moves on to the usual
    // places.
    if (const char* configured = std::getenv("WEK_CA_CERT_PATH"); configured && pathExists(configured)) {
        return configured;
    }
    const std::string h = home().empty() ? "." : home();
    for (const std::string& candidate :
         {h + "/.wek-interface/certs/root-ca.crt", h + "/.wek/certs/root-ca.crt",
          std::string("/usr/local/share/wek/certs/root-ca.crt")}) {
        if (pathExists(candidate)) return candidate;
    }
    logger::warn("Root CA certificate not found. Set WEK_CA_CERT_PATH env var or install certs.");
    return {};
}

bool StoredCertificateAuth::exportPrivateKey(const std::string& path) const {
    std::ifstream in(findStorage().keyFile, std::ios::binary);
    if (!in) return false;
    // The whole key is read before the target is opened, so a missing or empty key leaves an
    // existing file at path untouched.
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (pem.empty()) return false;

    // Owner-only from creation on, so the key is never readable by others, not even briefly.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
    if (fd < 0) return false;
    // The mode given to open applies only to a file it creates, so an existing file gets its
    // permissions tightened here, before the first key byte goes in.
    bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    std::size_t written = 0;
    while (ok && written < pem.size()) {
        // One write may take fewer bytes than asked for, so the loop goes on from the count
        // already written.
        const ssize_t n = ::write(fd, pem.data() + written, pem.size() - written);
        if (n <= 0) {
            ok = false;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    // close stands first so that the descriptor is released even when ok is already false; an
    // error reported on closing also makes the export fail.
    ok = (::close(fd) == 0) && ok;
    return ok;
}

}  // namespace wek::device::stubs::kadrel::internal
