#pragma once

#include <filesystem>
#include <string>

namespace wek::auth {

// Where sign-in material lives; computed from the environment at every call.

// HOME/Library/Application Support/WEK/Auth, or ./auth_data without HOME.
std::filesystem::path authBaseDirectory();
// "Secure" below the base directory, or ./.wek_auth_secure without HOME.
std::filesystem::path secureStoreDirectory();
// Creates the base directory (owner-only) when needed and returns it; "." when that fails.
// Logs "Created auth storage directory: {}" or "Failed to create auth storage directory: {}".
std::string prepareAuthBaseDirectory();
// HOME, or "." when HOME is not set.
std::string homeOrDot();
// The first existing root CA file: WEK_CA_CERT_PATH, then the usual places; empty when none.
std::string findCaCertificate();
// WEK_USE_DEV_CERTS unset or exactly "1".
bool developmentMode();
// A user id that names exactly one directory: not empty, ".", "..", no "/", "\\" or NUL.
bool isPlainDirectoryName(const std::string& name);

}  // namespace wek::auth
