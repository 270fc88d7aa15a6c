#include "core/auth/device_credentials.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "core/auth/auth_paths.hpp"

namespace wek::auth {

namespace fs = std::filesystem;

namespace {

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

void addFolderFiles(const fs::path& folder, std::vector<fs::path>& out) {
    for (const char* name : {"certificate.crt", "certificate-key.pem", "profile.json"}) {
        if (presentEntry(folder / name)) out.push_back(folder / name);
    }
}

}  // namespace

std::vector<fs::path> deviceCredentialFiles(const std::string& service) {
    std::vector<fs::path> out;
    try {
        const fs::path base = authBaseDirectory();
        const fs::path secure = secureStoreDirectory();
        if (ownFolder(base)) {
            addFolderFiles(base, out);
            std::error_code ec;
            for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
                if (it->path() != secure && ownFolder(it->path())) addFolderFiles(it->path(), out);
            }
        }
        if (ownFolder(secure)) {
            // Entries are "<service>.auth.private_key[.<user>].bin".
            const std::string prefix = service + ".auth.private_key";
            std::error_code ec;
            for (fs::directory_iterator it(secure, ec), end; !ec && it != end; it.increment(ec)) {
                const std::string name = it->path().filename().string();
                if (name.size() < prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
                    name.compare(name.size() - 4, 4, ".bin") != 0) {
                    continue;
                }
                const char next = name[prefix.size()];
                if ((next == '.' || name.size() == prefix.size() + 4) && presentEntry(it->path())) out.push_back(it->path());
            }
        }
    } catch (const std::exception&) {
        // What was found so far is all that can be said.
    }
    return out;
}

}  // namespace wek::auth
