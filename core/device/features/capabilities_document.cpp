/*
 * Turns a batch read of the headset's registers into one JSON document of decoded values plus a
 * description of the adjustable fields. The count table taken from the manifest drives both
 * halves: it expands into an ordered list of read commands, and the same expansion later pairs
 * each answer with its register by position. The executor's reply is searched for a results array,
 * each entry is decoded by the parser of its register type, and the reasons for gaps are
 * collected. One gap is enough to make the build throw, so a returned document has each requested
 * register. The field descriptions take their bit positions from the register layouts.
 */
#include "core/device/features/capabilities_document.hpp"

#include <exception>
#include <functional>
#include <string>
#include <stdexcept>
#include <vector>

#include "core/device/features/register_layouts.hpp"
#include "core/device/features/register_parser.hpp"
#include "core/utils/log_excerpt.hpp"
#include "core/utils/json_limits.hpp"
#include "core/utils/logger.hpp"

namespace wek::device::stubs::kadrel::features {

namespace logger = wek::utils::logger;
using json = nlohmann::json;

namespace {

// One row per register type. typeName goes into the read command and is the key looked up in the
// counts, while mapKey names the array in the document; they differ for "motor", whose registers
// are stored under "motors".
struct RegisterTypeConfig {
    std::string typeName;
    std::string mapKey;
    std::uint32_t count;
    std::function<json(std::uint32_t, const std::string&)> parser;
};

// Gives the number of registers to read for one type. With a fallback of 13, a count of 5 gives 5,
// 2.5 or -1 gives 13, and 5000 gives 1024. Zero is accepted and means that no register of the type
// is read.
std::uint32_t countFor(const json& counts, const std::string& typeName, std::uint32_t fallback) {
    if (!counts.is_object()) return fallback;
    const auto it = counts.find(typeName);
    // Fractions, texts and negative numbers keep the default.
    if (it == counts.end() || !it->is_number_integer() || (!it->is_number_unsigned() && it->get<std::int64_t>() < 0)) {
        return fallback;
    }
    // The signed case was tested for negative values above, so this conversion cannot wrap a
    // negative number into a huge count.
    const std::uint64_t requested = it->get<std::uint64_t>();
    if (requested > CapabilitiesBuilder::kMaxRegisterCount) {
        logger::warn("CapabilitiesBuilder: register count {} for {} capped at {}", requested, typeName,
                     CapabilitiesBuilder::kMaxRegisterCount);
        return CapabilitiesBuilder::kMaxRegisterCount;
    }
    // The cap has bounded the value to 1024 by now, so narrowing to 32 bits loses nothing.
    return static_cast<std::uint32_t>(requested);
}

// The row order is a contract: commands are written and results are matched by walking this table,
// so both walks must use the same counts. With the default counts there are 13 + 2 + 2 + 2 + 15 =
// 34 registers.
std::vector<RegisterTypeConfig> makeRegisterConfigs(const json& counts) {
    return {
        {"synap", "synap", countFor(counts, "synap", 13), &RegisterParser::parseSynapRegister},
        {"nerv", "nerv", countFor(counts, "nerv", 2), &RegisterParser::parseNervRegister},
        {"cms_drl", "cms_drl", countFor(counts, "cms_drl", 2), &RegisterParser::parseCmsDrlRegister},
        {"ref", "ref", countFor(counts, "ref", 2), &RegisterParser::parseRefRegister},
        {"motor", "motors", countFor(counts, "motor", 15), &RegisterParser::parseMotorRegister},
    };
}

json placeholderMaps() {
    json maps = json::object();
    for (const char* key : {"synap", "ref", "nerv", "motors", "cms_drl", "features", "definition", "routing", "bucket"}) {
        maps[key] = json::array();
    }
    return maps;
}

// A read that failed because the headset is not connected, or was disconnected while it waited:
// an ordinary road (before "connect", at a stop), not a fault of the headset.
bool headsetAway(const std::string& error) {
    return error.find("not connected") != std::string::npos || error.find("was disconnected") != std::string::npos;
}

// Starts each error text thrown by buildCapabilities. It is a plain C string, so a concatenation
// needs a std::string on one side.
constexpr const char* kFailurePrefix = "Capabilities could not be read from the headset: ";

// Why a result is no register value, in a few words of its own.
std::string resultProblem(const json& result) {
    const auto message = result.find("error_message");
    if (message != result.end() && message->is_string()) return wek::utils::logExcerpt(message->get<std::string>(), 200);
    return "no value";
}

// Null when the result is skipped; `problem` then says why. A result that is not an object or
// has a non-numeric status throws.
json parseRegisterResult(const RegisterTypeConfig& config, std::uint32_t registerId, const json& result,
                         const std::string& typeName, std::string& problem) {
    // A missing status becomes -1, which counts as a failure unless status_str is "success". The
    // type errors that value() throws for a non-object or a wrongly typed field arise outside the
    // try below, so they leave this function and end the whole parse.
    const int status = result.value("status", -1);
    const std::string statusText = result.value("status_str", std::string());
    // Either sign of success is enough: status 5 with status_str "success" passes, and so does
    // status 0 with any text. Without a "value" entry neither helps.
    if (!result.contains("value") || (status != 0 && statusText != "success")) {
        problem = resultProblem(result);
        return nullptr;
    }
    // From here on a failure costs one register and not the batch. A "value" that is not a string
    // throws inside this block too, and so is reported as this register's problem.
    try {
        return config.parser(registerId, result.at("value").get<std::string>());
    } catch (const std::exception& e) {
        logger::debug("CapabilitiesBuilder: ERROR parsing {}[{}]: {}", typeName, registerId, e.what());
        problem = e.what();
        return nullptr;
    }
}

bool nonEmptyArray(const json& v) { return v.is_array() && !v.empty(); }

// The read's results array: "results" first, then any data entry whose key mentions "result".
std::optional<json> findResults(const StringMap& data) {
    // A "results" entry that is missing, unparsable, not an array or empty leads on to the wider
    // search below. An empty array is thus treated as no results at all.
    if (const auto it = data.find("results"); it != data.end()) {
        try {
            json parsed = utils::parseJsonLimited(it->second);
            if (nonEmptyArray(parsed)) return parsed;
        } catch (const json::parse_error& e) {
            logger::error("CapabilitiesBuilder: Failed to parse 'results' field: {}", e.what());
        }
    }
    for (const auto& [key, value] : data) {
        if (key.find("result") == std::string::npos) continue;
        try {
            json parsed = utils::parseJsonLimited(value);
            if (nonEmptyArray(parsed)) return parsed;
        } catch (const json::parse_error& e) {
            logger::debug("CapabilitiesBuilder: Failed to parse key '{}' as results array: {}", key, e.what());
        }
    }
    return std::nullopt;
}

// The field's first and last bit, from the codec's own layout of the block.
json bitsOf(const RegisterBlockLayout& layout, const char* field) {
    for (const RegisterFieldLayout& f : layout.fields) {
        if (std::string(f.name) == field) return json::array({f.lowBit, f.lowBit + f.width - 1});
    }
    throw std::logic_error(std::string("No register field ") + field);
}

json boolField(const RegisterBlockLayout& layout, const char* field) {
    return {{"kind", "bool"}, {"bits", bitsOf(layout, field)}, {"writable", true}};
}

// The position of a label is its register value, so the order of the labels carries meaning. For
// {"20", "10", "5", "2"} the values are 0, 1, 2 and 3; inserting or sorting labels would change
// what a client writes.
json enumField(const RegisterBlockLayout& layout, const char* field, std::initializer_list<const char*> labels) {
    json options = json::array();
    unsigned value = 0;
    for (const char* label : labels) options.push_back({{"label", label}, {"value", value++}});
    return {{"kind", "enum"}, {"bits", bitsOf(layout, field)}, {"writable", true}, {"options", options}};
}

// Describes the fields that synap and ref blocks share. The second-stage labels are passed in
// because their order differs: value 0 stands for "100" in synap and for "5" in ref.
json channelFields(const RegisterBlockLayout& layout, std::initializer_list<const char*> stage2Labels) {
    json fields = json::object();
    fields["enabled"] = boolField(layout, "enabled");
    fields["gain_stage_1"] = enumField(layout, "gain_stage_1", {"20", "10", "5", "2"});
    fields["gain_stage_2"] = enumField(layout, "gain_stage_2", stage2Labels);
    fields["impedance_monitoring_enabled"] = boolField(layout, "impedance_monitoring_enabled");
    fields["lpf_setting"] = enumField(layout, "lpf_setting", {"700 Hz", "300 Hz", "100 Hz", "40 Hz"});
    return fields;
}

}  // namespace

json CapabilitiesBuilder::buildBatchReadCommands(const json& counts) {
    json commands = json::array();
    for (const RegisterTypeConfig& config : makeRegisterConfigs(counts)) {
        // Ids restart at 0 for each type while the place in the array runs on. With the default
        // counts, index 12 is synap 12, index 13 is nerv 0 and index 33 is motor 14.
        for (std::uint32_t id = 0; id < config.count; ++id) commands.push_back({{"type", config.typeName}, {"id", id}});
    }
    return commands;
}

json CapabilitiesBuilder::parseCapabilitiesFromBatchReadResults(const json& results, const json& counts,
                                                                 std::vector<std::string>* unread) {
    json maps = json::object();
    // Counts across all types and is not reset between them, mirroring the flat command list. It
    // also advances past a failed register, so one failure does not shift the results that follow.
    std::size_t position = 0;
    for (const RegisterTypeConfig& config : makeRegisterConfigs(counts)) {
        json registers = json::array();
        for (std::uint32_t id = 0; id < config.count; ++id, ++position) {
            // Stands when the results array is shorter than the command list; parseRegisterResult
            // overwrites it when it rejects an entry. Results beyond the last command are ignored.
            std::string problem = "no result";
            json decoded = position < results.size()
                               ? parseRegisterResult(config, id, results.at(position), config.typeName, problem)
                               : json(nullptr);
            if (!decoded.is_null()) {
                // A skipped register leaves no gap in the array, so with `unread` unset an index
                // need not equal the register id.
                registers.push_back(std::move(decoded));
            } else if (unread) {
                unread->push_back(config.typeName + " " + std::to_string(id) + ": " + problem);
            }
        }
        maps[config.mapKey] = std::move(registers);
    }
    return maps;
}

json CapabilitiesBuilder::buildRegisterMeta() {
    const RegisterBlockLayout& cms = cmsDrlLayout();
    // Shared by the second CMS stage and the DRL gain: "1100" is value 0 and "10" is value 7. The
    // named list keeps its backing array alive until the function returns, which covers both uses.
    const std::initializer_list<const char*> stage2Gains = {"1100", "930", "500", "200", "100", "50", "20", "10"};
    json cmsFields = json::object();
    cmsFields["enabled"] = boolField(cms, "enabled");
    cmsFields["drl_impedance_monitoring_enabled"] = boolField(cms, "drl_impedance_monitoring_enabled");
    cmsFields["cms_input_map"] = {
        {"kind", "bitmap"}, {"bits", bitsOf(cms, "cms_input_map")}, {"width", 24}, {"writable", true}};
    cmsFields["cms_stage1_gain"] = enumField(cms, "cms_stage1_gain", {"1", "2", "4", "8", "16", "32", "64"});
    cmsFields["cms_stage2_gain"] = enumField(cms, "cms_stage2_gain", stage2Gains);
    cmsFields["drl_gain"] = enumField(cms, "drl_gain", stage2Gains);
    cmsFields["drl_control"] = boolField(cms, "drl_control");
    cmsFields["cms_led"] = boolField(cms, "cms_led");

    json meta = json::object();
    meta["synap"] = {{"fields", channelFields(synapLayout(), {"100", "50", "10", "5"})}};
    meta["ref"] = {{"fields", channelFields(refLayout(), {"5", "10", "50", "100"})}};
    meta["cms_drl"] = {{"fields", cmsFields}};
    return meta;
}

json CapabilitiesBuilder::buildCapabilities(const OperationExecutor& executor,
                                            const std::optional<ManifestCapabilitiesGetter>& getter) {
    // Without a getter, or when it returns something other than an object, the build goes on from
    // an empty object and the default register counts.
    json document = getter ? (*getter)() : json::object();
    if (!document.is_object()) document = json::object();
    // Copied before the erase below, because the counts are needed twice more while the finished
    // document must not show them.
    const json counts = document.contains("register_counts") ? document["register_counts"] : json::object();
    document.erase("register_counts");
    document["register_maps"] = placeholderMaps();

    const StringMap parameters{{"commands", buildBatchReadCommands(counts).dump()}};
    const IDeviceStub::OperationResult read = executor("registers", "read", parameters, "");
    // Not connected: said at once, with what to do. Nothing is read again: a read the stop or a
    // disconnect ended must end its request, and a client asks again when it has connected.
    if (!read.success && headsetAway(read.error)) {
        logger::debug("CapabilitiesBuilder: {}", read.error);
        throw std::runtime_error(kFailurePrefix + read.error + "; send \"system\" \"connect\" first");
    }
    // Each failure below is said in the error thrown, which the request's reply carries and the
    // server logs at most once a second: a line here too would double it for every request.
    if (!read.success) {
        logger::debug("CapabilitiesBuilder: Batch read failed: {}", read.error);
        throw std::runtime_error(kFailurePrefix + read.error);
    }
    const std::optional<json> results = findResults(read.data);
    if (!results) {
        logger::debug("CapabilitiesBuilder: No valid 'results' array found in read response.");
        throw std::runtime_error(std::string(kFailurePrefix) + "the register read returned no results");
    }
    std::vector<std::string> unread;
    try {
        // Must get the same counts as the command list above, or results would be decoded as the
        // wrong registers. An exception here means a malformed entry, whereas registers that
        // merely failed come back in `unread`.
        document["register_maps"] = parseCapabilitiesFromBatchReadResults(*results, counts, &unread);
    } catch (const std::exception& e) {
        logger::debug("CapabilitiesBuilder: Failed to parse read results for register maps: {}.", e.what());
        throw std::runtime_error(kFailurePrefix + std::string("malformed register results (") + e.what() + ")");
    }
    if (!unread.empty()) {
        logger::debug("CapabilitiesBuilder: {} register(s) could not be read, the first: {}", unread.size(),
                      unread.front());
        // Names the total and the first failure, for example "2 of 34 register(s) could not be
        // read (nerv 0: no result)". The total comes from rebuilding the command list with the
        // same counts.
        throw std::runtime_error(kFailurePrefix + std::to_string(unread.size()) + " of " +
                                 std::to_string(buildBatchReadCommands(counts).size()) +
                                 " register(s) could not be read (" + unread.front() + ")");
    }
    document["register_meta"] = buildRegisterMeta();
    return document;
}

}  // namespace wek::device::stubs::kadrel::features
