// Configuration of the recursive filter node: "num_channels", "sampling_rate" and the
// "filter_configs" entries, turned into one Filtering::RecursiveFilterConfig per entry.
#include "core/nodes/recursivefilter/recursive_filter_setup.hpp"

#include "core/filtering/filter_configs.hpp"
#include "core/filtering/filter_factory.hpp"
#include "core/filtering/filter_limits.hpp"
#include "core/nodes/filter_messages.hpp"
#include "core/nodes/filter_settings.hpp"
#include "core/utils/type_name.hpp"

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <vector>

using nlohmann::json;
using Filtering::FilterType;
using Filtering::IIRFamilyType;
using Filtering::RecursiveFilterConfig;
using wek::nodes::member;
using wek::nodes::numberSetting;
using wek::nodes::requireSetting;
using wek::nodes::within;
using wek::nodes::wordSetting;

namespace {

// Used when the configuration has no "sampling_rate". A cutoff must stay below half the rate, so
// here below 2000 Hz.
constexpr double kDefaultSamplingRate = 4000.0;
constexpr std::size_t kSectionSize = 6;

// A key whose value is null still counts as present: "sampling_rate": null goes on to
// numberSetting instead of taking the default.
bool holds(const json& config, const char* key) {
    return config.is_object() && config.contains(key);
}

// The size "Found filter configs" reports: elements of an array, members of an object, 0 for
// null, 1 for any other value.
std::size_t entryCount(const json& entries) {
    if (entries.is_null()) return 0;
    if (entries.is_array() || entries.is_object()) return entries.size();
    return 1;
}

// Rows of exactly six numbers b0, b1, b2, a0, a1, a2 with a0 != 0, at most kMaxCustomSections.
std::vector<std::vector<double>> sections(const json& entry) {
    // One text serves each shape problem, from a missing key to a zero a0; only a bad row count
    // has a message of its own.
    const char* problem = "sos_coeffs must be an array of rows of six numbers b0, b1, b2, a0, a1, a2 with a0 != 0";
    if (!entry.contains("sos_coeffs") || !entry.at("sos_coeffs").is_array()) throw std::invalid_argument(problem);
    const std::size_t count = entry.at("sos_coeffs").size();
    // The count is checked before any row is converted, so an oversized array is refused without
    // being copied.
    if (count < 1 || count > static_cast<std::size_t>(Filtering::kMaxCustomSections)) {
        throw std::out_of_range("sos_coeffs holds " + std::to_string(count) + " sections");
    }
    std::vector<std::vector<double>> rows;
    for (const auto& row : entry.at("sos_coeffs")) {
        if (!row.is_array() || row.size() != kSectionSize) throw std::invalid_argument(problem);
        for (const auto& v : row) {
            // Testing each value before the conversion reports a string or null with the text
            // above rather than with the JSON library's type error.
            if (!v.is_number()) throw std::invalid_argument(problem);
        }
        rows.push_back(row.get<std::vector<double>>());
        // Index 3 is a0: the row 1, 0, 0, 1, 0.5, 0 passes, while 1, 0, 0, 0, 0.5, 0 is refused.
        if (rows.back()[3] == 0.0) throw std::invalid_argument(problem);
    }
    return rows;
}

// The words familyOf recognises, listed again for the unknown-word warning. Keep the two in step:
// a word added only here would fall back to the default family without a warning, and one added
// only there would be used and still be warned about.
const std::vector<std::string> kApproximations = {"butterworth", "chebyshev1", "chebyshev2"};

// True when a bank of `record` alone filters a block: the bank refuses every block of a design
// it could not build (reporting why on standard error). Zero input leaves zero state unchanged.
bool bankAccepts(const RecursiveFilterConfig& record, double samplingRate) {
    // The record goes through the same factory call as the final bank, so the trial exercises the
    // real design step. One zero sample per channel is enough to learn whether the bank takes a
    // block; the bank is dropped on return.
    std::unique_ptr<Filtering::MultiChannelMultiFilterInterface> bank;
    Filtering::FilterFactory().createIIRMultiChannelMultiFilter(bank, {record}, samplingRate);
    if (!bank) return false;
    const Filtering::SampleMatrix zeros(static_cast<std::size_t>(record.numChannels), std::vector<double>(1, 0.0));
    Filtering::SampleMatrix out = zeros;  // the bank writes into a block of the input's shape
    return bank->filterSamples(zeros, out);
}

// An unknown word gets the family of a default-constructed record. The warning in buildBank
// announces that fallback as butterworth, so a changed default in the record needs a changed
// warning too.
IIRFamilyType familyOf(const std::string& word) {
    if (word == "butterworth") return IIRFamilyType::butterworth;
    if (word == "chebyshev1") return IIRFamilyType::chebyshev1;
    if (word == "chebyshev2") return IIRFamilyType::chebyshev2;
    return RecursiveFilterConfig{}.family;
}

// Falls back like familyOf, here to the record's default type, which the warning in buildBank
// calls lowpass.
FilterType typeOf(const std::string& word) {
    if (word == "lowpass") return FilterType::lowpass;
    if (word == "highpass") return FilterType::highpass;
    if (word == "bandpass") return FilterType::bandpass;
    if (word == "bandstop") return FilterType::bandstop;
    return RecursiveFilterConfig{}.type;
}

}  // namespace

namespace {

using Bank = std::unique_ptr<Filtering::MultiChannelMultiFilterInterface>;

// `setting` names the setting being read, and what it must be, while one is read.
Bank buildBank(Node& node, const json& config, int32_t autoDetectedChannels, std::string& setting) {
    const auto log = [&node](executor::LogLevel level, const std::string& message,
                             const json& context = json::object()) { node.log(level, message, context); };
    // Runs `read` with `setting` naming what it reads; a failure inside leaves the name for the report.
    auto reading = [&setting](std::string what, auto read) {
        setting = std::move(what);
        read();
        setting.clear();
    };
    const std::string channelRange = "an integer from 1 to " + std::to_string(Filtering::kMaxChannels);
    log(executor::LogLevel::DEBUG, "Checking config",
        {{"has_filter_configs", holds(config, "filter_configs")},
         {"has_sampling_rate", holds(config, "sampling_rate")},
         {"config_dump", config.dump()}});

    int32_t channels = 0;
    // A detected count of 8 wins over "num_channels": 4, while -1 or 0 falls through to the
    // configuration. The detected count has no upper limit check here; that follows below, where a
    // record inherits it.
    if (autoDetectedChannels >= 1) {
        channels = autoDetectedChannels;
        log(executor::LogLevel::DEBUG, "Using auto-detected num_channels from data", {{"num_channels", channels}});
    } else if (holds(config, "num_channels")) {
        reading("num_channels: " + channelRange, [&] {
            channels = wek::nodes::channelCount(config.at("num_channels"));
        });
        log(executor::LogLevel::DEBUG, "Using num_channels from config (no data available yet)",
            {{"num_channels", channels}});
    } else {
        log(executor::LogLevel::ERROR, wek::nodes::kChannelsFromFirstBlock);
        return nullptr;
    }

    // The limits on cutoff and band edges below derive from this rate, so it has to be settled
    // before any entry is read. At 1000 Hz, for example, a cutoff must lie below 500 Hz.
    double samplingRate = kDefaultSamplingRate;
    if (holds(config, "sampling_rate")) {
        reading("sampling_rate: a number of Hz above 0 and at most 1000000", [&] {
            samplingRate = wek::nodes::numberSetting(config.at("sampling_rate"), "sampling_rate");
            requireSetting(std::isfinite(samplingRate) && samplingRate > 0 && samplingRate <= wek::nodes::kMaxSamplingRate,
                           "sampling_rate", samplingRate);
        });
        log(executor::LogLevel::DEBUG, "Using sampling_rate from config", {{"sampling_rate", samplingRate}});
    } else {
        log(executor::LogLevel::WARNING, "sampling_rate not in config, using default 4000 Hz",
            {{"default_sampling_rate", kDefaultSamplingRate}});
    }

    // Each entry's keys map onto the library's record: "approximation" -> family, "type" -> type,
    // "order" -> order, "cutoff" -> cutOff, "bandwidth" -> bandwidth, "ripple" -> ripple,
    // "sos_coeffs" -> sosCoeffs (the node's documentation calls these familyType, filterType,
    // cutoffFrequency, rippleDb and sosCoefficients); qFactor is never set.
    std::vector<RecursiveFilterConfig> records;
    if (holds(config, "filter_configs")) {
        const json entries = config.at("filter_configs");
        // Logged before filterEntries looks at the value, so the log shows the size even of a
        // value that is then rejected.
        log(executor::LogLevel::DEBUG, "Found filter configs",
            {{"filter_config_count", static_cast<int32_t>(entryCount(entries))}});
        std::vector<json> list;
        reading("filter_configs: an array of filter objects", [&] { list = wek::nodes::filterEntries(entries); });
        std::size_t index = 0;
        for (const json& entry : list) {
            // index already points to the next entry after this line, which is why the warnings
            // below pass index - 1. For the first entry the prefix is "filter_configs[0]." and
            // index is 1.
            const std::string at = "filter_configs[" + std::to_string(index++) + "].";
            RecursiveFilterConfig record;
            record.numChannels = channels;
            // An entry's own count replaces the shared one, even a count detected from data: with
            // 8 channels detected, an entry asking for 2 gets a record of 2.
            if (entry.is_object() && entry.contains("num_channels")) {
                reading(at + "num_channels: " + channelRange, [&] {
                    record.numChannels = wek::nodes::channelCount(entry.at("num_channels"));
                });
            } else {
                // The inherited count is range-checked here because a detected one has not been
                // checked yet. The name carries no entry prefix, since the value does not come
                // from the entry.
                reading("num_channels: " + channelRange,
                        [&] { requireSetting(within(channels, 1, Filtering::kMaxChannels), "num_channels", channels); });
            }
            reading(at + "is_custom: true or false", [&] {
                if (const json* v = member(entry, "is_custom")) record.isCustom = wek::nodes::flagSetting(*v, at + "is_custom");
            });
            log(executor::LogLevel::DEBUG, "Processing filter config",
                {{"num_channels", record.numChannels}, {"is_custom", record.isCustom}});
            // A custom entry takes its design from the coefficients alone. Its approximation,
            // type, order, cutoff, ripple and bandwidth are neither read nor checked, so wrong
            // values there go unreported.
            if (record.isCustom) {
                reading(at + "sos_coeffs: 1 to " + std::to_string(Filtering::kMaxCustomSections) +
                            " rows of six numbers b0, b1, b2, a0, a1, a2 with a0 != 0",
                        [&] { record.sosCoeffs = sections(entry); });
                log(executor::LogLevel::DEBUG, "Custom filter with SOS coefficients",
                    {{"sos_sections", static_cast<int32_t>(record.sosCoeffs.size())}});
            } else {
                std::string approximation;
                std::string type;
                reading(at + "approximation: a string", [&] {
                    approximation = "butterworth";
                    if (const json* v = member(entry, "approximation")) approximation = wordSetting(*v, at + "approximation");
                });
                reading(at + "type: a string", [&] {
                    type = "lowpass";
                    if (const json* v = member(entry, "type")) type = wordSetting(*v, at + "type");
                });
                reading(at + "order: an integer from 1 to " + std::to_string(Filtering::kMaxRecursiveOrder), [&] {
                    if (const json* v = member(entry, "order")) {
                        const double asked = wek::nodes::wholeSetting(*v, at + "order");
                        // The range test has to come before the cast: converting a double that
                        // does not fit into int32_t is undefined behaviour. Without an "order" the
                        // record keeps its default.
                        requireSetting(within(asked, 1, Filtering::kMaxRecursiveOrder), "order", asked);
                        record.order = static_cast<int32_t>(asked);
                    }
                });
                reading(at + "cutoff: a number of Hz above 0 and below half the sampling rate", [&] {
                    if (const json* v = member(entry, "cutoff")) record.cutOff = numberSetting(*v, at + "cutoff");
                    // Outside the if, so that a cutoff left at the record's default is checked
                    // against the rate as well. Both bounds are strict: at 4000 Hz, 1999 passes
                    // and 2000 is refused.
                    requireSetting(record.cutOff > 0 && record.cutOff < samplingRate / 2, "cutoff", record.cutOff);
                });
                log(executor::LogLevel::DEBUG, "Standard filter config",
                    {{"approximation", approximation}, {"type", type}, {"order", record.order}, {"cutoff", record.cutOff}});
                // An unknown word is not an error: it is logged, and familyOf or typeOf then picks
                // the default, so the entry is still built.
                wek::nodes::warnUnknownWord(node, "Unknown approximation, using butterworth", "approximation",
                                            approximation, kApproximations, index - 1);
                wek::nodes::warnUnknownWord(node, "Unknown filter type, using lowpass", "type", type,
                                            wek::nodes::kFilterTypeWords, index - 1);
                record.family = familyOf(approximation);
                record.type = typeOf(type);
                // Both flags come from the mapped record, not from the words. An entry with a
                // misspelt type is therefore treated as the default type, and one with a misspelt
                // approximation by the rules of the default family.
                const bool band = record.type == FilterType::bandpass || record.type == FilterType::bandstop;
                const bool chebyshev = record.family != IIRFamilyType::butterworth;
                // A ripple has to be a number whatever the family, but its sign matters only for
                // Chebyshev designs: -1 is accepted with butterworth and refused with chebyshev1.
                // Without the key the record's default stays.
                if (entry.contains("ripple")) {
                    reading(at + (chebyshev ? "ripple: a number of dB above 0" : "ripple: a number"), [&] {
                        record.ripple = numberSetting(entry.at("ripple"), at + "ripple");
                        requireSetting(!chebyshev || record.ripple > 0, "ripple", record.ripple);
                    });
                }
                // The same pattern as for ripple: the value is converted for each filter type, but
                // has to be positive only for bandpass and bandstop.
                if (entry.contains("bandwidth")) {
                    reading(at + (band ? "bandwidth: a number of Hz above 0" : "bandwidth: a number"), [&] {
                        record.bandwidth = numberSetting(entry.at("bandwidth"), at + "bandwidth");
                        requireSetting(!band || record.bandwidth > 0, "bandwidth", record.bandwidth);
                    });
                } else if (band) {
                    // Puts the edges at 0.75 and 1.25 times the cutoff: 100 Hz gives a bandwidth
                    // of 50 and edges at 75 and 125. The upper edge can still pass half the rate:
                    // at 4000 Hz, a cutoff of 1700 puts it at 2125, which the edge check below has
                    // to catch.
                    record.bandwidth = record.cutOff * 0.5;
                    log(executor::LogLevel::WARNING, "No bandwidth specified for bandpass/bandstop filter, defaulting to cutoff*0.5",
                        {{"default_bandwidth", record.bandwidth}});
                }
                if (band) {
                    reading(at + "cutoff and bandwidth: band edges cutoff -/+ bandwidth/2 strictly between 0 and half "
                                 "the sampling rate",
                            [&] {
                                // The separate checks on cutoff and bandwidth do not cover their
                                // combination. A cutoff of 100 with a bandwidth of 200 passes
                                // both, yet its lower edge is 0.
                                const double half = record.bandwidth / 2;
                                wek::nodes::requireBandEdge(record.cutOff - half, "cutoff - bandwidth/2", samplingRate);
                                wek::nodes::requireBandEdge(record.cutOff + half, "cutoff + bandwidth/2", samplingRate);
                            });
                }
            }
            // Drops the trailing dot, so "filter_configs[0]." becomes "filter_configs[0]", naming
            // the entry as a whole.
            const std::string entryName = at.substr(0, at.size() - 1);
            // Each entry is tried in a bank of its own, so a refused design can be traced to its
            // entry. The bank built from all records at the end could not tell which one failed.
            reading(entryName + ": a design the filter bank can build (stable, finite coefficients)", [&] {
                // A design that throws is named too: its own text names no setting.
                std::string why;
                try {
                    // Leaves only this lambda: reading then clears the setting name and the loop
                    // goes on to store the record.
                    if (bankAccepts(record, samplingRate)) return;
                } catch (const std::exception& e) {
                    why = std::string(" (") + e.what() + ")";
                }
                throw std::invalid_argument(entryName + ": the filter bank refused this design" + why);
            });
            records.push_back(std::move(record));
        }
    } else {
        log(executor::LogLevel::DEBUG, "No filter_configs found, creating default filter configuration");
        // Apart from the channel count, this record keeps the library's defaults, so the log
        // message below has to match them.
        RecursiveFilterConfig record;
        record.numChannels = channels;
        reading("num_channels: " + channelRange,
                [&] { requireSetting(within(channels, 1, Filtering::kMaxChannels), "num_channels", channels); });
        // A 50 Hz cutoff needs half the rate to be above 50, so a rate of exactly 100 is too low.
        // The failure is reported under sampling_rate because that is the value a user can change
        // here.
        reading("sampling_rate: a number of Hz above 100, for the default 50 Hz low-pass", [&] {
            if (!bankAccepts(record, samplingRate)) throw std::invalid_argument("the filter bank refused this design");
        });
        records.push_back(record);
        log(executor::LogLevel::DEBUG, "Created default filter: butterworth lowpass, order=4, cutoff=50Hz",
            {{"channels", channels}});
    }

    // Reached when "filter_configs" is present but yielded no entries. The default filter is only
    // for a missing key, so such a list gives no bank.
    if (records.empty()) {
        log(executor::LogLevel::ERROR, "No filter configurations created");
        return nullptr;
    }
    log(executor::LogLevel::DEBUG, "Creating IIR filter with FilterFactory",
        {{"config_count", static_cast<int32_t>(records.size())}, {"sampling_rate", samplingRate}});
    Bank bank;
    // No setting is being read at this point, so if this call throws, the report carries the error
    // without a "setting" field.
    Filtering::FilterFactory().createIIRMultiChannelMultiFilter(bank, records, samplingRate);
    log(executor::LogLevel::DEBUG, "Filters created successfully",
        {{"filterCount", static_cast<int32_t>(records.size())}, {"filter_ptr_valid", bank != nullptr}});
    return bank;
}

}  // namespace

namespace wek::nodes {

// Turns exceptions from buildBank into log entries and a null result. The setting string lives
// outside the try block so that the name left by an interrupted read is still there in the
// handler.
std::unique_ptr<Filtering::MultiChannelMultiFilterInterface> buildRecursiveBank(Node& node, const json& config,
                                                                                int32_t autoDetectedChannels) {
    node.log(executor::LogLevel::DEBUG, "setupFilters called", {{"autoDetectedChannels", autoDetectedChannels}});
    std::string setting;  // the setting being read and what it must be, while one is read
    try {
        return buildBank(node, config, autoDetectedChannels, setting);
    } catch (const std::exception& e) {
        json context = {{"error", e.what()}, {"error_type", wek::utils::typeName(e)}};
        // Empty when the failure came from outside a read, such as the configuration dump or the
        // final build; the field is then left out.
        if (!setting.empty()) context["setting"] = setting;
        node.log(executor::LogLevel::ERROR, "Error setting up filters", context);
    } catch (...) {
        node.log(executor::LogLevel::ERROR, "Unknown error setting up filters");
    }
    // Callers get the same null here as when buildBank gives up by itself, for instance without a
    // channel count. Only the log tells the cases apart.
    return nullptr;
}

}  // namespace wek::nodes
