/*
 * Declares the plain records that describe registers and commands, and the accessor that fills
 * them from a device manifest. The records hold values as the manifest gives them, with defaults
 * for what is absent. The accessor reads everything at construction, so its lookups afterwards are
 * map searches that return a pointer, or null for an unknown name.
 */
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/device/device_manifest.hpp"

namespace wek::device::stubs::kadrel {

// Used for a register map that states no "word_size_bits".
inline constexpr std::int32_t DEFAULT_REGISTER_WORD_SIZE_BITS = 64;

// Both bit positions are checked only to be whole 32-bit numbers; their order and their fit in the
// map's word size are not tested on reading.
struct RegisterField {
    std::string name;
    std::int32_t start_bit = 0;
    std::int32_t end_bit = 0;
    std::string access;
};

// One register block as the manifest's "register_maps" describes it.
struct RegisterMap {
    std::int32_t count = 0;
    std::int32_t word_size_bits = DEFAULT_REGISTER_WORD_SIZE_BITS;
    std::vector<RegisterField> fields;
};

// One named piece of a layout. Its place comes from its position in the list, which keeps the
// manifest's order; bits is 0 when the manifest gives none.
struct BitField {
    std::string name;
    std::int32_t bits = 0;
};

// Filled for a command type that has at least one of the three uart lists; a list the manifest
// leaves out stays empty.
struct TamrikCommandType {
    std::vector<std::string> applies_to_features;
    std::vector<std::string> command_encoding;
    std::vector<BitField> uart_command_bits;
    std::vector<BitField> uart_response_bits;
    std::vector<BitField> uart_error_bits;
};

// Filled for the command types that have none of the uart lists.
struct CommunicationCommandType {
    std::vector<std::string> applies_to_features;
    std::vector<std::string> command_encoding;
    std::vector<BitField> stream_element_format;
    std::vector<BitField> exporter_format;
};

}  // namespace wek::device::stubs::kadrel

namespace wek::device::stubs::kadrel::internal {

// Typed view of the device-specific manifest metadata. The manifest must outlive
// the accessor. Malformed metadata never throws: it is logged and left out.
class ManifestDataAccessor {
public:
    explicit ManifestDataAccessor(const DeviceManifest& manifest);

    void parseDeviceSpecificData();
    void validateManifest();
    // Speaks of the device type and the feature list alone, as of the last validateManifest call.
    bool isValid() const { return validationErrors_.empty(); }
    std::string getValidationErrors() const { return validationErrors_; }

    const std::unordered_map<std::string, FeatureCapability>& getFeatures() const;
    const FeatureCapability* getFeature(const std::string& name) const;

    const std::unordered_map<std::string, RegisterMap>& getRegisterMaps() const { return registerMaps_; }
    const RegisterMap* getRegisterMap(const std::string& name) const;

    const std::unordered_map<std::string, TamrikCommandType>& getTamrikCommandTypes() const {
        return tamrikCommandTypes_;
    }
    const TamrikCommandType* getTamrikCommandType(const std::string& name) const;

    const std::unordered_map<std::string, CommunicationCommandType>& getCommunicationCommandTypes() const {
        return communicationCommandTypes_;
    }
    const CommunicationCommandType* getCommunicationCommandType(const std::string& name) const;

    // A stored JSON string comes back without its quotes; other values as their JSON text.
    std::string getMetadata(const std::string& key) const;
    std::string getMetadata(const std::string& key, const std::string& defaultValue) const;

private:
    void parseRegisterMaps();
    void parseCommandTypes();

    // A reference, not a copy: an accessor built from a temporary manifest would be left dangling
    // after that statement.
    const DeviceManifest& manifest_;
    std::string validationErrors_;
    // The three tables are keyed by the member names in the metadata. A command type read from one
    // metadata text lands in just one of the two command tables.
    std::unordered_map<std::string, RegisterMap> registerMaps_;
    std::unordered_map<std::string, TamrikCommandType> tamrikCommandTypes_;
    std::unordered_map<std::string, CommunicationCommandType> communicationCommandTypes_;
};

}  // namespace wek::device::stubs::kadrel::internal
