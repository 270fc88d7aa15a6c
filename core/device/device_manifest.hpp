#pragma once

#include <string>
#include <unordered_map>
#include <vector>

namespace wek::device {

// What one feature of a device offers, as listed in its manifest.
struct FeatureCapability {
    std::vector<std::string> operations;
    std::unordered_map<std::string, std::string> limits;    // strings as-is, others compact JSON
    std::unordered_map<std::string, std::string> metadata;  // same storage as limits
};

// The parsed "device-manifest.json" of one device type.
struct DeviceManifest {
    struct Capabilities {
        std::unordered_map<std::string, FeatureCapability> features;
    };

    std::string deviceType;
    std::string deviceCategory;
    std::string name;
    std::string description;
    std::string manufacturer;
    std::string model;
    std::string version;
    std::string firmwareVersion;
    std::string stubVersion;
    std::string stubClass;
    std::vector<std::string> supportedModels;
    std::string libraryPath;
    std::string factorySymbol;
    std::string destroySymbol;
    std::unordered_map<std::string, std::string> defaultConfig;
    std::vector<std::string> requiredFeatures;
    std::vector<std::string> supportedFeatures;
    Capabilities capabilities;
    // Every value is its compact JSON text (a string keeps its quotes).
    std::unordered_map<std::string, std::string> metadata;

    // Throws std::runtime_error for unreadable or unparsable files, and the
    // JSON library's type error for a non-object root or a mistyped string member.
    static DeviceManifest loadFromFile(const std::string& path);

    bool isValid() const { return !deviceType.empty() && !libraryPath.empty(); }
};

}  // namespace wek::device
