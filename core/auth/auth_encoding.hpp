#pragma once

#include <optional>
#include <string>

namespace wek::auth {

// Standard base64 (RFC 4648) with "=" padding and no line breaks.
std::string base64Encode(const std::string& bytes);
// base64url without padding, as PKCE wants it.
std::string base64UrlEncode(const std::string& bytes);
// Standard base64 with its "=" padding, nothing else: no blanks or line breaks, padding only
// at the end, no bits set past the data. Nothing for other text, with why in fault.
std::optional<std::string> base64Decode(const std::string& text, std::string* fault = nullptr);
// The same for base64url (RFC 4648 section 5, "-" and "_"), whose "=" padding is optional.
std::optional<std::string> base64UrlDecode(const std::string& text, std::string* fault = nullptr);
// Form value escaping: letters, digits and -_.!~*'() stay, every other byte becomes %XX.
std::string formEscape(const std::string& value);
// URL-safe random text carrying the given number of random bytes.
std::string randomToken(std::size_t bytes);
// The PKCE S256 challenge of a verifier: base64url(SHA-256(verifier)).
std::string pkceChallenge(const std::string& verifier);

}  // namespace wek::auth
