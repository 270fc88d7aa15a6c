#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/device/tamrik_commands.hpp"

namespace wek::device::stubs::kadrel::internal {

class ManifestDataAccessor;

// Two-way table between the codes of one enum and their wire words.
class WordTable {
public:
    WordTable() = default;
    explicit WordTable(std::vector<std::string> words);

    const std::string& word(std::uint8_t code) const;  // empty when the code has none
    std::optional<std::uint8_t> code(const std::string& word) const;

    bool operator==(const WordTable&) const = default;

private:
    std::vector<std::string> words_;  // indexed by code
    std::unordered_map<std::string, std::uint8_t> codes_;
};

// One immutable set of protocol words. Converters take one per frame so that a
// reload in between cannot mix two vocabularies inside one frame.
class Vocabulary {
public:
    Vocabulary(std::string registerCommandWord, std::string communicationWord);

    const std::string& registerTypeToString(RegisterType v) const;
    const std::string& operationToString(Operation v) const;
    const std::string& statusToString(CommandStatus v) const;
    const std::string& streamProtocolToString(StreamProtocol v) const;
    const std::string& streamTypeToString(StreamType v) const;
    const std::string& commandTypeToString(CommandType v) const;

    // Words not in a table decode to the fallback code of that table.
    RegisterType stringToRegisterType(const std::string& word) const;
    Operation stringToOperation(const std::string& word) const;  // device replies only
    CommandStatus stringToStatus(const std::string& word) const;
    StreamProtocol stringToStreamProtocol(const std::string& word) const;
    StreamType stringToStreamType(const std::string& word) const;
    CommandType stringToCommandType(const std::string& word) const;

    // Exact look-ups without fallback, for input that must not be guessed (client requests).
    std::optional<Operation> findOperation(const std::string& word) const;
    std::optional<RegisterType> findRegisterType(const std::string& word) const;

    bool operator==(const Vocabulary&) const = default;

private:
    WordTable registerTypes_;
    WordTable operations_;
    WordTable statuses_;
    WordTable streamProtocols_;
    WordTable commandTypes_;
    WordTable streamTypes_;
};

// Process-wide protocol vocabulary, loaded from the stub's manifest. Look-ups are
// lock-free: each load publishes an immutable Vocabulary, and published ones are kept
// for the life of the process (a reload with the same words publishes nothing new), so
// references handed out stay valid.
class KadrelOrvaneStrings {
public:
    static KadrelOrvaneStrings& instance();

    static void loadFromManifest(const ManifestDataAccessor& accessor);

    // Throws std::runtime_error when nothing has been loaded yet.
    static const Vocabulary& snapshot();

    static const std::string& registerTypeToString(RegisterType v) { return snapshot().registerTypeToString(v); }
    static const std::string& operationToString(Operation v) { return snapshot().operationToString(v); }
    static const std::string& statusToString(CommandStatus v) { return snapshot().statusToString(v); }
    static const std::string& streamProtocolToString(StreamProtocol v) {
        return snapshot().streamProtocolToString(v);
    }
    static const std::string& streamTypeToString(StreamType v) { return snapshot().streamTypeToString(v); }
    static const std::string& commandTypeToString(CommandType v) { return snapshot().commandTypeToString(v); }

    static RegisterType stringToRegisterType(const std::string& w) { return snapshot().stringToRegisterType(w); }
    static Operation stringToOperation(const std::string& w) { return snapshot().stringToOperation(w); }
    static CommandStatus stringToStatus(const std::string& w) { return snapshot().stringToStatus(w); }
    static StreamProtocol stringToStreamProtocol(const std::string& w) {
        return snapshot().stringToStreamProtocol(w);
    }
    static StreamType stringToStreamType(const std::string& w) { return snapshot().stringToStreamType(w); }
    static CommandType stringToCommandType(const std::string& w) { return snapshot().stringToCommandType(w); }

private:
    KadrelOrvaneStrings() = default;
    void loadInternal(const ManifestDataAccessor& accessor);

    std::mutex loadMutex_;  // serialises loaders only
    std::vector<std::unique_ptr<const Vocabulary>> published_;
    std::atomic<const Vocabulary*> current_{nullptr};
};

}  // namespace wek::device::stubs::kadrel::internal
