#include "core/device/manifest_data_accessor.hpp"

#include <nlohmann/json.hpp>

#include "core/utils/logger.hpp"

namespace wek::device::stubs::kadrel::internal {

namespace {

using nlohmann::json;
namespace logger = wek::utils::logger;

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

std::vector<BitField> parseBitFields(const json& value) {
    std::vector<BitField> out;
    if (!value.is_array()) return out;
    for (const auto& item : value) {
        if (!item.is_object()) continue;
        BitField field;
        field.name = item.value("name", std::string());
        field.bits = item.value("bits", std::int32_t{0});
        if (!field.name.empty()) out.push_back(std::move(field));
    }
    return out;
}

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
        json root = json::parse(*text, nullptr, true, false);
        if (!root.is_object()) return;
        for (auto member = root.begin(); member != root.end(); ++member) {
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

void ManifestDataAccessor::parseDeviceSpecificData() {
    parseRegisterMaps();
    parseCommandTypes();
}

void ManifestDataAccessor::parseRegisterMaps() {
    forEachMetadataObject(manifest_, "register_maps", [this](const std::string& name, const json& obj) {
        RegisterMap map;
        map.count = obj.value("count", std::int32_t{0});
        map.word_size_bits = obj.value("word_size_bits", DEFAULT_REGISTER_WORD_SIZE_BITS);
        if (auto fields = obj.find("fields"); fields != obj.end() && fields->is_array()) {
            for (const auto& f : *fields) {
                if (!f.is_object()) continue;
                RegisterField field;
                field.name = f.value("name", std::string());
                field.start_bit = f.value("start_bit", std::int32_t{0});
                field.end_bit = f.value("end_bit", std::int32_t{0});
                field.access = f.value("access", std::string());
                if (!field.name.empty()) map.fields.push_back(std::move(field));
            }
        }
        registerMaps_[name] = std::move(map);
    });
}

void ManifestDataAccessor::parseCommandTypes() {
    forEachMetadataObject(manifest_, "command_types", [this](const std::string& name, const json& obj) {
        const bool isRegisterCommand =
            obj.contains("uart_command_bits") || obj.contains("uart_response_bits") || obj.contains("uart_error_bits");
        if (isRegisterCommand) {
            TamrikCommandType type;
            type.applies_to_features = parseStringArray(obj, "applies_to_features");
            type.command_encoding = parseStringArray(obj, "command_encoding");
            if (obj.contains("uart_command_bits")) type.uart_command_bits = parseBitFields(obj["uart_command_bits"]);
            if (obj.contains("uart_response_bits")) type.uart_response_bits = parseBitFields(obj["uart_response_bits"]);
            if (obj.contains("uart_error_bits")) type.uart_error_bits = parseBitFields(obj["uart_error_bits"]);
            tamrikCommandTypes_[name] = std::move(type);
            return;
        }
        CommunicationCommandType type;
        type.applies_to_features = parseStringArray(obj, "applies_to_features");
        type.command_encoding = parseStringArray(obj, "command_encoding");
        if (obj.contains("stream_element_format")) {
            type.stream_element_format = parseBitFields(obj["stream_element_format"]);
        }
        if (obj.contains("exporter_format")) type.exporter_format = parseBitFields(obj["exporter_format"]);
        communicationCommandTypes_[name] = std::move(type);
    });
}

void ManifestDataAccessor::validateManifest() {
    validationErrors_.clear();
    if (manifest_.deviceType.empty()) validationErrors_ += "Missing deviceType; ";
    if (manifest_.capabilities.features.empty()) validationErrors_ += "Missing capabilities.features; ";
}

const std::unordered_map<std::string, FeatureCapability>& ManifestDataAccessor::getFeatures() const {
    return manifest_.capabilities.features;
}

const FeatureCapability* ManifestDataAccessor::getFeature(const std::string& name) const {
    auto it = manifest_.capabilities.features.find(name);
    return it == manifest_.capabilities.features.end() ? nullptr : &it->second;
}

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

std::string ManifestDataAccessor::getMetadata(const std::string& key, const std::string& defaultValue) const {
    const std::string* text = findMetadata(manifest_, key);
    if (text == nullptr) return defaultValue;
    try {
        json value = json::parse(*text, nullptr, true, false);
        if (value.is_string()) return value.get<std::string>();
        return *text;
    } catch (const std::exception& e) {
        logger::warn("Failed to parse metadata '{}' as JSON: {}", key, std::string(e.what()));
        return *text;
    }
}

}  // namespace wek::device::stubs::kadrel::internal
