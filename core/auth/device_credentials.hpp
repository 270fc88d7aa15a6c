#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace wek::auth {

// Every sign-in file the store holds for this device, whoever signed in: the certificate,
// its exported key and the profile of the base folder, of each user folder below it and of
// the secure store, every device key of service in the secure store, and the temporary files
// of writes of any of these that never finished (a kill between write and rename leaves a
// whole key in one). Folders that are refused (a link, someone else's) are not looked into;
// nothing is created. Never throws.
std::vector<std::filesystem::path> deviceCredentialFiles(const std::string& service);

// The device keys of service that are at the secure store's place but out of reach: the folder
// there, or one on the way to it, is refused (a link, someone else's), so they are neither
// removed nor can they be said to be gone. Only looked at, through the links; never throws.
std::vector<std::filesystem::path> deviceKeysOutOfReach(const std::string& service);

// Removes, from every folder of the store that exists, the temporary files left by writers
// that have ended (see removeStaleTemporaryFiles); creates nothing. Never throws.
void removeStaleStoreTemporaries();

}  // namespace wek::auth
