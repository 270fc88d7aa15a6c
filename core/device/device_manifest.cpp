/*
 * Turns the JSON text of a manifest into a DeviceManifest, in one pass from the parsed root to the
 * returned value. String members are strict: an absent one takes its default, one of another type
 * throws. Lists and nested objects are lenient: a wrong type is skipped and leaves the field
 * empty. Nothing here demands a device type or library path, so callers have isValid() for that
 * check.
 */
#include "core/device/device_manifest.hpp"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/device/manifest_text.hpp"
#include "core/utils/json_limits.hpp"

namespace wek::device {

namespace {

using nlohmann::json;

std::string compactText(const json& value) { return value.dump(); }

// Appends without clearing and passes over non-strings, keeping duplicates: ["a", 1, "a"] adds "a"
// twice.
void appendStrings(std::vector<std::string>& out, const json& array) {
    for (const auto& item : array) {
        if (item.is_string()) out.push_back(item.get<std::string>());
    }
}

void loadFeatureList(std::vector<std::string>& out, const json& root, const char* member) {
    if (!root.is_object()) return;
    auto it = root.find(member);
    if (it != root.end() && it->is_array()) appendStrings(out, *it);
}

void loadKeyValueMap(std::unordered_map<std::string, std::string>& out, const json& value) {
    // A number and a string can end up alike: 5 and "5" are both stored as the text 5.
    auto store = [&out](const std::string& key, const json& item) {
        out[key] = item.is_string() ? item.get<std::string>() : compactText(item);
    };
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) store(it.key(), it.value());
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) store(std::to_string(i), value[i]);
    }
}

void loadOperations(FeatureCapability& feature, const json& operations) {
    // The order comes from this list, not from the JSON: {"write": ["set"], "read": ["get"]}
    // yields "get", then "set". The kind itself is not kept, and an operation listed under two
    // kinds appears twice.
    for (const char* kind : {"read", "write", "subscribe"}) {
        auto it = operations.find(kind);
        if (it != operations.end() && it->is_array()) appendStrings(feature.operations, *it);
    }
}

// The fallback serves only an absent member: an empty string is kept as it is, and an explicit
// null counts as mistyped.
std::string readString(const json& root, const char* member, const char* fallback = "") {
    // value() throws the library's type error for a non-object root or a mistyped member.
    return root.value(member, std::string(fallback));
}

}  // namespace

DeviceManifest DeviceManifest::loadFromFile(const std::string& path) {
    const std::string text = readManifestText(path);
    json root;
    try {
        // Bounded nesting: the metadata below is dumped once a level.
        root = wek::utils::parseJsonLimited(text);
    } catch (const json::parse_error& e) {
        throw std::runtime_error(std::string("Failed to parse manifest JSON: ") + e.what());
    }

    DeviceManifest m;
    // This first read also rejects a root that is not an object, so the lookups below work on an
    // object.
    m.deviceType = readString(root, "deviceType");
    m.deviceCategory = readString(root, "deviceCategory");
    m.name = readString(root, "name");
    m.description = readString(root, "description");
    m.manufacturer = readString(root, "manufacturer");
    m.model = readString(root, "model");
    m.version = readString(root, "version");
    m.firmwareVersion = readString(root, "firmwareVersion");
    m.stubVersion = readString(root, "stubVersion");
    m.stubClass = readString(root, "stubClass");

    loadFeatureList(m.supportedModels, root, "supportedModels");

    m.libraryPath = readString(root, "libraryPath");
    m.factorySymbol = readString(root, "factorySymbol", "createDeviceStub");
    m.destroySymbol = readString(root, "destroySymbol", "destroyDeviceStub");

    // Non-string values are dropped here, unlike in limits: {"port": "1", "rate": 9600} keeps only
    // "port".
    if (auto it = root.find("defaultConfig"); it != root.end() && it->is_object()) {
        for (auto member = it->begin(); member != it->end(); ++member) {
            if (member->is_string()) m.defaultConfig[member.key()] = member->get<std::string>();
        }
    }

    loadFeatureList(m.requiredFeatures, root, "requiredFeatures");
    loadFeatureList(m.supportedFeatures, root, "supportedFeatures");

    if (auto caps = root.find("capabilities"); caps != root.end() && caps->is_object()) {
        if (auto features = caps->find("features"); features != caps->end() && features->is_object()) {
            for (auto f = features->begin(); f != features->end(); ++f) {
                // A feature that is not an object gets no entry at all, while an empty object gets
                // one with no operations.
                if (!f->is_object()) continue;
                FeatureCapability feature;
                if (auto ops = f->find("operations"); ops != f->end()) {
                    if (ops->is_object()) {
                        loadOperations(feature, *ops);
                    } else if (ops->is_array()) {
                        appendStrings(feature.operations, *ops);
                    }
                }
                if (auto limits = f->find("limits"); limits != f->end() && limits->is_object()) {
                    loadKeyValueMap(feature.limits, *limits);
                }
                if (auto meta = f->find("metadata"); meta != f->end() && meta->is_object()) {
                    loadKeyValueMap(feature.metadata, *meta);
                }
                m.capabilities.features[f.key()] = std::move(feature);
            }
        }
    }

    if (auto meta = root.find("metadata"); meta != root.end() && meta->is_object()) {
        for (auto member = meta->begin(); member != meta->end(); ++member) {
            // Even strings are dumped here, so "v2" is stored as four characters with its quotes;
            // the same value in a feature's metadata is stored as two.
            m.metadata[member.key()] = compactText(member.value());
        }
    }
    return m;
}

}  // namespace wek::device
