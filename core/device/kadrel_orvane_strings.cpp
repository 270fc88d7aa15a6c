/*
 * Translates between protocol enums and their wire words, and publishes the set of words in force
 * for the whole process. A load builds a Vocabulary from the manifest, reuses an equal one already
 * published or adds the new one, and then swaps an atomic pointer that readers follow without a
 * lock. Most words are fixed here; the manifest supplies the two command type words. A load has to
 * come before the first snapshot, which otherwise throws.
 */
#include "core/device/kadrel_orvane_strings.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/device/manifest_data_accessor.hpp"

namespace wek::device::stubs::kadrel::internal {

namespace {

// Being static, the string outlives the call, so word() can return a reference to it for a code
// outside the table.
const std::string& emptyWord() {
    static const std::string empty;
    return empty;
}

// Picks one key of the table, or the fallback for an empty table: keys "b" and "a" give "a" on
// every run.
template <typename Map>
std::string smallestName(const Map& table, const char* fallback) {
    if (table.empty()) return fallback;
    // Hash-map order is not stable; the smallest name is.
    auto it = std::min_element(table.begin(), table.end(),
                               [](const auto& a, const auto& b) { return a.first < b.first; });
    return it->first;
}

template <typename Enum>
std::uint8_t code(Enum v) {
    return static_cast<std::uint8_t>(v);
}

}  // namespace

// A word's position is its code. Should a word occur twice, emplace keeps the first position for
// decoding. Codes are one byte, so a table can hold at most 256 distinct ones.
WordTable::WordTable(std::vector<std::string> words) : words_(std::move(words)) {
    for (std::size_t i = 0; i < words_.size(); ++i) {
        codes_.emplace(words_[i], static_cast<std::uint8_t>(i));
    }
}

const std::string& WordTable::word(std::uint8_t c) const {
    return c < words_.size() ? words_[c] : emptyWord();
}

std::optional<std::uint8_t> WordTable::code(const std::string& w) const {
    auto it = codes_.find(w);
    if (it == codes_.end()) return std::nullopt;
    return it->second;
}

// The order of each list is part of the protocol mapping: an enum value is used directly as the
// index, so a word moved or inserted here must be matched by the enum.
Vocabulary::Vocabulary(std::string registerCommandWord, std::string communicationWord)
    : registerTypes_({"synap", "ref", "nerv", "motor", "cms_drl", "features", "definition", "routing", "bucket"}),
      operations_({"read", "write"}),
      statuses_({"success", "error", "failed", "partial_write", "pending"}),
      streamProtocols_({"tcp", "udp", "websocket"}),
      commandTypes_({std::move(registerCommandWord), std::move(communicationWord)}),
      streamTypes_({"exg", "impedance", "imu", "logs", "custom"}) {}

const std::string& Vocabulary::registerTypeToString(RegisterType v) const { return registerTypes_.word(code(v)); }
const std::string& Vocabulary::operationToString(Operation v) const { return operations_.word(code(v)); }
const std::string& Vocabulary::statusToString(CommandStatus v) const { return statuses_.word(code(v)); }
const std::string& Vocabulary::streamProtocolToString(StreamProtocol v) const {
    return streamProtocols_.word(code(v));
}
const std::string& Vocabulary::streamTypeToString(StreamType v) const { return streamTypes_.word(code(v)); }
const std::string& Vocabulary::commandTypeToString(CommandType v) const { return commandTypes_.word(code(v)); }

RegisterType Vocabulary::stringToRegisterType(const std::string& w) const {
    return static_cast<RegisterType>(registerTypes_.code(w).value_or(0));
}
// An unknown operation falls back to code 1, "write"; findOperation reports it as missing instead.
Operation Vocabulary::stringToOperation(const std::string& w) const {
    return static_cast<Operation>(operations_.code(w).value_or(1));
}
// Code 1 is "error", so a status word nobody knows is never taken for success.
CommandStatus Vocabulary::stringToStatus(const std::string& w) const {
    return static_cast<CommandStatus>(statuses_.code(w).value_or(1));
}
StreamProtocol Vocabulary::stringToStreamProtocol(const std::string& w) const {
    return static_cast<StreamProtocol>(streamProtocols_.code(w).value_or(0));
}
StreamType Vocabulary::stringToStreamType(const std::string& w) const {
    return static_cast<StreamType>(streamTypes_.code(w).value_or(0));
}
CommandType Vocabulary::stringToCommandType(const std::string& w) const {
    return static_cast<CommandType>(commandTypes_.code(w).value_or(0));
}

std::optional<Operation> Vocabulary::findOperation(const std::string& w) const {
    auto c = operations_.code(w);
    if (!c) return std::nullopt;
    return static_cast<Operation>(*c);
}

std::optional<RegisterType> Vocabulary::findRegisterType(const std::string& w) const {
    auto c = registerTypes_.code(w);
    if (!c) return std::nullopt;
    return static_cast<RegisterType>(*c);
}

KadrelOrvaneStrings& KadrelOrvaneStrings::instance() {
    static KadrelOrvaneStrings strings;
    return strings;
}

void KadrelOrvaneStrings::loadFromManifest(const ManifestDataAccessor& accessor) {
    instance().loadInternal(accessor);
}

void KadrelOrvaneStrings::loadInternal(const ManifestDataAccessor& accessor) {
    // Built before the lock is taken, so reading the manifest does not hold up other loaders.
    auto next = std::make_unique<const Vocabulary>(smallestName(accessor.getTamrikCommandTypes(), "tamrik"),
                                                   smallestName(accessor.getCommunicationCommandTypes(),
                                                                "communication"));
    std::lock_guard<std::mutex> lock(loadMutex_);
    for (const auto& known : published_) {
        if (*known == *next) {
            // Going back to earlier words points at the old object again, which keeps published_
            // from growing with each reload.
            current_.store(known.get(), std::memory_order_release);
            return;
        }
    }
    current_.store(next.get(), std::memory_order_release);
    published_.push_back(std::move(next));
}

const Vocabulary& KadrelOrvaneStrings::snapshot() {
    // The acquire pairs with the release in loadInternal, so a reader that sees the pointer also
    // sees the finished tables behind it.
    const Vocabulary* current = instance().current_.load(std::memory_order_acquire);
    if (current == nullptr) {
        throw std::runtime_error("KadrelOrvaneStrings not loaded. Call loadFromManifest first.");
    }
    return *current;
}

}  // namespace wek::device::stubs::kadrel::internal
