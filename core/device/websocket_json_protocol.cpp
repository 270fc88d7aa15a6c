/*
 * Translates between three forms of the same commands and results: the JSON a client sends and
 * receives, the device request and response structs, and the JSON frames exchanged with the
 * headset. A client text becomes a DeviceCommandRequest, which becomes a WebSocketRequest and then
 * frame text; a reply goes the other way, through WebSocketResponse and DeviceCommandResponse to
 * client JSON. Each conversion takes its words from one vocabulary snapshot, passed down to the
 * helpers that need it. Malformed input is mostly reported by exception, while a result with an
 * unusable status becomes an error result. The one thing kept here between calls is the atomic
 * counter that numbers client requests.
 */
#include "core/device/websocket_json_protocol.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <stdexcept>

#include "core/device/kadrel_orvane_strings.hpp"
#include "core/utils/json_limits.hpp"
#include "core/utils/log_excerpt.hpp"
#include "core/utils/logger.hpp"

namespace wek::device::stubs::kadrel {

namespace logger = wek::utils::logger;
using nlohmann::json;

namespace internal {

namespace {

// Shared by every thread that parses client requests, so two requests parsed at once still get
// different numbers. It has 16 bits and wraps, so a number comes round again after 65536 requests.
std::atomic<std::uint16_t> batchIdCounter{0};

// Throws the JSON library's own type_error, which derives from std::exception but not from
// std::runtime_error. The other checks here throw runtime_error, so a caller that wants both must
// catch std::exception.
[[noreturn]] void failType(const std::string& expected, const json& value) {
    throw json::type_error::create(302, "type must be " + expected + ", but is " + value.type_name(), nullptr);
}

// Whole part of a fractional JSON number as the 64-bit pattern the integer paths give
// (negative values in two's complement). Casting an out-of-range double is undefined,
// so such values are refused.
std::optional<std::uint64_t> truncateFraction(double d) {
    // The range test is written as a negated "inside" test so that NaN, for which both comparisons
    // are false, is refused too.
    if (!(d > -9223372036854775808.0 && d < 18446744073709551616.0)) return std::nullopt;
    // A negative double goes through the signed type first, because casting it straight to an
    // unsigned type is undefined. For example -1.5 becomes -1 and then the pattern with all 64
    // bits set.
    if (d < 0) return static_cast<std::uint64_t>(static_cast<std::int64_t>(d));
    return static_cast<std::uint64_t>(d);
}

// A whole number of T's range: an integer, or a number written with a zero fraction (7.0).
// Anything else (7.9, 2^32+3 for 32 bits, a negative for an unsigned T, true, a text) is
// refused: an id that is read loosely could name another command, register or stream.
template <typename T>
T readNumber(const json& value, const std::string& key) {
    using Limits = std::numeric_limits<T>;
    // Unsigned has to be tested first: is_number_integer is also true for unsigned values, and one
    // above the signed 64-bit maximum would turn negative if it were read as int64.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(Limits::max())) {
            throw std::runtime_error("Invalid " + key + " value: " + std::to_string(v) + " is out of range");
        }
        return static_cast<T>(v);
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        // The upper bound is compared as unsigned because the maximum of a 64-bit unsigned T does
        // not fit in int64 and would turn into -1. The v > 0 test keeps negative values out of
        // that cast. For a 32-bit unsigned T, -1 is below the minimum of 0 and throws.
        if (v < static_cast<std::int64_t>(Limits::min()) ||
            (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(Limits::max()))) {
            throw std::runtime_error("Invalid " + key + " value: " + std::to_string(v) + " is out of range");
        }
        return static_cast<T>(v);
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // NaN is not equal to its own floor and stops here. Infinity is, so it passes this test
        // and is refused by the range test that follows.
        if (!(d == std::floor(d))) throw std::runtime_error("Invalid " + key + " value: " + value.dump() + " is not a whole number");
        if (!(d >= static_cast<double>(Limits::min()) && d <= static_cast<double>(Limits::max()))) {
            throw std::runtime_error("Invalid " + key + " value: " + value.dump() + " is out of range");
        }
        return static_cast<T>(d);
    }
    failType("number", value);
}

// Only a missing key gives nullopt. A member that is there but null goes to readNumber and throws,
// so a sender must leave out a number it does not have.
template <typename T>
std::optional<T> optNumber(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    return readNumber<T>(*it, key);
}

// As with optNumber, a missing key is nullopt but a null or a number under the key throws; nothing
// is converted to text.
std::optional<std::string> optString(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (!it->is_string()) failType("string", *it);
    return it->get<std::string>();
}

// A text of the headset that replies and logs quote: at most 512 bytes, then its length.
std::optional<std::string> optHeadsetText(const json& object, const char* key) {
    auto text = optString(object, key);
    if (text && text->size() > 512) text = wek::utils::logExcerpt(*text, 512);
    return text;
}


// A status code: an integer from 0 to 255; anything else is no status.
std::optional<std::uint8_t> statusCode(const json& value) {
    // The bound is checked on the 64-bit value before narrowing, so 256 is no status instead of
    // becoming 0. A number written with a fraction part, even 7.0, is stored as a float and
    // matches neither branch.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 0xFFu) return value.get<std::uint8_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= 0xFF) {
        return static_cast<std::uint8_t>(value.get<std::int64_t>());
    }
    return std::nullopt;
}

// The status of a result: a code from 0 to 255 or one of the vocabulary's words. Anything
// else (missing, null, another type, another number, an unknown word) is no status; the
// reason is returned and the status reads as an error.
std::optional<std::string> readResultStatus(const json* status, const Vocabulary& words, CommandStatus& out) {
    // Set before anything is examined, so the early returns below leave an error status and not
    // whatever the caller's variable held.
    out = CommandStatus::Error;
    if (status == nullptr) return std::string("result has no status");
    if (auto code = statusCode(*status)) {
        // A code in range is taken as it stands and is not looked up in the vocabulary; only words
        // go through the check below.
        out = static_cast<CommandStatus>(*code);
        return std::nullopt;
    }
    if (!status->is_string()) return "result status " + status->dump() + " is not a status";
    const std::string word = status->get<std::string>();
    out = words.stringToStatus(word);
    // The status that comes back does not by itself tell a known word from an unknown one, so it
    // is turned into a word again and compared. A word counts only if it survives the round trip
    // unchanged; one that comes back spelled differently is refused.
    if (words.statusToString(out) != word) {
        out = CommandStatus::Error;
        return "result status \"" + word + "\" is not a status";
    }
    return std::nullopt;
}

// A result whose status is missing or no status at all is an error that says so (the
// headset's own error texts, if any, are kept).
template <typename Result>
void readStatusOf(Result& r, const json* status, const Vocabulary& words) {
    // Call this after error_code and error_message have been read. It fills them only where they
    // are empty, and reading them later would overwrite the reason given here.
    if (auto why = readResultStatus(status, words, r.status)) {
        if (!r.error_code) r.error_code = "INVALID_STATUS";
        if (!r.error_message) r.error_message = *why;
    }
}

// Looks the status up in a result object. A missing member is passed on as a null pointer and a
// JSON null as a value, so the messages differ: "result has no status" against "result status null
// is not a status".
template <typename Result>
void readStatusOf(Result& r, const json& element, const Vocabulary& words) {
    const auto it = element.find("status");
    readStatusOf(r, it == element.end() ? nullptr : &*it, words);
}

// Builds the payload of a register batch, with one list element per command in the order given.
// "requested" appears only when the command has it. The batch id is repeated here although the
// frame carries it as well.
json createTamrikBatchPayload(std::uint16_t batchId, const std::vector<TamrikCommand>& commands,
                              const Vocabulary& words) {
    json list = json::array();
    for (const auto& c : commands) {
        json element = json::object();
        element["cmd_id"] = c.cmd_id;
        element["id"] = c.id;
        element["operation"] = words.operationToString(c.operation);
        utils::addOptionalField(element, "requested", c.requested);
        element["type"] = words.registerTypeToString(c.type);
        list.push_back(std::move(element));
    }
    return json{{"batch_id", batchId}, {"commands", std::move(list)}};
}

// The counterpart of createTamrikBatchPayload for communication commands. A stream id can appear
// in two places: inside "stream" as part of its configuration, and on the element itself when the
// item has its own stream_id.
json createCommunicationPayload(std::uint16_t batchId, const std::vector<CommunicationCommandItem>& items,
                                const Vocabulary& words) {
    json list = json::array();
    for (const auto& item : items) {
        json element = json::object();
        element["cmd_id"] = item.cmd_id;
        element["command"] = item.command;
        if (item.stream) {
            const StreamConfig& s = *item.stream;
            json stream = json::object();
            utils::addOptionalField(stream, "buffer_size", s.buffer_size);
            stream["destination"] = json{{"host", s.host}, {"port", s.port}};
            utils::addOptionalField(stream, "elements_before_flush", s.elements_before_flush);
            stream["protocol"] = words.streamProtocolToString(s.protocol);
            stream["stream_id"] = s.stream_id;
            stream["stream_type"] = s.stream_type;
            element["stream"] = std::move(stream);
        }
        utils::addOptionalField(element, "stream_id", item.stream_id);
        if (item.updates) {
            json updates = nullptr;  // an empty map goes out as null
            // Indexing a null JSON value by key turns it into an object, so the first entry
            // changes null into an object and no separate case is needed for a filled map.
            for (const auto& [name, value] : *item.updates) updates[name] = value;
            element["updates"] = std::move(updates);
        }
        list.push_back(std::move(element));
    }
    return json{{"batch_id", batchId}, {"commands", std::move(list)}};
}

// Only the trace line uses this. The JSON type keeps its keys sorted, so the names come out in
// alphabetical order and not as the headset sent them: "id,status,type".
std::string joinedKeys(const json& element) {
    std::string keys;
    if (!element.is_object()) return keys;
    for (auto it = element.begin(); it != element.end(); ++it) {
        if (!keys.empty()) keys += ',';
        keys += it.key();
    }
    return keys;
}

// Reads a number for the trace line without throwing, whatever the member holds. The value is
// narrowed to 32 bits, so an id of 4294967295 shows as -1, the same as a missing one. With
// integersOnly false a fraction is cut off, so 7.9 shows as 7.
std::int32_t traceNumber(const json& element, const char* key, bool integersOnly) {
    if (!element.is_object()) return -1;
    auto it = element.find(key);
    if (it == element.end()) return -1;
    if (it->is_number_integer()) return static_cast<std::int32_t>(it->get<std::int64_t>());
    if (!integersOnly && it->is_number_float()) {
        if (auto bits = truncateFraction(it->get<double>())) return static_cast<std::int32_t>(*bits);
    }
    return -1;
}

// Decodes one element of a register result list. Members of the wrong JSON type throw, but an
// element that is no object, has no valid status or claims success without a known type becomes an
// error result. The error texts are read before the status because readStatusOf fills only the
// empty ones.
TamrikCommandResult parseTamrikResult(const json& element, const Vocabulary& words, ResultTraces* traces) {
    TamrikCommandResult r;
    if (element.is_object()) {
        r.cmd_id = utils::parseUint16FromJson(element, "cmd_id");
        if (auto w = optString(element, "operation")) r.operation = words.stringToOperation(*w);
        const auto typeWord = optString(element, "type");
        // findRegisterType yields nothing for an unknown word, and `type` is kept beside r.type so
        // that the check after the status can still tell whether the headset named a real register
        // type.
        const auto type = typeWord ? words.findRegisterType(*typeWord) : std::nullopt;
        if (type) r.type = *type;
        if (auto id = optNumber<std::uint32_t>(element, "id")) r.id = *id;
        r.requested = optString(element, "requested");
        r.response = optString(element, "response");
        r.error_code = optHeadsetText(element, "error_code");
        r.error_message = optHeadsetText(element, "error_message");
        readStatusOf(r, element, words);
        // Without its register type a result cannot be known to answer the read it claims.
        if (!type && r.status == CommandStatus::Success) {
            // Only a claimed success is turned into an error, and it replaces whatever error texts
            // came with it. A result that already failed keeps its own status and texts, which say
            // more about the cause.
            r.status = CommandStatus::Error;
            r.error_code = "INVALID_TYPE";
            r.error_message = typeWord ? "result type is not a register type" : "result has no type";
        }
    } else {
        // The element still yields a result, so the list stays as long as the one the headset sent
        // and the valid results beside it are not lost.
        r.status = CommandStatus::Error;
        r.error_code = "INVALID_STATUS";
        r.error_message = "result is not an object";
    }
    // The trace line's arguments cost more than the decode: made only when it is written.
    if (!logger::wouldLog(logger::LogLevel::Debug)) return r;
    std::string typeText = "?";
    if (element.is_object()) {
        auto it = element.find("type");
        if (it != element.end() && it->is_string()) typeText = it->get<std::string>();
    }
    // The type, id, status and keys are taken from the raw element, not from `r`, so the line
    // shows what the headset sent even where the status was changed above. A status sent as a word
    // shows as -1, since traceNumber reads numbers only.
    ResultTrace trace{r.cmd_id,
                      wek::utils::logExcerpt(typeText),
                      traceNumber(element, "id", false),
                      traceNumber(element, "status", true),
                      r.response ? wek::utils::logExcerpt(*r.response) : std::string("(MISSING)"),
                      wek::utils::logExcerpt(joinedKeys(element))};
    // With a collector the trace is only stored and the caller has to write it, through
    // logResultTrace; without one it is logged at once. When debug logging is off neither happens
    // and the collector gets nothing.
    if (traces) {
        traces->push_back(std::move(trace));
    } else {
        logResultTrace(trace);
    }
    return r;
}

// Decodes one element of a communication result list under the same rules as parseTamrikResult: a
// non-object becomes an error result, a member of the wrong type throws, and the status is read
// last. "status_code" is a separate signed number and plays no part in deciding r.status.
CommunicationCommandResult parseCommunicationResult(const json& element, const Vocabulary& words) {
    CommunicationCommandResult r;
    if (!element.is_object()) {
        r.status = CommandStatus::Error;
        r.error_code = "INVALID_STATUS";
        r.error_message = "result is not an object";
        return r;
    }
    r.cmd_id = utils::parseUint16FromJson(element, "cmd_id");
    if (auto w = optString(element, "command")) r.command = *w;
    r.status_code = optNumber<std::int32_t>(element, "status_code");
    r.stream_id = optNumber<std::uint32_t>(element, "stream_id");
    r.message = optHeadsetText(element, "message");
    r.error_code = optHeadsetText(element, "error_code");
    r.error_message = optHeadsetText(element, "error_message");
    readStatusOf(r, element, words);
    return r;
}

// Used for the elements of a "commands" list and for a flat request, where the root object itself
// is the command. A missing cmd_id reads as 0, and other missing members, or an element that is no
// object, keep the defaults of TamrikCommand.
TamrikCommand parseTamrikCommandFromJson(const json& element, const Vocabulary& words) {
    TamrikCommand c;
    c.cmd_id = utils::parseUint16FromJson(element, "cmd_id");
    if (!element.is_object()) return c;
    // Client input: an unknown word is an error, not a silent write.
    if (auto w = optString(element, "operation")) {
        auto op = words.findOperation(*w);
        if (!op) throw std::runtime_error("Invalid 'operation' value: " + *w);
        c.operation = *op;
    }
    if (auto w = optString(element, "type")) {
        auto type = words.findRegisterType(*w);
        if (!type) throw std::runtime_error("Invalid 'type' value: " + *w);
        c.type = *type;
    }
    if (auto id = optNumber<std::uint32_t>(element, "id")) c.id = *id;
    c.requested = optString(element, "requested");
    return c;
}

// The client form of a communication command, whose name is passed on as text. As in
// parseTamrikCommandFromJson, a missing member is not an error, but one of the wrong type is.
CommunicationCommandItem parseCommunicationItemFromJson(const json& element, const Vocabulary& words) {
    CommunicationCommandItem item;
    item.cmd_id = utils::parseUint16FromJson(element, "cmd_id");
    if (!element.is_object()) return item;
    if (auto w = optString(element, "command")) item.command = *w;
    item.stream_id = optNumber<std::uint32_t>(element, "stream_id");
    // The client gives "host" and "port" directly inside "stream", while
    // createCommunicationPayload sends them nested under "destination". A "stream" that is there
    // but empty still produces a StreamConfig with its default values.
    if (auto it = element.find("stream"); it != element.end()) {
        if (!it->is_object()) failType("object", *it);
        StreamConfig s;
        if (auto v = optNumber<std::uint32_t>(*it, "stream_id")) s.stream_id = *v;
        if (auto v = optString(*it, "stream_type")) s.stream_type = *v;
        if (auto v = optString(*it, "protocol")) s.protocol = words.stringToStreamProtocol(*v);
        if (auto v = optString(*it, "host")) s.host = *v;
        // Read as 64 bits and narrowed only after the check, so that 70000 fails with a message
        // that names the port limit instead of the general range error.
        if (auto v = optNumber<std::uint64_t>(*it, "port")) {
            if (*v > 65535) throw std::runtime_error("port value " + std::to_string(*v) + " exceeds 16-bit limit (65535)");
            s.port = static_cast<std::uint16_t>(*v);
        }
        s.buffer_size = optNumber<std::uint32_t>(*it, "buffer_size");
        s.elements_before_flush = optNumber<std::uint32_t>(*it, "elements_before_flush");
        item.stream = std::move(s);
    }
    if (auto it = element.find("updates"); it != element.end()) {
        // A null is refused here. An empty object is accepted and gives an empty map, which is set
        // but has no entries and so goes to the headset as null.
        if (!it->is_object()) failType("object", *it);
        std::unordered_map<std::string, std::string> updates;
        for (auto u = it->begin(); u != it->end(); ++u) {
            if (!u->is_string()) failType("string", *u);
            updates[u.key()] = u->get<std::string>();
        }
        item.updates = std::move(updates);
    }
    return item;
}

std::string utcTimestamp() {
    // The seconds and the milliseconds both come from this one reading. Two readings could fall on
    // either side of a second and give a time almost a second off.
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    // gmtime_r writes into the local tm, whereas gmtime returns a shared buffer that another
    // thread could overwrite before strftime reads it.
    gmtime_r(&seconds, &tm);
    char head[32];
    std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &tm);
    char tail[8];
    // Padded to three digits, so 7 ms gives ".007Z" and not ".7Z", which would read as 700 ms.
    std::snprintf(tail, sizeof tail, ".%03dZ", static_cast<int>(ms));
    return std::string(head) + tail;
}

// Writes into an object the caller supplies, so the same members serve a single result at the top
// level of a reply and each element of a list. What the headset calls "response" is named "value"
// for the client.
void addTamrikResultMembers(json& out, const TamrikCommandResult& r, const Vocabulary& words) {
    out["cmd_id"] = r.cmd_id;
    out["operation"] = words.operationToString(r.operation);
    out["type"] = words.registerTypeToString(r.type);
    out["id"] = r.id;
    out["status"] = words.statusToString(r.status);
    utils::addOptionalField(out, "requested", r.requested);
    utils::addOptionalField(out, "value", r.response);
    utils::addOptionalField(out, "error_code", r.error_code);
    utils::addOptionalField(out, "error_message", r.error_message);
}

}  // namespace

WebSocketRequest deviceRequestToWebSocketRequest(const DeviceCommandRequest& request) {
    return deviceRequestToWebSocketRequest(request, KadrelOrvaneStrings::snapshot());
}

// Copies the type and batch id and builds the payload that fits the command type. A request
// without commands gets no payload, and the frame is then sent without that member. `words` must
// stay valid only for the call.
WebSocketRequest deviceRequestToWebSocketRequest(const DeviceCommandRequest& request, const Vocabulary& words) {
    WebSocketRequest ws;
    ws.command_type = words.commandTypeToString(request.command_type);
    ws.batch_id = request.batch_id;
    if (request.command_type == CommandType::Communication) {
        if (request.communication_commands) {
            ws.payload = createCommunicationPayload(request.batch_id, *request.communication_commands, words);
        }
    } else if (request.command_type == CommandType::Tamrik) {
        if (request.command) {
            // A single command is sent as a batch of one, so the headset sees one payload shape.
            // When both `command` and `commands` are set, the single command wins and the list is
            // not sent.
            ws.payload = createTamrikBatchPayload(request.batch_id, {*request.command}, words);
        } else if (request.commands) {
            ws.payload = createTamrikBatchPayload(request.batch_id, *request.commands, words);
        }
    }
    return ws;
}

// Members that are not set are left out instead of being written as null. Text that is not valid
// UTF-8 makes dump throw, so no broken frame is returned.
std::string webSocketRequestToJson(const WebSocketRequest& request) {
    json frame = json::object();
    frame["command_type"] = request.command_type;
    utils::addOptionalField(frame, "batch_id", request.batch_id);
    utils::addOptionalField(frame, "cmd_id", request.cmd_id);
    utils::addOptionalField(frame, "operation", request.operation);
    utils::addOptionalField(frame, "type", request.type);
    utils::addOptionalField(frame, "id", request.id);
    utils::addOptionalField(frame, "requested", request.requested);
    utils::addOptionalField(frame, "payload", request.payload);
    utils::addOptionalField(frame, "command", request.command);
    utils::addOptionalField(frame, "stream", request.stream);
    utils::addOptionalField(frame, "updates", request.updates);
    return frame.dump();  // compact, sorted keys, UTF-8 unescaped, strict
}

WebSocketResponse jsonToWebSocketResponse(const std::string& text) {
    return jsonToWebSocketResponse(text, KadrelOrvaneStrings::snapshot());
}

// Reads only the top level of a headset frame. The elements of "results" stay raw JSON until
// webSocketResponseToDeviceResponse decodes them, so a bad element is noticed there and not here.
// A member of the wrong type throws.
WebSocketResponse jsonToWebSocketResponse(const std::string& text, const Vocabulary& words) {
    json frame = wek::utils::parseJsonLimited(text);
    if (!frame.is_object()) failType("object", frame);

    WebSocketResponse r;
    if (auto v = optString(frame, "command_type")) r.command_type = *v;
    r.response_type = optString(frame, "response_type");
    // response_type stands in when command_type is missing or empty, so later steps can rely on
    // command_type alone.
    if (r.command_type.empty() && r.response_type) r.command_type = *r.response_type;
    r.batch_id = utils::parseUint16FromJson(frame, "batch_id");
    r.timestamp = optString(frame, "timestamp");
    // parseUint16FromJson returns 0 for a missing key, so presence is tested first. It matters
    // because a set cmd_id, even 0, makes the later conversion treat the frame as a single result
    // and ignore "results".
    if (frame.contains("cmd_id")) r.cmd_id = utils::parseUint16FromJson(frame, "cmd_id");
    r.operation = optString(frame, "operation");
    r.type = optString(frame, "type");
    r.id = optNumber<std::uint32_t>(frame, "id");
    if (auto it = frame.find("status"); it != frame.end()) {
        if (it->is_string()) {
            r.status = it->get<std::string>();
        } else if (auto code = statusCode(*it)) {
            // A numeric code is turned into its word because r.status holds text; the next
            // conversion turns the word back into a status.
            r.status = words.statusToString(static_cast<CommandStatus>(*code));
        } else {
            // Kept as its JSON text, which is no status word: the result reads as an error, not as success.
            r.status = it->dump();
        }
    }
    r.status_code = optNumber<std::int32_t>(frame, "status_code");
    r.requested = optString(frame, "requested");
    r.response = optString(frame, "response");
    r.error = optString(frame, "error");
    r.error_code = optString(frame, "error_code");
    r.error_message = optString(frame, "error_message");
    // Moved, not copied: the frame is ours and the list is its largest member.
    utils::takeFieldFromJson(r.results, frame, "results");
    r.command = optString(frame, "command");
    r.stream_id = optNumber<std::uint32_t>(frame, "stream_id");
    r.message = optString(frame, "message");
    return r;
}

DeviceCommandResponse webSocketResponseToDeviceResponse(const WebSocketResponse& response) {
    return webSocketResponseToDeviceResponse(response, KadrelOrvaneStrings::snapshot());
}

// Turns a decoded frame into results. A frame with its own cmd_id is one result; otherwise each
// element of "results" becomes one. With neither, the response holds no results at all. Command
// types other than Communication all take the register path below. `traces` is used only for
// register result lists.
DeviceCommandResponse webSocketResponseToDeviceResponse(const WebSocketResponse& ws, const Vocabulary& words,
                                                        ResultTraces* traces) {
    DeviceCommandResponse out;
    out.batch_id = ws.batch_id;
    out.command_type = words.stringToCommandType(ws.command_type);

    if (out.command_type == CommandType::Communication) {
        if (ws.cmd_id) {
            CommunicationCommandResult r;
            r.cmd_id = *ws.cmd_id;
            if (ws.command) r.command = *ws.command;
            r.status_code = ws.status_code;
            r.stream_id = ws.stream_id;
            r.message = ws.message;
            r.error_code = ws.error_code;
            r.error_message = ws.error_message;
            // The text is wrapped as JSON so that a single result passes through the same status
            // check as a list element. A missing status goes on as a null pointer, not as a JSON
            // null.
            const json status = ws.status ? json(*ws.status) : json();
            readStatusOf(r, ws.status ? &status : nullptr, words);
            out.communication_results = std::vector<CommunicationCommandResult>{std::move(r)};
        } else if (ws.results) {
            std::vector<CommunicationCommandResult> list;
            list.reserve(ws.results->size());
            // An element that is no object becomes an error result in the list, but one with a
            // member of the wrong type throws, and then the whole response is lost, not just that
            // element.
            for (const auto& element : *ws.results) list.push_back(parseCommunicationResult(element, words));
            out.communication_results = std::move(list);
        }
        return out;
    }

    if (ws.cmd_id) {
        TamrikCommandResult r;
        r.cmd_id = *ws.cmd_id;
        if (ws.operation) r.operation = words.stringToOperation(*ws.operation);
        if (ws.type) r.type = words.stringToRegisterType(*ws.type);
        if (ws.id) r.id = *ws.id;
        r.requested = ws.requested;
        r.response = ws.response;
        r.error_code = ws.error_code;
        r.error_message = ws.error_message;
        const json status = ws.status ? json(*ws.status) : json();
        readStatusOf(r, ws.status ? &status : nullptr, words);
        out.result = std::move(r);
    } else if (ws.results) {
        std::vector<TamrikCommandResult> list;
        list.reserve(ws.results->size());
        for (const auto& element : *ws.results) list.push_back(parseTamrikResult(element, words, traces));
        out.results = std::move(list);
    }
    return out;
}

// Accepts two layouts: a "payload" object with a "commands" list, or, for register commands, a
// single command written flat at the top level. Any failure is logged and then thrown to the
// caller, so no partly filled request is returned.
DeviceCommandRequest clientJsonToDeviceRequest(const std::string& text) {
    try {
        const Vocabulary& words = KadrelOrvaneStrings::snapshot();
        const json root = wek::utils::parseJsonLimited(text);
        if (!root.is_object() || !root.contains("command_type")) {
            throw std::runtime_error("Missing 'command_type' field");
        }
        // The presence test above must come first: `root` is const, and indexing a const JSON
        // object with a missing key is undefined behaviour.
        const auto& word = root["command_type"];
        if (!word.is_string()) failType("string", word);

        DeviceCommandRequest request;
        request.command_type = words.stringToCommandType(word.get<std::string>());
        // A batch id in the client's text is not read; the number is assigned here. The first
        // request gets 1, and when the counter stands at 65535 the sum is 65536, which the cast
        // turns into 0.
        request.batch_id = static_cast<std::uint16_t>(batchIdCounter.fetch_add(1) + 1);

        // The mere presence of "payload" rules out the flat layout. If it is null, no object or
        // has no "commands", the request comes back with a type and batch id but no commands.
        if (auto payload = root.find("payload"); payload != root.end()) {
            if (payload->is_object()) {
                if (auto cmds = payload->find("commands"); cmds != payload->end()) {
                    if (!cmds->is_array()) failType("array", *cmds);
                    if (request.command_type == CommandType::Tamrik) {
                        std::vector<TamrikCommand> list;
                        for (const auto& e : *cmds) list.push_back(parseTamrikCommandFromJson(e, words));
                        request.commands = std::move(list);
                    } else {
                        // Reached for every command type other than Tamrik, so the elements are
                        // then read as communication commands.
                        std::vector<CommunicationCommandItem> list;
                        for (const auto& e : *cmds) list.push_back(parseCommunicationItemFromJson(e, words));
                        request.communication_commands = std::move(list);
                    }
                }
            }
        } else if (request.command_type == CommandType::Tamrik) {
            request.command = parseTamrikCommandFromJson(root, words);
        }
        return request;
    } catch (const std::exception& e) {
        logger::error("Failed to parse client request JSON: {}", std::string(e.what()));
        // Rethrows the same exception, so its type is kept and the caller can still tell a JSON
        // error from a runtime_error.
        throw;
    }
}

// Builds the reply for a client, stamped with the time of the call and not with the headset's own
// timestamp. Register results are laid flat for a single result and placed under "results" for a
// list, even an empty one.
std::string deviceResponseToClientJson(const DeviceCommandResponse& response) {
    const Vocabulary& words = KadrelOrvaneStrings::snapshot();
    json out = json::object();
    out["batch_id"] = response.batch_id;
    out["timestamp"] = utcTimestamp();
    if (response.command_type == CommandType::Tamrik) {
        out["command_type"] = words.commandTypeToString(CommandType::Tamrik);
        if (response.result) {
            addTamrikResultMembers(out, *response.result, words);
        } else if (response.results) {
            json list = json::array();
            for (const auto& r : *response.results) {
                json element = json::object();
                addTamrikResultMembers(element, r, words);
                list.push_back(std::move(element));
            }
            out["results"] = std::move(list);
        }
    } else {
        // Replies that are not register results carry their type under "response_type" instead of
        // "command_type". The first communication result is laid flat in the reply; with none,
        // just the type, batch id and time are sent.
        out["response_type"] = words.commandTypeToString(response.command_type);
        if (response.communication_results && !response.communication_results->empty()) {
            const auto& r = response.communication_results->front();
            out["cmd_id"] = r.cmd_id;
            out["command"] = r.command;
            out["status"] = words.statusToString(r.status);
            utils::addOptionalField(out, "status_code", r.status_code);
            utils::addOptionalField(out, "stream_id", r.stream_id);
            utils::addOptionalField(out, "message", r.message);
            utils::addOptionalField(out, "error_code", r.error_code);
            utils::addOptionalField(out, "error_message", r.error_message);
        }
    }
    return out.dump();
}

namespace utils {

// This and the overloads below write a member only when the value is set, so the receiver sees a
// missing key and never a null in its place, unless the value is itself a JSON null.
void addOptionalField(json& object, const std::string& key, const std::optional<std::uint16_t>& value) {
    if (value) object[key] = static_cast<std::uint64_t>(*value);
}

void addOptionalField(json& object, const std::string& key, const std::optional<std::uint32_t>& value) {
    if (value) object[key] = static_cast<std::uint64_t>(*value);
}

void addOptionalField(json& object, const std::string& key, const std::optional<std::int32_t>& value) {
    if (value) object[key] = static_cast<std::int64_t>(*value);
}

void addOptionalField(json& object, const std::string& key, const std::optional<std::string>& value) {
    if (value) object[key] = *value;
}

// A set value that holds JSON null is written as null, which is different from an unset one, which
// adds no key.
void addOptionalField(json& object, const std::string& key, const std::optional<json>& value) {
    if (value) object[key] = *value;
}

// Reads a batch or command id given as a number or as decimal text, so 7, 7.0 and "007" all give
// 7. A missing key gives 0, the same as a real 0, so a caller that must tell them apart checks for
// the key first. Null and other types throw.
std::uint16_t parseUint16FromJson(const json& object, const std::string& key) {
    if (!object.is_object()) return 0;
    auto it = object.find(key);
    if (it == object.end()) return 0;

    // A whole number in range only: a number with a fraction, a sign or trailing text, or a
    // text in another base, names no batch or command.
    std::uint64_t value = 0;
    if (it->is_number_unsigned()) {
        value = it->get<std::uint64_t>();
    } else if (it->is_number_integer()) {
        // The parser stores whole numbers without a minus sign as unsigned, so a signed one from
        // parsed text was written with a minus.
        throw std::runtime_error(key + " value " + it->dump() + " is negative");
    } else if (it->is_number_float()) {
        const double d = it->get<double>();
        if (!(d == std::floor(d))) throw std::runtime_error(key + " value " + it->dump() + " is not a whole number");
        if (d < 0) throw std::runtime_error(key + " value " + it->dump() + " is negative");
        // The range is checked before the cast, because casting a double that does not fit the
        // integer type is undefined.
        if (!(d <= 65535.0)) throw std::runtime_error(key + " value " + it->dump() + " exceeds 16-bit limit (65535)");
        value = static_cast<std::uint64_t>(d);
    } else if (it->is_string()) {
        const std::string& text = it->get_ref<const std::string&>();
        // strtoull alone would skip leading spaces, accept a sign and stop quietly at the first
        // other character: "-1" would wrap to a huge number and "12ab" would read as 12. Twenty
        // digits is the length of the largest 64-bit value.
        const bool digits = !text.empty() && text.size() <= 20 &&
                            std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!digits) throw std::runtime_error("Invalid " + key + " format: cannot parse as number");
        // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
        // look like a failure. Twenty nines pass the digit test and are caught this way.
        errno = 0;
        value = std::strtoull(text.c_str(), nullptr, 10);
        if (errno == ERANGE) throw std::runtime_error("Invalid " + key + " format: cannot parse as number");
    } else {
        throw std::runtime_error("Invalid " + key + " type: expected number or string");
    }
    // The final limit for whole numbers and decimal text: both 70000 and "70000" throw here
    // instead of being cut down to 4464.
    if (value > 65535) {
        throw std::runtime_error(key + " value " + std::to_string(value) + " exceeds 16-bit limit (65535)");
    }
    return static_cast<std::uint16_t>(value);
}

namespace {

// The member `key` of object when it is there (null otherwise); one that is not an array is refused.
template <typename Json>
Json* arrayMember(Json& object, const std::string& key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    if (it == object.end()) return nullptr;
    if (!it->is_array()) failType("array", *it);
    // The pointer leads into the caller's object and is valid only while that object lives and the
    // member is not removed. Json may be const or not, which lets the copying and the moving
    // function below share this lookup.
    return &*it;
}

}  // namespace

// Copies the list and leaves the object as it was. When the key is missing, `field` keeps its
// former value and is not reset.
void setFieldFromJson(std::optional<std::vector<json>>& field, const json& object, const std::string& key) {
    if (const json* list = arrayMember(object, key)) field = std::vector<json>(list->begin(), list->end());
}

// Takes the elements out of the object instead of copying them, so the caller must not read that
// member afterwards. A missing key leaves `field` unchanged.
void takeFieldFromJson(std::optional<std::vector<json>>& field, json& object, const std::string& key) {
    if (json* list = arrayMember(object, key)) field = std::move(list->get_ref<json::array_t&>());
}

}  // namespace utils
}  // namespace internal

std::string deviceRequestToWebSocketJson(const DeviceCommandRequest& request) {
    const auto& words = internal::KadrelOrvaneStrings::snapshot();
    return internal::webSocketRequestToJson(internal::deviceRequestToWebSocketRequest(request, words));
}

// Passing no collector means the trace of each register result is logged while the frame is being
// decoded.
DeviceCommandResponse webSocketJsonToDeviceResponse(const std::string& text) {
    return webSocketJsonToDeviceResponse(text, nullptr);
}

// The one place that sets the format of a trace line, used both while decoding and by a caller
// that collected traces to write later.
void logResultTrace(const ResultTrace& t) {
    logger::debug("[trace] parseTamrikResult cmd_id={} type={} id={} status={} value={} keys=[{}]", t.cmdId, t.type,
                  t.id, t.status, t.value, t.keys);
}

// Both steps must share one vocabulary: the first may turn a status code into a word and the
// second has to recognise that word again.
DeviceCommandResponse webSocketJsonToDeviceResponse(const std::string& text, ResultTraces* traces) {
    const auto& words = internal::KadrelOrvaneStrings::snapshot();
    return internal::webSocketResponseToDeviceResponse(internal::jsonToWebSocketResponse(text, words), words, traces);
}

// These six helpers convert one value or word at a time through KadrelOrvaneStrings and take no
// vocabulary argument, unlike the frame conversions.
std::string registerTypeToString(RegisterType type) { return internal::KadrelOrvaneStrings::registerTypeToString(type); }
std::string operationToString(Operation operation) { return internal::KadrelOrvaneStrings::operationToString(operation); }
std::string statusToString(CommandStatus status) { return internal::KadrelOrvaneStrings::statusToString(status); }
RegisterType stringToRegisterType(const std::string& word) {
    return internal::KadrelOrvaneStrings::stringToRegisterType(word);
}
Operation stringToOperation(const std::string& word) { return internal::KadrelOrvaneStrings::stringToOperation(word); }
CommandStatus stringToStatus(const std::string& word) { return internal::KadrelOrvaneStrings::stringToStatus(word); }

// Errors come out as exceptions, already logged by the inner function, so a caller need not log
// them again.
DeviceCommandRequest clientJsonToDeviceRequest(const std::string& text) {
    return internal::clientJsonToDeviceRequest(text);
}

std::string deviceResponseToClientJson(const DeviceCommandResponse& response) {
    return internal::deviceResponseToClientJson(response);
}

}  // namespace wek::device::stubs::kadrel
