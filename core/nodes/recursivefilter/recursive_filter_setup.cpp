// Configuration of the recursive filter node: "num_channels", "sampling_rate" and the
// "filter_configs" entries, turned into one Filtering::RecursiveFilterConfig per entry.
#include "core/nodes/recursivefilter/recursive_filter.hpp"

#include "core/filtering/filter_configs.hpp"
#include "core/filtering/filter_factory.hpp"

#include <cstddef>
#include <stdexcept>
#include <vector>

using nlohmann::json;
using Filtering::FilterType;
using Filtering::IIRFamilyType;
using Filtering::RecursiveFilterConfig;

namespace {

constexpr double kDefaultSamplingRate = 4000.0;
constexpr std::size_t kSectionSize = 6;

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

// An array's elements in order, an object's member values in key order, none for null, and
// any other value as itself.
std::vector<json> entriesOf(const json& entries) {
    std::vector<json> list;
    if (entries.is_array() || entries.is_object()) {
        for (const auto& e : entries) list.push_back(e);
    } else if (!entries.is_null()) {
        list.push_back(entries);
    }
    return list;
}

// Rows of exactly six numbers b0, b1, b2, a0, a1, a2 with a0 != 0.
std::vector<std::vector<double>> sections(const json& entry) {
    const char* problem = "sos_coeffs must be an array of rows of six numbers b0, b1, b2, a0, a1, a2 with a0 != 0";
    if (!entry.contains("sos_coeffs") || !entry.at("sos_coeffs").is_array()) throw std::invalid_argument(problem);
    std::vector<std::vector<double>> rows;
    for (const auto& row : entry.at("sos_coeffs")) {
        if (!row.is_array() || row.size() != kSectionSize) throw std::invalid_argument(problem);
        for (const auto& v : row) {
            if (!v.is_number()) throw std::invalid_argument(problem);
        }
        rows.push_back(row.get<std::vector<double>>());
        if (rows.back()[3] == 0.0) throw std::invalid_argument(problem);
    }
    return rows;
}

IIRFamilyType familyOf(const std::string& word) {
    if (word == "butterworth") return IIRFamilyType::butterworth;
    if (word == "chebyshev1") return IIRFamilyType::chebyshev1;
    if (word == "chebyshev2") return IIRFamilyType::chebyshev2;
    return RecursiveFilterConfig{}.family;
}

FilterType typeOf(const std::string& word) {
    if (word == "lowpass") return FilterType::lowpass;
    if (word == "highpass") return FilterType::highpass;
    if (word == "bandpass") return FilterType::bandpass;
    if (word == "bandstop") return FilterType::bandstop;
    return RecursiveFilterConfig{}.type;
}

}  // namespace

void RecursiveFilter::setupFilters(int32_t autoDetectedChannels) {
    log(executor::LogLevel::INFO, "setupFilters called", {{"autoDetectedChannels", autoDetectedChannels}});
    logFailures("Error setting up filters", "Unknown error setting up filters",
                [&] { buildBank(autoDetectedChannels); });
}

void RecursiveFilter::buildBank(int32_t autoDetectedChannels) {
    const json& config = config_;
    log(executor::LogLevel::INFO, "Checking config",
        {{"has_filter_configs", holds(config, "filter_configs")},
         {"has_sampling_rate", holds(config, "sampling_rate")},
         {"config_dump", config.dump()}});

    int32_t channels = 0;
    if (autoDetectedChannels >= 1) {
        channels = autoDetectedChannels;
        log(executor::LogLevel::INFO, "Using auto-detected num_channels from data", {{"num_channels", channels}});
    } else if (holds(config, "num_channels")) {
        channels = config.at("num_channels").get<int32_t>();
        log(executor::LogLevel::INFO, "Using num_channels from config (no data available yet)",
            {{"num_channels", channels}});
    } else {
        log(executor::LogLevel::ERROR, "num_channels not specified in config and no data available for auto-detection");
        return;
    }

    double samplingRate = kDefaultSamplingRate;
    if (holds(config, "sampling_rate")) {
        samplingRate = config.at("sampling_rate").get<double>();
        log(executor::LogLevel::INFO, "Using sampling_rate from config", {{"sampling_rate", samplingRate}});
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
        log(executor::LogLevel::INFO, "Found filter configs",
            {{"filter_config_count", static_cast<int32_t>(entryCount(entries))}});
        for (const json& entry : entriesOf(entries)) {
            RecursiveFilterConfig record;
            record.numChannels = entry.is_object() && entry.contains("num_channels")
                                     ? entry.at("num_channels").get<int32_t>()
                                     : channels;
            record.isCustom = entry.value("is_custom", false);
            log(executor::LogLevel::INFO, "Processing filter config",
                {{"num_channels", record.numChannels}, {"is_custom", record.isCustom}});
            if (record.isCustom) {
                record.sosCoeffs = sections(entry);
                log(executor::LogLevel::INFO, "Custom filter with SOS coefficients",
                    {{"sos_sections", static_cast<int32_t>(record.sosCoeffs.size())}});
            } else {
                const std::string approximation = entry.value("approximation", std::string("butterworth"));
                const std::string type = entry.value("type", std::string("lowpass"));
                record.order = entry.value("order", record.order);
                record.cutOff = entry.value("cutoff", record.cutOff);
                log(executor::LogLevel::INFO, "Standard filter config",
                    {{"approximation", approximation}, {"type", type}, {"order", record.order}, {"cutoff", record.cutOff}});
                record.family = familyOf(approximation);
                record.type = typeOf(type);
                if (entry.contains("ripple")) record.ripple = entry.at("ripple").get<double>();
                if (entry.contains("bandwidth")) {
                    record.bandwidth = entry.at("bandwidth").get<double>();
                } else if (record.type == FilterType::bandpass || record.type == FilterType::bandstop) {
                    record.bandwidth = record.cutOff * 0.5;
                    log(executor::LogLevel::WARNING, "No bandwidth specified for bandpass/bandstop filter, defaulting to cutoff*0.5",
                        {{"default_bandwidth", record.bandwidth}});
                }
            }
            records.push_back(std::move(record));
        }
    } else {
        log(executor::LogLevel::INFO, "No filter_configs found, creating default filter configuration");
        RecursiveFilterConfig record;
        record.numChannels = channels;
        records.push_back(record);
        log(executor::LogLevel::INFO, "Created default filter: butterworth lowpass, order=4, cutoff=50Hz",
            {{"channels", channels}});
    }

    if (records.empty()) {
        log(executor::LogLevel::ERROR, "No filter configurations created");
        return;
    }
    log(executor::LogLevel::INFO, "Creating IIR filter with FilterFactory",
        {{"config_count", static_cast<int32_t>(records.size())}, {"sampling_rate", samplingRate}});
    std::unique_ptr<Filtering::MultiChannelMultiFilterInterface> bank;
    Filtering::FilterFactory().createIIRMultiChannelMultiFilter(bank, records, samplingRate);
    {
        std::lock_guard<std::mutex> lock(filter_mutex_);
        filter_.swap(bank);
    }
    bank.reset();  // the previous bank, outside the lock
    log(executor::LogLevel::INFO, "Filters created successfully",
        {{"filterCount", static_cast<int32_t>(records.size())}, {"filter_ptr_valid", hasBank()}});
}
