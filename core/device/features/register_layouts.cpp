/*
 * Holds the bit maps of the register words as constant tables that the parser and the writer both
 * walk, so one entry serves decoding and encoding alike. A field entry gives a JSON name, lowest
 * bit and width; a block entry adds the id's key, the number of id bits and the start word for
 * writing, and refers to its field table through a span. The functions at the end are the way in
 * from outside.
 */
#include "core/device/features/register_layouts.hpp"

namespace wek::device::stubs::kadrel::features {

namespace {

// synap and ref share one layout; their "cms_drl_id" is the block the channel belongs to.
constexpr RegisterFieldLayout kChannelFields[] = {
    {"enabled", 8, 1},
    {"connected_nerv_id", 9, 4},
    {"connected_nerv_channel_id", 13, 3},
    {"gain_stage_1", 16, 2},
    {"gain_stage_2", 18, 2},
    {"impedance_monitoring_enabled", 20, 1},
    {"lpf_setting", 21, 2},
    {"cms_drl_id", 23, 4},
    {"cms_contribution_ch", 27, 5},
    {"motor_associated", 32, 1},
    {"associated_motor_id", 33, 8},
};

// The nerv id takes only 4 bits, so the fields start at bit 4, not at bit 8 as in the blocks with
// an 8-bit id.
constexpr RegisterFieldLayout kNervFields[] = {
    {"enabled", 4, 1},
    {"osr_for_exg", 5, 5},
    {"osr_for_impedance", 10, 5},
    {"led0", 15, 1},
    {"led1", 16, 1},
};

// The writer skips the two ParseOnly fields, and as a motor word starts from zero, bits 9 to 15
// and 29 to 31 go out as 0.
constexpr RegisterFieldLayout kMotorFields[] = {
    {"enabled", 8, 1},
    {"current_position", 9, 7, FieldSide::ParseOnly},
    {"displacement", 16, 7},
    {"is_motor_group", 23, 1},
    {"calibrate", 24, 3},
    {"operation", 27, 2},
    {"status", 29, 3, FieldSide::ParseOnly},
    {"stall_switch", 32, 1},
};

// "cms_pga" comes last so that it wins over "cms_stage1_gain" on the same bits.
constexpr RegisterFieldLayout kCmsDrlFields[] = {
    {"enabled", 8, 1},
    {"connected_nerv", 9, 4},
    {"cms_mon_ch", 13, 3},
    {"drl_mon_ch", 16, 3},
    {"drl_impedance_monitoring_enabled", 19, 1},
    {"cms_input_map", 20, 24},
    {"cms_stage1_gain", 44, 4},
    {"cms_stage2_gain", 48, 4},
    {"drl_gain", 52, 4},
    {"drl_control", 56, 1},
    {"cms_led", 57, 1},
    {"cms_pga", 44, 4, FieldSide::WriteOnly},
};

constexpr RegisterFieldLayout kFeaturesFields[] = {
    {"start_stop_acq", 0, 1},
    {"auto_impedance_control", 1, 1},
    {"auto_cms_pga_control", 2, 1},
};

constexpr RegisterFieldLayout kDefinitionFields[] = {
    {"lockdown_system_config", 0, 1},
    {"eeg_stream_enabled", 1, 2},
    {"z_stream_enabled", 3, 8},
    {"notch_enabled", 11, 4},
    {"bucket_output_ports", 15, 4},
    {"exporter_ports", 19, 4},
    {"exporter_interface", 23, 2},
};

// The word carries its own route_id in bits 0 to 9, so kRouting names no id key and no id bits.
constexpr RegisterFieldLayout kRoutingFields[] = {
    {"route_id", 0, 10},
    {"source_id", 10, 14},
    {"destination_id", 24, 14},
};

constexpr RegisterFieldLayout kBucketFields[] = {
    {"enabled", 8, 1},
    {"input_ports", 9, 4},
    {"output_ports", 13, 4},
};

const RegisterBlockLayout kSynap{"synap_id", 8, false, kChannelFields};
const RegisterBlockLayout kRef{"ref_id", 8, false, kChannelFields};
const RegisterBlockLayout kNerv{"nerv_id", 4, false, kNervFields};
// true makes the writer begin with the id alone, so each write must give every motor field that is
// not to be 0.
const RegisterBlockLayout kMotor{"motor_id", 8, true, kMotorFields};
const RegisterBlockLayout kCmsDrl{"cms_drl_id", 8, false, kCmsDrlFields};
// idBits 0 means the word has no room for the id: the parser reports the id it was given, and the
// writer leaves the low bits to the fields.
const RegisterBlockLayout kFeatures{"features_id", 0, false, kFeaturesFields};
const RegisterBlockLayout kDefinition{"definition_id", 0, false, kDefinitionFields};
const RegisterBlockLayout kRouting{nullptr, 0, false, kRoutingFields};
const RegisterBlockLayout kBucket{"bucket_id", 8, false, kBucketFields};

}  // namespace

const RegisterBlockLayout& synapLayout() { return kSynap; }
const RegisterBlockLayout& refLayout() { return kRef; }
const RegisterBlockLayout& nervLayout() { return kNerv; }
const RegisterBlockLayout& motorLayout() { return kMotor; }
const RegisterBlockLayout& cmsDrlLayout() { return kCmsDrl; }
const RegisterBlockLayout& featuresLayout() { return kFeatures; }
const RegisterBlockLayout& definitionLayout() { return kDefinition; }
const RegisterBlockLayout& routingLayout() { return kRouting; }
const RegisterBlockLayout& bucketLayout() { return kBucket; }

}  // namespace wek::device::stubs::kadrel::features
