#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace wek::auth {

// Where sign-in material lives; computed from the environment at every call. The home folder
// may be a link and is resolved once; every folder below it that the storage creates or uses
// must be a real directory of ours that group and others cannot write (see ensureSafeFolder).
// Without HOME the working directory takes its place.

// HOME/Library/Application Support/WEK/Auth, or ./auth_data without HOME.
std::filesystem::path authBaseDirectory();
// "Secure" below the base directory, or ./.wek_auth_secure without HOME.
std::filesystem::path secureStoreDirectory();
// Checks (creating what is missing) every folder from the home folder down to the base
// directory, or to the user's folder below it, and returns it. Throws std::runtime_error at the
// first folder refused, so nothing is created or written below it.
std::filesystem::path prepareAuthFolder(const std::string& userId = {});
// The same for the secure store directory (mode 0700).
std::filesystem::path prepareSecureStore();
// The prepared base directory, or why it was refused: then path is empty and nothing may be
// read, written or removed for the sign-in (there is no fallback to the working directory).
struct AuthStore {
    std::string path;
    std::string refusal;
};
// prepareAuthFolder() as an AuthStore. Logs "Created auth storage directory: {}" or
// "Failed to create auth storage directory: {}".
AuthStore prepareAuthBaseDirectory();
// Where a folder of the store (the base directory, a folder below it, the secure store) stands
// now, checked folder by folder from the home folder down without creating or changing any:
// each must be a real folder of ours that group and others cannot write. Missing: a folder on
// the way is gone (nothing is in it); Refused: refusal says which folder and why.
struct StoreFolderCheck {
    enum class State { Fine, Missing, Refused };
    State state = State::Fine;
    std::string refusal;
};
StoreFolderCheck checkStoreFolder(const std::filesystem::path& folder);
// HOME, or "." when HOME is not set.
std::string homeOrDot();
// The first existing root CA file: WEK_CA_CERT_PATH, then the usual places; empty when none.
std::string findCaCertificate();
// WEK_USE_DEV_CERTS unset or exactly "1".
bool developmentMode();
// The longest user id the store can hold: its key's file name ("com.wek.studio.auth.private_key.
// <id>.bin") and that file's temporary name while it is written (with a pid and 12 hex digits)
// must stay within the 255 bytes of a file name.
inline constexpr std::size_t kMaxUserIdBytes = 255 - (36 + 1 + 1 + 10 + 1 + 12 + 4);
// A user id that names exactly one directory: not empty, ".", "..", no "/", "\\" or NUL.
bool isPlainDirectoryName(const std::string& name);
// A plain directory name that names none of the store's own folders or files ("Secure",
// "certificate.crt", "profile.json", the debug log ...), whatever its case: a user id that
// may have a folder of its own below the base directory.
bool isUserFolderName(const std::string& name);

}  // namespace wek::auth
