#include "core/auth/device_credentials.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "core/auth/auth_paths.hpp"
#include "core/auth/owner_only_files.hpp"

namespace wek::auth {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFolderFiles[] = {"certificate.crt", "certificate-key.pem", "profile.json"};

// A real folder of ours reached through no link, so nothing outside the store is touched.
bool ownFolder(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    std::error_code ec;
    const fs::path resolved = fs::canonical(path, ec);
    return !ec && resolved == fs::absolute(path, ec).lexically_normal();
}

// Present at path, as a file of any kind but a folder (a link is removed, not followed).
bool presentEntry(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }
bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The temporary file of a write to a file named target (".<target>.<writer>.tmp").
bool temporaryOf(const std::string& name, const std::string& target) {
    return name.size() > target.size() + 6 && startsWith(name, "." + target + ".") && endsWith(name, ".tmp");
}

// Every entry of folder for which pick holds.
template <typename Pick>
void addEntries(const fs::path& folder, std::vector<fs::path>& out, Pick pick) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (pick(name) && presentEntry(it->path())) out.push_back(it->path());
    }
}

void addFolderFiles(const fs::path& folder, std::vector<fs::path>& out) {
    addEntries(folder, out, [](const std::string& name) {
        for (const char* file : kFolderFiles) {
            if (name == file || temporaryOf(name, file)) return true;
        }
        return false;
    });
}

// Entries are "<service>.auth.private_key[.<user>].bin", and their temporary files.
void addKeys(const fs::path& secure, const std::string& service, std::vector<fs::path>& out) {
    const std::string prefix = service + ".auth.private_key";
    addEntries(secure, out, [&](const std::string& name) {
        if (startsWith(name, "." + prefix) && endsWith(name, ".tmp")) return true;
        if (!startsWith(name, prefix) || !endsWith(name, ".bin") || name.size() < prefix.size() + 4) return false;
        return name.size() == prefix.size() + 4 || name[prefix.size()] == '.';
    });
}

// The store's folders that exist and are ours: the base folder, each folder below it (the
// secure store among them when it lives there) and the secure store.
std::vector<fs::path> storeFolders() {
    std::vector<fs::path> out;
    const fs::path base = authBaseDirectory();
    const fs::path secure = secureStoreDirectory();
    if (ownFolder(base)) {
        out.push_back(base);
        std::error_code ec;
        for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path() != secure && ownFolder(it->path())) out.push_back(it->path());
        }
    }
    if (ownFolder(secure)) out.push_back(secure);
    return out;
}

}  // namespace

std::vector<fs::path> deviceCredentialFiles(const std::string& service) {
    std::vector<fs::path> out;
    try {
        const fs::path secure = secureStoreDirectory();
        for (const fs::path& folder : storeFolders()) {
            // A user id that named the secure store once put its files there: they go too.
            addFolderFiles(folder, out);
            if (folder == secure) addKeys(folder, service, out);
        }
    } catch (const std::exception&) {
        // What was found so far is all that can be said.
    }
    return out;
}

std::vector<fs::path> deviceKeysOutOfReach(const std::string& service) {
    std::vector<fs::path> out;
    try {
        const fs::path secure = secureStoreDirectory();
        std::error_code ec;
        if (ownFolder(secure) || !fs::is_directory(secure, ec)) return out;
        addKeys(secure, service, out);
    } catch (const std::exception&) {
        // What was found so far is all that can be said.
    }
    return out;
}

void removeStaleStoreTemporaries() {
    try {
        for (const fs::path& folder : storeFolders()) removeStaleTemporaryFiles(folder);
    } catch (const std::exception&) {
        // Left for the next time the folder is prepared.
    }
}

}  // namespace wek::auth
