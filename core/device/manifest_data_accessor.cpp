/*
 * Turns the device-specific JSON kept as text in the manifest's metadata into typed tables and
 * answers lookups from them. Construction fills the register maps, then the command types, and
 * last tests the manifest's own required fields. Both table readers go through
 * forEachMetadataObject, which hands them one named JSON object at a time and catches what they
 * throw. Features and plain metadata values get no table here: they are looked up in the
 * referenced manifest at each call.
 */
#include "core/device/manifest_data_accessor.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/utils/json_limits.hpp"
#include "core/utils/logger.hpp"

namespace wek::device::stubs::kadrel::internal {

namespace {

using nlohmann::json;
namespace logger = wek::utils::logger;

// An absent key, a value that is no array and elements that are no strings are passed over without
// an error: ["a", 1, "b"] gives "a" and "b".
std::vector<std::string> parseStringArray(const json& object, const char* key) {
    std::vector<std::string> out;
    auto it = object.find(key);
    if (it != object.end() && it->is_array()) {
        for (const auto& item : *it) {
            if (item.is_string()) out.push_back(item.get<std::string>());
        }
    }
    return out;
}

// The member `key` of `object` as a whole number of the field's type, or `fallback` when absent. A
// number with a fraction or beyond the type (a "count" of 1e10) would convert to garbage, so it
// throws, naming the field; a member of another type throws the library's type error as before.
std::int32_t wholeNumber(const json& object, const char* key, std::int32_t fallback, const std::string& where) {
    const auto it = object.find(key);
    if (it == object.end()) return fallback;
    // Strings, arrays and null are left to get(), whose type error then reaches the catch in
    // forEachMetadataObject.
    if (!it->is_number()) return it->get<std::int32_t>();
    constexpr auto lowest = std::numeric_limits<std::int32_t>::min();
    constexpr auto highest = std::numeric_limits<std::int32_t>::max();
    bool fits = false;
    // Asked first because is_number_integer() is true for unsigned values too. The comparison is
    // done in 64 unsigned bits, since a value above the signed 64-bit range would look negative if
    // read as signed: 3000000000 is above 2147483647 and does not fit.
    if (it->is_number_unsigned()) {
        fits = it->get<std::uint64_t>() <= static_cast<std::uint64_t>(highest);
    } else if (it->is_number_integer()) {
        const auto v = it->get<std::int64_t>();
        fits = v >= lowest && v <= highest;
    } else {
        const double v = it->get<double>();
        // A number written with a point or exponent arrives as a double: 64.0 passes and becomes
        // 64, 1.5 fails on trunc, and 1e10 is whole but above the highest value.
        fits = std::isfinite(v) && std::trunc(v) == v && v >= lowest && v <= highest;
    }
    if (!fits) {
        throw std::out_of_range(where + ": \"" + key + "\" is " + it->dump() + ", not a whole number from " +
                                std::to_string(lowest) + " to " + std::to_string(highest));
    }
    return it->get<std::int32_t>();
}

// Keeps the order of the array. Elements that are no objects or have no name are dropped, but the
// bits are read before the name is tested, so a bad number throws even in a nameless field.
std::vector<BitField> parseBitFields(const json& value, const std::string& where) {
    std::vector<BitField> out;
    if (!value.is_array()) return out;
    for (const auto& item : value) {
        if (!item.is_object()) continue;
        BitField field;
        field.name = item.value("name", std::string());
        field.bits = wholeNumber(item, "bits", 0, where + " field \"" + field.name + "\"");
        if (!field.name.empty()) out.push_back(std::move(field));
    }
    return out;
}

// The pointer leads into the manifest's metadata map, which spares a copy of the text; null means
// the key is absent.
const std::string* findMetadata(const DeviceManifest& manifest, const std::string& key) {
    auto it = manifest.metadata.find(key);
    return it == manifest.metadata.end() ? nullptr : &it->second;
}

// Each object member of the JSON object held as text under the metadata key, by name; a text
// that is no JSON is logged and leaves what was read before it.
template <typename Visit>
void forEachMetadataObject(const DeviceManifest& manifest, const std::string& key, Visit visit) {
    const std::string* text = findMetadata(manifest, key);
    if (text == nullptr) return;
    try {
        json root = wek::utils::parseJsonLimited(*text);
        if (!root.is_object()) return;
        for (auto member = root.begin(); member != root.end(); ++member) {
            // Members of another type are skipped. An exception from visit leaves the loop as
            // well, so one out-of-range number ends the reading of this key: entries stored before
            // it stay, and those after it are not read.
            if (member->is_object()) visit(member.key(), member.value());
        }
    } catch (const std::exception& e) {
        logger::error("Failed to parse {} from manifest metadata: {}", key, std::string(e.what()));
    }
}

}  // namespace

ManifestDataAccessor::ManifestDataAccessor(const DeviceManifest& manifest) : manifest_(manifest) {
    parseRegisterMaps();
    parseCommandTypes();
    validateManifest();
}

// Reads the metadata again over the tables already filled: an entry of the same name is replaced.
// The validation result is left as it was.
void ManifestDataAccessor::parseDeviceSpecificData() {
    parseRegisterMaps();
    parseCommandTypes();
}

// A missing count or bit position becomes 0 and a missing word size 64. The map is built in a
// local and stored once its fields are all read, so a number that throws leaves no half-filled map
// under that name.
void ManifestDataAccessor::parseRegisterMaps() {
    forEachMetadataObject(manifest_, "register_maps", [this](const std::string& name, const json& obj) {
        RegisterMap map;
        const std::string where = "register map \"" + name + "\"";
        map.count = wholeNumber(obj, "count", 0, where);
        map.word_size_bits = wholeNumber(obj, "word_size_bits", DEFAULT_REGISTER_WORD_SIZE_BITS, where);
        if (auto fields = obj.find("fields"); fields != obj.end() && fields->is_array()) {
            for (const auto& f : *fields) {
                if (!f.is_object()) continue;
                RegisterField field;
                field.name = f.value("name", std::string());
                // Built before the bit positions are read, so that the error text names both the
                // map and the field.
                const std::string fieldWhere = where + " field \"" + field.name + "\"";
                field.start_bit = wholeNumber(f, "start_bit", 0, fieldWhere);
                field.end_bit = wholeNumber(f, "end_bit", 0, fieldWhere);
                field.access = f.value("access", std::string());
                if (!field.name.empty()) map.fields.push_back(std::move(field));
            }
        }
        registerMaps_[name] = std::move(map);
    });
}

void ManifestDataAccessor::parseCommandTypes() {
    forEachMetadataObject(manifest_, "command_types", [this](const std::string& name, const json& obj) {
        const std::string where = "command type \"" + name + "\"";
        // The presence of one of the three keys decides the kind, whatever its value: an object
        // with just "uart_error_bits" goes to the Tamrik table, one with none of them to the
        // communication table.
        const bool isRegisterCommand =
            obj.contains("uart_command_bits") || obj.contains("uart_response_bits") || obj.contains("uart_error_bits");
        if (isRegisterCommand) {
            TamrikCommandType type;
            type.applies_to_features = parseStringArray(obj, "applies_to_features");
            type.command_encoding = parseStringArray(obj, "command_encoding");
            // operator[] on a const json object must not be given a missing key, hence the
            // contains() before each use.
            if (obj.contains("uart_command_bits")) type.uart_command_bits = parseBitFields(obj["uart_command_bits"], where + " \"uart_command_bits\"");
            if (obj.contains("uart_response_bits")) type.uart_response_bits = parseBitFields(obj["uart_response_bits"], where + " \"uart_response_bits\"");
            if (obj.contains("uart_error_bits")) type.uart_error_bits = parseBitFields(obj["uart_error_bits"], where + " \"uart_error_bits\"");
            tamrikCommandTypes_[name] = std::move(type);
            return;
        }
        CommunicationCommandType type;
        type.applies_to_features = parseStringArray(obj, "applies_to_features");
        type.command_encoding = parseStringArray(obj, "command_encoding");
        if (obj.contains("stream_element_format")) {
            type.stream_element_format = parseBitFields(obj["stream_element_format"], where + " \"stream_element_format\"");
        }
        if (obj.contains("exporter_format")) type.exporter_format = parseBitFields(obj["exporter_format"], where + " \"exporter_format\"");
        communicationCommandTypes_[name] = std::move(type);
    });
}

// Starts from an empty text so that a repeated call doesn't pile up messages. With both fields
// missing the result is "Missing deviceType; Missing capabilities.features; ". Metadata that could
// not be parsed is logged elsewhere and does not count here.
void ManifestDataAccessor::validateManifest() {
    validationErrors_.clear();
    if (manifest_.deviceType.empty()) validationErrors_ += "Missing deviceType; ";
    if (manifest_.capabilities.features.empty()) validationErrors_ += "Missing capabilities.features; ";
}

const std::unordered_map<std::string, FeatureCapability>& ManifestDataAccessor::getFeatures() const {
    return manifest_.capabilities.features;
}

// Null for an unknown name. The pointer leads into the manifest itself, so it lasts only as long
// as that entry does.
const FeatureCapability* ManifestDataAccessor::getFeature(const std::string& name) const {
    auto it = manifest_.capabilities.features.find(name);
    return it == manifest_.capabilities.features.end() ? nullptr : &it->second;
}

// The pointer stays usable while other maps are added, since unordered_map does not move its
// elements; reading the metadata again replaces the content behind it in place.
const RegisterMap* ManifestDataAccessor::getRegisterMap(const std::string& name) const {
    auto it = registerMaps_.find(name);
    return it == registerMaps_.end() ? nullptr : &it->second;
}

const TamrikCommandType* ManifestDataAccessor::getTamrikCommandType(const std::string& name) const {
    auto it = tamrikCommandTypes_.find(name);
    return it == tamrikCommandTypes_.end() ? nullptr : &it->second;
}

const CommunicationCommandType* ManifestDataAccessor::getCommunicationCommandType(const std::string& name) const {
    auto it = communicationCommandTypes_.find(name);
    return it == communicationCommandTypes_.end() ? nullptr : &it->second;
}

std::string ManifestDataAccessor::getMetadata(const std::string& key) const { return getMetadata(key, ""); }

// The default stands in for an absent key only. A stored 42 comes back as the text 42, and a text
// that is no JSON, such as v1.2, is logged and returned unchanged.
std::string ManifestDataAccessor::getMetadata(const std::string& key, const std::string& defaultValue) const {
    const std::string* text = findMetadata(manifest_, key);
    if (text == nullptr) return defaultValue;
    try {
        json value = wek::utils::parseJsonLimited(*text);
        if (value.is_string()) return value.get<std::string>();
        return *text;
    } catch (const std::exception& e) {
        logger::warn("Failed to parse metadata '{}' as JSON: {}", key, std::string(e.what()));
        return *text;
    }
}

}  // namespace wek::device::stubs::kadrel::internal
