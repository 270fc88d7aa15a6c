#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace wek::auth {

// Every sign-in file the store holds for this device, whoever signed in: the certificate,
// its exported key and the profile of the base folder and of each user folder below it, and
// every device key of service in the secure store. Folders that are refused (a link, someone
// else's) are not looked into; nothing is created. Never throws.
std::vector<std::filesystem::path> deviceCredentialFiles(const std::string& service);

}  // namespace wek::auth
