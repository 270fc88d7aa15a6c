/*
 * Turns the node's JSON configuration into a chain of FIR banks. setupFilters settles the channel
 * count and sampling rate, has readRecords turn each entry into a checked record, bounds the total
 * size and only then lets the factory fill filters_. The helpers signal an unusable setting by
 * throwing, and setupFilters turns that into one ERROR log entry. Callers learn the outcome by
 * asking chainInitialised afterwards.
 */
#include "core/nodes/transversalfilter/transversal_filter.hpp"

#include "core/filtering/design_problems.hpp"
#include "core/filtering/filter_factory.hpp"
#include "core/filtering/filter_limits.hpp"
#include "core/filtering/fir_design.hpp"
#include "core/nodes/filter_messages.hpp"
#include "core/nodes/filter_settings.hpp"
#include "core/utils/type_name.hpp"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <string>

using executor::LogLevel;
using Filtering::FilterType;
using Filtering::FIRWindowType;
using Filtering::TransversalFilterConfig;
using nlohmann::json;
using wek::nodes::member;
using wek::nodes::within;

namespace {

constexpr int32_t kMaxTaps = Filtering::kMaxTransversalTaps;
// The words accepted without a warning; keep them in step with windowFromName, which maps the same
// six names.
const std::vector<std::string> kWindowWords = {"rectangular", "bartlett", "hanning", "hamming", "blackman", "kaiser"};

// Names compared exactly; an unknown name keeps the starting value.
FIRWindowType windowFromName(const std::string& name, FIRWindowType fallback) {
    if (name == "rectangular") return FIRWindowType::RECTANGULAR;
    if (name == "bartlett") return FIRWindowType::BARTLETT;
    if (name == "hanning") return FIRWindowType::HANNING;
    if (name == "hamming") return FIRWindowType::HAMMING;
    if (name == "blackman") return FIRWindowType::BLACKMAN;
    if (name == "kaiser") return FIRWindowType::KAISER;
    return fallback;
}

// Same rule as for the window: the match is exact, so "Lowpass" is unknown and yields the
// fallback.
FilterType typeFromName(const std::string& name, FilterType fallback) {
    if (name == "lowpass") return FilterType::lowpass;
    if (name == "highpass") return FilterType::highpass;
    if (name == "bandpass") return FilterType::bandpass;
    if (name == "bandstop") return FilterType::bandstop;
    return fallback;
}

// Settings no design can use are refused here, with fixed texts, before any bank is made.
void checkRecord(const TransversalFilterConfig& record, double rate) {
    // A custom record is judged by its taps alone; window, ripple and edges play no part in it.
    if (record.isCustom) {
        if (record.coeffs.empty() || record.coeffs.size() > static_cast<std::size_t>(kMaxTaps))
            throw std::invalid_argument("coeffs must hold between 1 and " + std::to_string(kMaxTaps) + " taps");
        for (double c : record.coeffs)
            if (!std::isfinite(c)) throw std::invalid_argument("coeffs must be finite numbers");
        return;
    }
    if (record.windowType == FIRWindowType::KAISER) {
        // The negated comparison also refuses NaN, for which every ordering test is false.
        // Infinity passes the comparison and is caught by isfinite.
        if (!(record.ripple > 0.0) || !std::isfinite(record.ripple))
            throw std::invalid_argument("ripple must be a number above 0");
        // A ripple given in decibels, such as 40, ends up here; the text names the unit expected.
        if (!(record.ripple < 1.0)) {
            throw std::invalid_argument("ripple must be below 1 (a linear amplitude ratio: 0.01 is 40 dB), not " +
                                        wek::nodes::settingText(record.ripple));
        }
        if (!(record.transWidth > 0.0) || !std::isfinite(record.transWidth))
            throw std::invalid_argument("transition_width must be a number above 0");
        // A transition wider than half the sampling rate leaves no band to design.
        if (!(record.transWidth < rate / 2)) {
            throw std::invalid_argument("transition_width must be below half the sampling rate (" +
                                        wek::nodes::settingText(rate / 2) + " Hz), not " +
                                        wek::nodes::settingText(record.transWidth));
        }
    } else if (record.numTaps < 1 || record.numTaps > kMaxTaps) {
        throw std::invalid_argument("number_of_taps must be between 1 and " + std::to_string(kMaxTaps));
    }
}

// The taps of a custom entry: "coeffs", an array of numbers, is required.
std::vector<double> customTaps(const json& entry, const std::string& at) {
    const json* coeffs = wek::nodes::member(entry, "coeffs");
    if (coeffs == nullptr) throw std::invalid_argument(at + "coeffs is required for a custom filter (\"is_custom\": true)");
    wek::nodes::requireType(coeffs->is_array(), at + "coeffs", "an array of numbers", *coeffs);
    std::vector<double> taps;
    taps.reserve(coeffs->size());
    // taps.size() is the index of the element being read, so a bad third number in the first entry
    // is named "filter_configs[0].coeffs[2]".
    for (const auto& c : *coeffs) taps.push_back(wek::nodes::numberSetting(c, at + "coeffs[" + std::to_string(taps.size()) + "]"));
    return taps;
}

// A band's first edge below its second: swapped edges would design another band than asked for.
void requireBandOrder(double low, double high) {
    // Equal edges are refused too, since they leave a band of no width.
    if (low < high) return;
    std::ostringstream text;
    // 17 significant digits tell any two different doubles apart, so edges that differ only in the
    // last place do not look equal in the message.
    text << std::setprecision(17) << "band edges transition_frequency_1 = " << low
         << " Hz and transition_frequency_2 = " << high << " Hz: the first must be below the second";
    throw std::out_of_range(text.str());
}

// Taps of one channel's filter, known before it is designed (0 for a Kaiser design it refuses).
long long tapCount(const TransversalFilterConfig& record, double rate) {
    if (record.isCustom) return static_cast<long long>(record.coeffs.size());
    // The count follows from the sampling rate, ripple and width. A refused design adds 0 to the
    // size here and is left for the factory step to report.
    if (record.windowType == FIRWindowType::KAISER) return Filtering::kaiserTapCount(rate, record.ripple, record.transWidth);
    return record.numTaps;
}

// Every filter holds a coefficient and a delay-line value per tap: all the banks together are
// bounded, so that a large design is refused instead of exhausting memory.
void checkBankSize(const std::vector<TransversalFilterConfig>& records, double rate) {
    long long values = 0;
    // A 64-tap filter on 8 channels needs 2 * 64 * 8 = 1024 values. tapCount returns long long, so
    // the product is computed in that width, and a negative channel count is taken as 0 so that it
    // cannot lower the sum.
    for (const auto& record : records) values += 2 * tapCount(record, rate) * std::max(record.numChannels, 0);
    if (values > Filtering::kMaxTransversalBankValues) {
        throw std::invalid_argument("filter_configs need " + std::to_string(values) +
                                    " coefficient and delay-line values in all, above the limit of " +
                                    std::to_string(Filtering::kMaxTransversalBankValues));
    }
}

}  // namespace

// Returns one record per entry in order, or throws at the first unusable setting, so a single bad
// entry refuses the whole chain. channels is the count for entries that give none of their own.
std::vector<TransversalFilterConfig> TransversalFilter::readRecords(int32_t channels, double rate) {
    std::vector<TransversalFilterConfig> records;
    // Holds the defaults; each entry starts from a fresh copy, so nothing carries over from one
    // entry to the next.
    TransversalFilterConfig start;
    start.numChannels = channels;

    // contains is false for a configuration that is not an object too, so that case also gets the
    // single default filter.
    if (!config_.contains("filter_configs")) {
        log(LogLevel::DEBUG, "No filter_configs found, creating default filter configuration", nullptr);
        records.push_back(start);
        log(LogLevel::DEBUG,
            "Created default filter: hamming lowpass, num_taps=64, cutoff=50Hz, channels=" + std::to_string(channels),
            nullptr);
        return records;
    }
    const json entries = config_["filter_configs"];
    log(LogLevel::DEBUG, "Found filter configs", {{"filter_config_count", static_cast<int32_t>(entries.size())}});
    std::size_t index = 0;
    for (const auto& entry : wek::nodes::filterEntries(entries)) {
        // Prefix for the setting names in error texts, such as "filter_configs[2].ripple" for the
        // third entry.
        const std::string at = "filter_configs[" + std::to_string(index) + "].";
        // A key the entry holds is read as the type it must be; an absent one keeps the default.
        const auto number = [&](const char* key, double fallback) {
            const json* v = member(entry, key);
            return v ? wek::nodes::numberSetting(*v, at + key) : fallback;
        };
        const auto word = [&](const char* key, const char* fallback) {
            const json* v = member(entry, key);
            return v ? wek::nodes::wordSetting(*v, at + key) : std::string(fallback);
        };
        TransversalFilterConfig record = start;
        // An entry's own "num_channels" takes precedence over the count passed in, including one
        // detected from a block.
        if (const json* v = member(entry, "num_channels")) record.numChannels = wek::nodes::channelCount(*v);
        if (const json* v = member(entry, "is_custom")) record.isCustom = wek::nodes::flagSetting(*v, at + "is_custom");
        log(LogLevel::DEBUG, "Processing filter config",
            {{"num_channels", record.numChannels}, {"is_custom", record.isCustom}});
        // Custom taps take the place of a design, so window, type and edge settings are not read
        // for such an entry.
        if (record.isCustom) {
            record.coeffs = customTaps(entry, at);
            log(LogLevel::DEBUG, "Custom filter with coefficients",
                {{"coeff_count", static_cast<int32_t>(record.coeffs.size())}});
        } else {
            const auto window = word("window_type", "hamming");
            const auto type = word("type", "lowpass");
            record.transFreq1 = number("transition_frequency_1", 50.0);
            log(LogLevel::DEBUG, "Standard filter config",
                {{"window_type", window}, {"type", type}, {"transition_frequency_1", record.transFreq1}});
            // An unknown word is only warned about and the design goes on with the default. These
            // calls only report; the mapping below does the falling back.
            wek::nodes::warnUnknownWord(*this, "Unknown window type, using hamming", "window_type", window, kWindowWords,
                                        index);
            wek::nodes::warnUnknownWord(*this, "Unknown filter type, using lowpass", "type", type,
                                        wek::nodes::kFilterTypeWords, index);
            record.windowType = windowFromName(window, record.windowType);
            record.type = typeFromName(type, record.type);
            // "number_of_taps" is not read for a Kaiser window, just as ripple and width are not
            // read for the others.
            if (record.windowType == FIRWindowType::KAISER) {
                record.ripple = number("ripple", 0.5);
                record.transWidth = number("transition_width", 10.0);
            } else if (const json* v = member(entry, "number_of_taps")) {
                // Out of range is refused below; far out of range must not overflow on the way.
                const double asked = wek::nodes::wholeSetting(*v, at + "number_of_taps");
                // Converting a double outside the int32_t range is undefined, so the range is
                // tested first. An entry asking for 5000000000 taps gets 0 here, which checkRecord
                // then refuses; without the key, the default count stays.
                record.numTaps = within(asked, 1, kMaxTaps) ? static_cast<int32_t>(asked) : 0;
            }
            // Every design's corner lies strictly inside (0, Nyquist): the design routines would
            // otherwise build a negated, all-zero or all-pass filter without a word.
            wek::nodes::requireBandEdge(record.transFreq1, "transition_frequency_1", rate);
            // Lowpass and highpass have a single corner, so a second edge in the entry is ignored
            // for them. For the band types each edge is checked alone before their order is
            // compared.
            if (record.type == FilterType::bandpass || record.type == FilterType::bandstop) {
                record.transFreq2 = number("transition_frequency_2", 100.0);
                wek::nodes::requireBandEdge(record.transFreq2, "transition_frequency_2", rate);
                requireBandOrder(record.transFreq1, record.transFreq2);
            }
        }
        // Runs when the record is complete, and before the move below empties it.
        checkRecord(record, rate);
        records.push_back(std::move(record));
        ++index;
    }
    return records;
}

// No standard exception from the setup reaches the caller. filters_ is first touched after all
// records have passed their checks, so a setting refused earlier leaves it as it was.
void TransversalFilter::setupFilters(int32_t detectedChannels) {
    log(LogLevel::DEBUG, "setupFilters called", {{"autoDetectedChannels", detectedChannels}});
    try {
        const bool isObject = config_.is_object();
        const bool hasConfigs = isObject && config_.contains("filter_configs");
        const bool hasRate = isObject && config_.contains("sampling_rate");
        log(LogLevel::DEBUG, "Checking config",
            {{"has_filter_configs", hasConfigs}, {"has_sampling_rate", hasRate},
             {"config_dump", config_.dump(-1, ' ', false, json::error_handler_t::replace)}});

        int32_t channels = 0;
        // The row count of real data wins over "num_channels"; the configured count serves when no
        // block has arrived yet.
        if (detectedChannels > 0) {
            channels = detectedChannels;
            log(LogLevel::DEBUG, "Using auto-detected num_channels from data", {{"num_channels", channels}});
        } else if (isObject && config_.contains("num_channels")) {
            channels = wek::nodes::channelCount(config_["num_channels"]);
            log(LogLevel::DEBUG, "Using num_channels from config (no data available yet)", {{"num_channels", channels}});
        } else {
            // Without either count nothing is built, and onData calls again with the rows of the
            // first block.
            log(LogLevel::ERROR, wek::nodes::kChannelsFromFirstBlock,
                nullptr);
            return;
        }

        double rate = 250.0;
        if (hasRate) {
            rate = wek::nodes::numberSetting(config_["sampling_rate"], "sampling_rate");
            log(LogLevel::DEBUG, "Using sampling_rate from config", {{"sampling_rate", rate}});
        } else {
            log(LogLevel::WARNING, "sampling_rate not in config, using default", {{"default_sampling_rate", 250.0}});
        }
        // Checked before readRecords, because the band edge and width limits are derived from the
        // rate.
        if (!(rate > 0.0) || !std::isfinite(rate)) throw std::invalid_argument("sampling_rate must be a number above 0");
        if (rate > wek::nodes::kMaxSamplingRate) {
            throw std::invalid_argument("sampling_rate must be at most " +
                                        wek::nodes::settingText(wek::nodes::kMaxSamplingRate) + " Hz, not " +
                                        wek::nodes::settingText(rate));
        }

        const auto records = readRecords(channels, rate);
        // Happens when "filter_configs" is present but yields no entries; a missing key gives the
        // default filter instead.
        if (records.empty()) {
            log(LogLevel::ERROR, "No filter configurations created", nullptr);
            return;
        }
        // Must precede the resize and the factory calls, which are what would allocate the memory
        // being bounded.
        checkBankSize(records, rate);

        // One slot per record; chainInitialised stays false while all of them are still null.
        filters_.resize(records.size());
        log(LogLevel::DEBUG, "Creating FIR filters with FilterFactory",
            {{"config_count", static_cast<int32_t>(records.size())}, {"sampling_rate", rate}});
        const Filtering::FilterFactory factory;
        for (std::size_t i = 0; i < records.size(); ++i) {
            // The library refuses a design only by printing why; such a bank would send zeros.
            const Filtering::DesignProblems problems;
            factory.createFIRMultiChannelFilter(filters_[i], records[i], rate);
            if (!problems.texts().empty()) {
                // One refused bank drops those already built as well: running the rest would send
                // data filtered differently from what was configured. With filters_ empty,
                // chainInitialised reports false.
                filters_.clear();
                log(LogLevel::ERROR, "Filter design refused",
                    {{"filter_config", static_cast<int32_t>(i)}, {"error", problems.texts().front()},
                     {"problems", problems.texts()}});
                return;
            }
        }
        log(LogLevel::DEBUG, "Filters created successfully",
            {{"filterCount", static_cast<int32_t>(filters_.size())}, {"filters_valid", chainInitialised()}});
    } catch (const std::exception& e) {
        log(LogLevel::ERROR, "Error setting up filters", {{"error", e.what()}, {"error_type", wek::utils::typeName(e)}});
    } catch (...) {
        log(LogLevel::ERROR, "Unknown error setting up filters", nullptr);
    }
}
