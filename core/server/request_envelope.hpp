#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace wek {

// The members of a request envelope that the stub operations need, as the full parse of its
// text would give them.
struct RequestEnvelope {
    std::string feature;
    std::string operation;
    std::string transactionId;  // empty when absent
    std::unordered_map<std::string, std::string> params;  // the payload's members
};

// Reads the envelope without building a tree, for the plain requests most clients send: one
// object of text members without escapes or bytes outside printable ASCII, "payload" (if any)
// an object of such members or of integers of at most 15 digits, no name twice, "feature" and
// "operation" present. Anything else, valid or not, gives nothing: the full parse then answers it.
std::optional<RequestEnvelope> readPlainEnvelope(std::string_view text);

// The envelope by the full parse, when it is one the stub operations take as it stands: an
// object with text "feature" and "operation" and, if any, a text "transactionId". Every other
// text is left to the handler that answers it.
std::optional<RequestEnvelope> readFullEnvelope(std::string_view text);

}  // namespace wek
