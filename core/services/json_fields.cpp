/*
 * Reads optional members of a JSON object: both readers share one lookup, which answers an absent
 * key with null, so the fallback applies, and throws FieldTypeError when the container is no
 * object.
 */
#include "core/services/json_fields.hpp"

namespace wek::services {

using nlohmann::json;

namespace {

const json* findMember(const json& container, const char* containerName, const char* key) {
    if (!container.is_object()) {
        throw FieldTypeError(std::string("'") + containerName + "' must be an object, but is " +
                             container.type_name());
    }
    // Points into container, so it holds only while container lives unchanged.
    auto it = container.find(key);
    return it == container.end() ? nullptr : &*it;
}

}  // namespace

std::string stringField(const json& container, const char* containerName, const char* key,
                        const std::string& fallback) {
    const json* value = findMember(container, containerName, key);
    if (value == nullptr) return fallback;
    // Present but null is not absent: it throws too, as 5 does with "but is number".
    if (!value->is_string()) {
        throw FieldTypeError(std::string("'") + key + "' must be a string, but is " + value->type_name());
    }
    return value->get<std::string>();
}

json anyField(const json& container, const char* containerName, const char* key, json fallback) {
    // An explicit null member is returned as null, not replaced by fallback.
    const json* value = findMember(container, containerName, key);
    return value == nullptr ? std::move(fallback) : *value;
}

}  // namespace wek::services
