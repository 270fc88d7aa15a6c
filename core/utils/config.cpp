/*
 * Reads the process's settings from environment variables into one record, filled once and shared
 * by all callers. initialize does this on first use, and get and the helpers go through it. A
 * number that is malformed or out of range keeps its default and leaves a sentence saying so.
 * Sentences made while the record is being filled are stored in it, and logRefused writes them
 * later, when the logger can read the record.
 */
#include "core/utils/config.hpp"

#include "core/utils/log_excerpt.hpp"
#include "core/utils/logger.hpp"

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace wek::utils::config {

namespace parse {

// The fallback applies only when the variable is unset. Any other text, the empty string included,
// means false, so "enabled" turns a setting off.
bool boolEnv(const char* text, bool fallback) {
    if (text == nullptr) return fallback;
    std::string lower(text);
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == "1" || lower == "true" || lower == "yes" || lower == "on";
}

std::optional<int64_t> wholeNumber(const std::string& text, int64_t min, int64_t max) {
    std::size_t begin = text.find_first_not_of(" \t\n");
    std::size_t end = text.find_last_not_of(" \t\n");
    if (begin == std::string::npos) return std::nullopt;
    const std::string core = text.substr(begin, end - begin + 1);
    const bool negative = core[0] == '-';
    const std::size_t first = (negative || core[0] == '+') ? 1 : 0;
    // At most 19 digits, leading zeros included: the largest such number, 9999999999999999999,
    // still fits in 64 unsigned bits, so the sum below cannot wrap.
    if (first == core.size() || core.size() - first > 19) return std::nullopt;
    uint64_t magnitude = 0;
    for (std::size_t i = first; i < core.size(); ++i) {
        if (core[i] < '0' || core[i] > '9') return std::nullopt;
        magnitude = magnitude * 10 + static_cast<uint64_t>(core[i] - '0');
    }
    // Keeps the negation below from overflowing. It also refuses -9223372036854775808, whose
    // magnitude is one above INT64_MAX.
    if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    const int64_t value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    if (value < min || value > max) return std::nullopt;
    return value;
}

uint32_t uint32Env(const char* text, uint32_t fallback) {
    if (text == nullptr) return fallback;
    // The range is tested in 64 bits before narrowing, so 4294967296 gives the fallback and not 0.
    const auto value = wholeNumber(text, 0, UINT32_MAX);
    return value ? static_cast<uint32_t>(*value) : fallback;
}

int32_t int32Env(const char* text, int32_t fallback) {
    if (text == nullptr) return fallback;
    const auto value = wholeNumber(text, INT32_MIN, INT32_MAX);
    return value ? static_cast<int32_t>(*value) : fallback;
}

}  // namespace parse

namespace {

void readString(const char* key, std::string& field) {
    // A variable that is set but empty replaces the default with an empty string.
    if (const char* v = std::getenv(key)) field = v;
}

// How much of a refused value a warning quotes.
constexpr std::size_t kQuotedBytes = 64;

// Set while initialize() fills the record: the logger cannot run yet, since it reads the record.
thread_local std::vector<std::string>* g_pendingRefusals = nullptr;

template <typename T>
T numberSetting(const char* key, T fallback, int64_t min, int64_t max, const std::string& unit,
                const std::string& note = "") {
    const char* text = std::getenv(key);
    if (text == nullptr) return fallback;
    // The caller's min and max must fit T, since the cast does not check. The fallback is returned
    // as given, even if it lies outside the range.
    if (const auto value = parse::wholeNumber(text, min, max)) return static_cast<T>(*value);
    const std::string sentence = std::string(key) + "=\"" + logExcerpt(text, kQuotedBytes) + "\" is not a whole number" + (unit.empty() ? "" : " of " + unit) +
                                 " from " + std::to_string(min) + " to " + std::to_string(max) + note + "; using " +
                                 std::to_string(fallback);
    if (g_pendingRefusals != nullptr) {
        g_pendingRefusals->push_back(sentence);
    } else {
        logger::warn("{}", sentence);
    }
    return fallback;
}

// Never destroyed, so it stays valid during static destruction.
Config& record() {
    static Config* config = new Config();
    return *config;
}

}  // namespace

Config& initialize() {
    static std::once_flag once;
    // Other threads wait here until the record is complete. Nothing inside may call get or
    // initialize, which would enter the same once_flag again and never return.
    std::call_once(once, [] {
        Config& c = record();
        readString("WEK_LOGGER_NAME", c.loggerName);
        // Set but empty means the default, as unset does: an empty URL can never connect.
        if (const char* url = std::getenv("WEK_WEBSOCKET_URL"); url != nullptr && *url != '\0') c.websocketUrl = url;
        readString("WEK_ZMQ_ADDRESS", c.zmqAddress);
        // From here on numberSetting stores its sentences in the record and does not log them.
        g_pendingRefusals = &c.refused;
        c.connectionTimeoutMs =
            numberSetting<uint32_t>("WEK_CONNECTION_TIMEOUT_MS", c.connectionTimeoutMs, 0, UINT32_MAX, "milliseconds");
        c.reconnectDelayMs =
            numberSetting<uint32_t>("WEK_RECONNECT_DELAY_MS", c.reconnectDelayMs, 0, UINT32_MAX, "milliseconds");
        // -1 is allowed here and for the linger because ZeroMQ takes it as no time limit.
        c.zmqReceiveTimeoutMs =
            numberSetting<int32_t>("WEK_ZMQ_RECEIVE_TIMEOUT_MS", c.zmqReceiveTimeoutMs, -1, INT32_MAX, "milliseconds");
        c.zmqLinger = numberSetting<int32_t>("WEK_ZMQ_LINGER", c.zmqLinger, -1, INT32_MAX, "milliseconds");
        c.loggingEnabled = parse::boolEnv(std::getenv("WEK_ENABLE_LOGGING"), c.loggingEnabled);
        c.deviceVerboseLogging = parse::boolEnv(std::getenv("WEK_DEVICE_VERBOSE_LOGGING"), c.deviceVerboseLogging);
        // 0 turns the bound off; below kMinMaxMessageSize ordinary requests would end their connection.
        const char* maxSize = std::getenv("WEK_MAX_MESSAGE_SIZE");
        // The range 0 to 0 accepts zero alone, so "0" ends here while "5" goes on to the minimum
        // check below.
        if (maxSize != nullptr && parse::wholeNumber(maxSize, 0, 0)) {
            c.maxMessageSize = 0;
        } else {
            c.maxMessageSize = numberSetting<uint32_t>("WEK_MAX_MESSAGE_SIZE", c.maxMessageSize, kMinMaxMessageSize,
                                                       UINT32_MAX, "bytes", " (or 0 for no bound)");
        }
        // Cleared so that later calls through uint32Setting log at once and leave the shared list
        // unchanged.
        g_pendingRefusals = nullptr;
    });
    return record();
}

const Config& get() { return initialize(); }

bool isLoggingEnabled() { return get().loggingEnabled; }

uint32_t uint32Setting(const char* key, uint32_t fallback, uint32_t min, uint32_t max) {
    // Reads the environment on each call and keeps nothing, so a refused value is logged every
    // time.
    return numberSetting<uint32_t>(key, fallback, min, max, "");
}

void logRefused() {
    for (const std::string& sentence : get().refused) logger::warn("{}", sentence);
}

int64_t zmqMaxMessageSize() {
    const uint32_t limit = get().maxMessageSize;
    // ZeroMQ's value for no limit is -1, whereas the setting uses 0.
    return limit == 0 ? -1 : static_cast<int64_t>(limit);
}

}  // namespace wek::utils::config
