#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "tests/stub/env_guard.hpp"

namespace wek::test {

namespace fs = std::filesystem;

inline std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeText(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

inline unsigned modeOf(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

// A private folder per test, removed afterwards.
inline fs::path freshDirectory(const std::string& name) {
    const fs::path dir = fs::temp_directory_path() / ("wek-auth-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Device certificates for one RSA key, made with the openssl command line: valid.crt,
// expired.crt, future.crt and key.pem in the folder returned.
inline const fs::path& deviceCerts() {
    struct Certs {
        fs::path dir = freshDirectory("certs");
        Certs() {
            const char* src = std::getenv("WEK_SOURCE_DIR");
            const std::string cmd = "bash '" + std::string(src ? src : ".") + "/tests/auth/make_device_certs.sh' '" +
                                    dir.string() + "' >/dev/null";
            if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make_device_certs.sh failed");
        }
        ~Certs() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    };
    static const Certs certs;
    return certs.dir;
}

// Where the sign-in feature keeps its files below a HOME.
inline fs::path authBase(const fs::path& home) { return home / "Library" / "Application Support" / "WEK" / "Auth"; }
inline fs::path keyEntry(const fs::path& home, const std::string& user) {
    return authBase(home) / "Secure" /
           (user.empty() ? std::string("com.wek.studio.auth.private_key.bin")
                         : "com.wek.studio.auth.private_key." + user + ".bin");
}

}  // namespace wek::test
