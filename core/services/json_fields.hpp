#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

namespace wek::services {

// A member of a message with the wrong type; the text names the member and the type it needs,
// e.g. "'pipelineId' must be a string, but is number".
class FieldTypeError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// `container` must be an object (else "'<containerName>' must be an object, but is ...").
// The member `key` as a string, or `fallback` when it is absent.
std::string stringField(const nlohmann::json& container, const char* containerName, const char* key,
                        const std::string& fallback = std::string());
// The member `key` as it is, or `fallback` when it is absent.
nlohmann::json anyField(const nlohmann::json& container, const char* containerName, const char* key,
                        nlohmann::json fallback);

}  // namespace wek::services
