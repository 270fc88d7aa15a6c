#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace wek::auth {

// Owner-only files, one per service and account, in the secure store directory (mode 0700).
// Entries are created 0600 before any byte is written and never opened through a link.
class SecureStorage {
public:
    // The most an entry holds (a device key's PEM text is under 2 KiB); a larger file is no entry.
    static constexpr std::size_t kMaxEntryBytes = 32 * 1024;

    static bool save(const std::string& service, const std::string& account, const std::string& data);
    // The entry's bytes; nothing when it is absent, unreadable, no regular file, linked twice or
    // larger than kMaxEntryBytes (an empty entry is present). Never blocks.
    static std::optional<std::string> load(const std::string& service, const std::string& account);
    // True when the entry is gone afterwards, also when it never existed.
    static bool remove(const std::string& service, const std::string& account);

private:
    // The entry's file; prepares the directory and throws std::runtime_error when it is refused.
    static std::string getSecurePath(const std::string& service, const std::string& account);
};

}  // namespace wek::auth
