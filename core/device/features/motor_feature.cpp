/*
 * Turns motor requests, given as text parameters, into reads and writes of motor registers, and
 * tells subscribers about the motors they follow. executeOperation picks a handler, which checks
 * the id and values before anything goes to the registers feature; that feature must be set first.
 * Read answers pass through formatReadResult, which leaves a JSON list under "results". After a
 * successful move, stop or brake the motor is read back if somebody follows it, and the reading
 * goes to notifySubscribers. Subscriptions are shared between calls under subscriptionMutex_, and
 * callbacks run once it is released. Bad input mostly travels as exceptions, which
 * executeOperation turns into failed results.
 */
#include "core/device/features/motor_feature.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>

#include "core/device/features/payload_numbers.hpp"
#include "core/device/features/register_layouts.hpp"
#include "core/device/features/register_parser.hpp"
#include "core/device/features/registers_feature.hpp"
#include "core/device/name_hash.hpp"
#include "core/device/websocket_client.hpp"
#include "core/utils/log_excerpt.hpp"
#include "core/utils/json_limits.hpp"
#include "core/utils/logger.hpp"

namespace wek::device::stubs::kadrel::features {

namespace logger = wek::utils::logger;
using json = nlohmann::json;
using Result = IDeviceStub::OperationResult;
using registers::MotorOperation;

namespace {

// A larger displacement is cut to this value, not refused.
constexpr std::uint64_t kMaxDisplacement = 127;
constexpr std::uint64_t kMaxCalibrationCycles = 7;
// Has the same outer form as wrapResults gives, so a subscriber can read a notification without a
// reading in the same way.
constexpr const char* kEmptyResults = R"({"results":[]})";

// Sets just the id and the error; success keeps the default that OperationResult gives it.
Result failure(const std::string& transactionId, std::string error) {
    Result r;
    r.transactionId = transactionId;
    r.error = std::move(error);
    return r;
}

// The register layout sets the limit: 4 id bits, for example, give (1 << 4) - 1 = 15.
std::uint32_t maxMotorId() { return (1u << motorLayout().idBits) - 1; }

// Takes the id as text, so that a number too large for 32 bits can be shown as it was written.
[[noreturn]] void motorIdOutOfRange(const std::string& shown) {
    throw std::runtime_error("Motor id out of range: " + shown + " (0-" + std::to_string(maxMotorId()) + ")");
}

// A motor id, the whole of its number: a fraction would name another motor, and beyond the
// register's id bits the write would land in another motor's register.
std::uint32_t checkedMotorId(double id, const std::string& shown) {
    // NaN has to be caught here, since both range comparisons below are false for it. Infinity is
    // let through to them and refused as out of range.
    if (std::isnan(id) || (std::isfinite(id) && id != std::floor(id))) {
        throw std::runtime_error("Motor id must be a whole number 0-" + std::to_string(maxMotorId()) +
                                 ", got: " + shown);
    }
    // Must come before the cast: converting a double that does not fit the unsigned type is
    // undefined.
    if (id < 0 || id > maxMotorId()) motorIdOutOfRange(shown);
    return static_cast<std::uint32_t>(id);
}

// The elements of a parsed "motor_ids" array as motor ids; a non-number throws the JSON type error.
std::vector<std::uint32_t> motorIdList(const json& array) {
    std::vector<std::uint32_t> ids;
    for (const json& element : array) {
        if (element.is_number_unsigned()) {
            // Compared in 64 bits before narrowing, because 4294967297 read as 32 bits would
            // become motor 1.
            if (element.get<std::uint64_t>() > maxMotorId()) motorIdOutOfRange(element.dump());
            ids.push_back(element.get<std::uint32_t>());
        } else if (element.is_number()) {
            // Negative integers and numbers with a decimal point come here: 2.0 gives motor 2,
            // while -1 and 2.5 are refused.
            ids.push_back(checkedMotorId(element.get<double>(), wek::utils::logExcerpt(element.dump(), 64)));
        } else {
            ids.push_back(element.get<std::uint32_t>());  // the JSON type error for a non-number
        }
    }
    return ids;
}

// The request's "motor_ids" as ids when it parses to an array; none otherwise.
std::vector<std::uint32_t> requestedIds(const StringMap& params) {
    const auto it = params.find("motor_ids");
    if (it == params.end()) return {};
    try {
        const json parsed = utils::parseJsonLimited(it->second);
        // One bad element discards the whole list, as the exception leaves motorIdList before it
        // returns. The caller then gets an empty list, the same as when no ids were named.
        if (parsed.is_array()) return motorIdList(parsed);
    } catch (const std::exception&) {
    }
    return {};
}

// Gives JSON null when "fields" is absent or is not valid JSON; an exception other than a parse
// error goes on to the caller.
json extractMotorDataFromFields(const StringMap& data) {
    const auto it = data.find("fields");
    if (it == data.end()) return nullptr;
    try {
        return utils::parseJsonLimited(it->second);
    } catch (const json::parse_error& e) {
        logger::debug("Failed to parse motor fields JSON: {}", e.what());
        return nullptr;
    }
}

// The stored value is already JSON text and is put in as it stands, so whoever fills "results"
// must store valid JSON, as formatReadResult does with dump().
std::string wrapResults(const Result& read) {
    const auto it = read.data.find("results");
    return it == read.data.end() ? kEmptyResults : R"({"results":)" + it->second + "}";
}

// The "operation" field of a move. A client's number arrives as "2.000000": its whole-number code.
std::uint8_t directionField(const std::string& text) {
    // getMotorDirection numbers its answers in an order of its own, in which forward is 0, so they
    // must be translated and never written to the register as they are.
    switch (getMotorDirection(text)) {
        case 0:
            return static_cast<std::uint8_t>(MotorOperation::Forward);
        case 1:
            return static_cast<std::uint8_t>(MotorOperation::Backward);
        case 2:
            return static_cast<std::uint8_t>(MotorOperation::Stop);
        case 3:
            return static_cast<std::uint8_t>(MotorOperation::Brake);
        default:
            break;
    }
    // A code is unsigned: "-0" is no direction.
    const std::optional<double> v = text.empty() || text[0] == '-' ? std::nullopt : plainDecimal(text);
    // Reached by numbers that are not spelled as a bare digit: "2.000000" gives code 2, while
    // "2.5" and "4" fall through to the error.
    if (v && *v <= 3 && *v == std::floor(*v)) return static_cast<std::uint8_t>(*v);
    // Guessing a direction could drive the motor the wrong way.
    throw std::runtime_error("Unknown motor direction: " + shownAsWritten(text));
}

// The "displacement" of a move: a number of 0 or more, its whole part, at most the longest move.
// A negative or non-numeric value is refused: read as unsigned it would wrap to a full stroke.
std::uint64_t displacementField(const std::string& text) {
    const std::optional<double> v = plainDecimal(text);
    if (!v || !std::isfinite(*v) || *v < 0) {
        throw std::runtime_error("Motor displacement must be a number of 0 or more (above " +
                                 std::to_string(kMaxDisplacement) + " moves " + std::to_string(kMaxDisplacement) +
                                 "), got: " + shownAsWritten(text));
    }
    // "12.9" gives 12 and "500" gives 127. The limit is applied while the value is still a double,
    // so one too large for 64 bits never reaches the cast.
    return *v >= static_cast<double>(kMaxDisplacement) ? kMaxDisplacement : static_cast<std::uint64_t>(*v);
}

// "cycles" of a calibration, 1 to 7: 0 gives 1, more than 7 (however large) gives 7, a negative
// number gives 7 (read as unsigned, as always), and a text that is no number gives 1.
std::uint64_t calibrationCycles(const StringMap& params) {
    const auto it = params.find("cycles");
    if (it == params.end()) return 1;
    const std::optional<double> v = plainDecimal(it->second);
    if (!v) return 1;
    // Written as "not at most 7" so that NaN, which fails every comparison, also ends here instead
    // of reaching the cast.
    if (*v < 0 || !(*v <= static_cast<double>(kMaxCalibrationCycles))) return kMaxCalibrationCycles;
    // The fraction is cut off before the lower limit applies: 3.9 gives 3, and 0.5 becomes 0 and
    // then 1.
    return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(*v));
}

// The name goes into the text: "move" gives "Motor move operation requires 'motor_id' parameter".
Result writeParamsFailure(const char* name, const std::string& transactionId) {
    return failure(transactionId, std::string("Motor ") + name + " operation requires 'motor_id' parameter");
}

}  // namespace

// ---- free functions -----------------------------------------------------------------------

std::uint8_t getMotorOperationType(const std::string& name) {
    // Hashing lets a switch choose by name. Two listed names with the same hash would be duplicate
    // case labels and would not compile. The returned numbers are the case labels in
    // executeOperation, so both must change together; 5 stands for an unknown name.
    switch (djb2(name)) {
        case djb2("read"):
            return 0;
        case djb2("move"):
            return 1;
        case djb2("stop"):
            return 2;
        case djb2("brake"):
            return 3;
        case djb2("calibrate"):
            return 4;
        default:
            return 5;
    }
}

// The result is an index, not the register's code: "1" gives 0 and "0" gives 2. Only these exact
// spellings are known; "2.000000" gives 4, and directionField then reads it as a number.
std::uint8_t getMotorDirection(const std::string& text) {
    switch (djb2(text)) {
        case djb2("1"):
        case djb2("forward"):
            return 0;
        case djb2("2"):
        case djb2("backward"):
            return 1;
        case djb2("0"):
        case djb2("stop"):
            return 2;
        case djb2("3"):
        case djb2("brake"):
            return 3;
        default:
            return 4;
    }
}

// "motor_id" wins when both keys are present, even if its text turns out to be unusable.
std::optional<std::string> getMotorIdParam(const StringMap& params) {
    if (const auto it = params.find("motor_id"); it != params.end()) return it->second;
    if (const auto it = params.find("id"); it != params.end()) return it->second;
    return std::nullopt;
}

std::uint32_t motorIdFromText(const std::string& text) {
    const std::optional<double> v = plainDecimal(text);
    // Text that is no number is passed on as NaN, so it gets the same "whole number" error as a
    // fraction, with the text as the client wrote it.
    return checkedMotorId(v ? *v : std::nan(""), shownAsWritten(text));
}

// The fields travel as JSON text inside one parameter, because the map holds strings.
StringMap buildMotorWriteParams(const std::string& motorId, const json& fields) {
    return {{"type", "motor"}, {"motor_id", motorId}, {"fields", fields.dump()}};
}

// A motor whose read failed is listed with the reason, never with made-up zeros.
json failedMotorRecord(std::uint32_t motorId, const std::string& why) {
    return json{{"error", why}, {"motor_id", motorId}};
}

// The "error" key is the sole mark of a failed record. Records of successful reads are built from
// three fixed keys, none of them "error", so the two cannot be confused.
bool isFailedMotorRecord(const json& record) { return record.contains("error"); }

// Matches each answer to its motor through cmd_id, which is a position in ids, so ids must be in
// the order in which the commands were sent. If a motor is read successfully twice, the later
// reading stays.
std::map<std::uint32_t, json> parseBatchReadResults(const json& results, const std::vector<std::uint32_t>& ids) {
    std::map<std::uint32_t, json> records;
    for (const json& element : results) {
        // Each element has its own try, so a malformed one is logged and skipped and the others
        // are kept.
        try {
            if (!element.is_object()) continue;
            // The motor assumed for an answer without a cmd_id: the first one asked for, or 0 when
            // no ids are known.
            std::uint32_t motorId = ids.empty() ? 0 : ids.front();
            if (element.contains("cmd_id")) {
                // cmd_id counts from 1, and 0 is taken as 1. With ids 4 and 7, cmd_id 2 means
                // motor 7; cmd_id 3 makes at() throw, and the element is skipped with a warning.
                const std::uint32_t cmdId = std::max<std::uint32_t>(1, element["cmd_id"].get<std::uint32_t>());
                motorId = ids.at(cmdId - 1);
            }
            // A value counts only together with the status "success"; an answer without a status
            // is treated as a failure.
            const bool usable = element.contains("value") && element["value"].is_string() &&
                                element.value("status_str", std::string()) == "success";
            if (!usable) {
                // A failure never replaces a value read for the same motor.
                const auto known = records.find(motorId);
                if (known == records.end() || isFailedMotorRecord(known->second)) {
                    const auto message = element.find("error_message");
                    records[motorId] = failedMotorRecord(
                        motorId, message != element.end() && message->is_string() ? message->get<std::string>()
                                                                                  : std::string("Motor read failed"));
                }
                continue;
            }
            const json decoded = RegisterParser::parseMotorRegister(motorId, element["value"].get<std::string>());
            json record = json::object();
            // Other decoded keys are left out, so clients see just these three.
            for (const char* key : {"motor_id", "enabled", "current_position"}) {
                if (decoded.contains(key)) record[key] = decoded[key];
            }
            // A register that yielded none of the keys is not recorded; for a requested motor,
            // buildCompleteResults then reports that there is no result.
            if (!record.empty()) records[motorId] = std::move(record);
        } catch (const std::exception& e) {
            logger::warn("Failed to parse motor register: {}", e.what());
        }
    }
    return records;
}

// With ids, gives one entry per requested id in the order asked, repeats included: for 5, 2, 5 and
// a record for motor 2 alone, the list is error, record, error. Without ids, it lists the records
// found, in rising order of motor id, as the map keeps them.
json buildCompleteResults(const std::vector<std::uint32_t>& ids, const std::map<std::uint32_t, json>& records) {
    json out = json::array();
    if (ids.empty()) {
        for (const auto& [id, record] : records) out.push_back(record);
        return out;
    }
    for (std::uint32_t id : ids) {
        const auto it = records.find(id);
        out.push_back(it != records.end() ? it->second : failedMotorRecord(id, "No result for this motor"));
    }
    return out;
}

// Rewrites the result in place, and a failed or empty one is left as it is. Otherwise data ends up
// holding a single key, "results", with a JSON list, whether the registers feature answered with a
// batch or with the fields of one motor. Parse errors in "results" go on to the caller.
void formatReadResult(Result& result, const StringMap& requestParams) {
    if (!result.success || result.data.empty()) return;
    json records = json::array();
    if (const auto it = result.data.find("results"); it != result.data.end()) {
        const json parsed = utils::parseJsonLimited(it->second);
        if (parsed.is_array()) {
            const std::vector<std::uint32_t> ids = requestedIds(requestParams);
            records = buildCompleteResults(ids, parseBatchReadResults(parsed, ids));
            const auto read = std::find_if(records.begin(), records.end(),
                                           [](const json& record) { return !isFailedMotorRecord(record); });
            // One motor read is enough for the request to succeed, with the others listed as
            // errors. An empty list is no failure either, hence the first test.
            if (!records.empty() && read == records.end()) {
                // Not one motor was read: the request failed, with the first motor's reason.
                result.success = false;
                // Every record is a failed one here, so the first has an "error" text to quote.
                result.error = "No motor could be read: " + records.front()["error"].get<std::string>();
            }
        } else {
            // A "results" value that is not a list is kept as the single entry of one.
            records.push_back(parsed);
        }
    } else {
        records.push_back(extractMotorDataFromFields(result.data));
    }
    // Removes the raw register data, so that just the motor list goes out.
    result.data.clear();
    result.data["results"] = records.dump();
}

// Decides whether a subscription with these parameters follows the motor. "motor_id" is looked at
// first and settles the matter when present, then "motor_ids"; with neither, the subscription
// follows every motor. The key "id", which requests may use instead of "motor_id", is not looked
// at here.
bool shouldNotifySubscription(const StringMap& params, std::uint32_t motorId) {
    if (const auto it = params.find("motor_id"); it != params.end()) {
        try {
            // Compared as numbers, so that a subscription to "3.000000" hears of motor 3.
            return motorIdFromText(it->second) == motorId;
        } catch (const std::exception&) {
            return false;
        }
    }
    if (const auto it = params.find("motor_ids"); it != params.end()) {
        try {
            const json parsed = utils::parseJsonLimited(it->second);
            // A value that parses but is no list does not narrow the subscription, whereas an
            // empty list matches no motor.
            if (!parsed.is_array()) return true;
            const std::vector<std::uint32_t> ids = motorIdList(parsed);
            return std::find(ids.begin(), ids.end(), motorId) != ids.end();
        } catch (const std::exception&) {
            return false;
        }
    }
    return true;
}

// A failed read gives an empty list here; its reason travels separately, in the details that
// buildDeviceStateData fills.
std::string prepareNotificationData(const StringMap&, const Result& read) {
    return read.success ? wrapResults(read) : kEmptyResults;
}

// ---- MotorFeature -------------------------------------------------------------------------

MotorFeature::MotorFeature(WebSocketClient* deviceClient) : deviceClient_(deviceClient) {}

// Kept as a plain pointer, so the registers feature must outlive its use here. Until it is set,
// every operation fails with a message.
void MotorFeature::setRegistersFeature(RegistersFeature* registersFeature) { registersFeature_ = registersFeature; }

// A missing client counts as disconnected.
bool MotorFeature::deviceConnected() const { return deviceClient_ && deviceClient_->isConnected(); }

Result MotorFeature::executeOperation(const std::string& operation, const StringMap& params,
                                      const std::string& transactionId) {
    if (!registersFeature_) return failure(transactionId, "Registers feature not set for motor operations");
    // The handlers throw on bad ids, directions and displacements, and this is where a client's
    // request turns that into a failed result. Code that calls handleRead directly, such as
    // writeMotor, needs a try of its own.
    try {
        switch (getMotorOperationType(operation)) {
            case 0:
                return handleRead(params, transactionId);
            case 1:
                return handleMove(params, transactionId);
            case 2:
                return handleStop(params, transactionId);
            case 3:
                return handleBrake(params, transactionId);
            case 4:
                return handleCalibrate(params, transactionId);
            default:
                return failure(transactionId, "Unknown operation: " + operation +
                                                  " for motors feature. Supported: read, move, stop, brake, calibrate");
        }
    } catch (const std::exception& e) {
        return failure(transactionId, e.what());
    }
}

Result MotorFeature::handleRead(const StringMap& params, const std::string& transactionId) {
    if (!registersFeature_) return failure(transactionId, "Registers feature not set");
    // With neither "motor_ids" nor a single id, the request names just the type, and the registers
    // feature decides what that reads.
    StringMap readParams{{"type", "motor"}};
    if (const auto it = params.find("motor_ids"); it != params.end()) {
        json parsed;
        std::vector<std::uint32_t> ids;
        try {
            parsed = utils::parseJsonLimited(it->second);
            if (parsed.is_array()) ids = motorIdList(parsed);
        } catch (const json::exception& e) {
            // Catches text that is not JSON and elements that are not numbers. An id out of range
            // is a runtime_error, so it passes this catch and reaches the caller with its own
            // message.
            return failure(transactionId, std::string("Failed to parse motor_ids JSON: ") + e.what());
        }
        if (!parsed.is_array()) return failure(transactionId, "motor_ids must be a JSON array");
        json commands = json::array();
        // One command per id, in the order given and with repeats: parseBatchReadResults later
        // takes cmd_id 1 as the first id of this same list.
        for (std::uint32_t id : ids) commands.push_back({{"type", "motor"}, {"motor_id", id}});
        readParams["commands"] = commands.dump();
    } else if (const auto id = getMotorIdParam(params)) {
        // Going through the number gives the id one spelling: "3.000000" is sent as "3".
        readParams["motor_id"] = std::to_string(motorIdFromText(*id));
    }
    Result r = registersFeature_->executeOperation("read", readParams, transactionId);
    formatReadResult(r, params);
    return r;
}

// Writes the fields and then, if notifyName is given, tells the motor's followers. The write's own
// result is returned in every case: a failed read-back or notification is passed on or logged, but
// never turns a successful write into a failure. A null notifyName means that nobody is told.
Result MotorFeature::writeMotor(const std::string& motorId, const json& fields, const std::string& transactionId,
                                const char* notifyName) {
    Result r = registersFeature_->executeOperation("write", buildMotorWriteParams(motorId, fields), transactionId);
    if (!r.success || !notifyName) return r;
    try {
        const std::uint32_t id = motorIdFromText(motorId);
        // The position is read only for somebody who follows this motor: the action's answer
        // does not wait for a read that nobody hears.
        if (!followed(id)) return r;
        // A failed read is passed on as well, and subscribers then get an error or disconnected
        // state. Should the last follower leave after the check above, notifySubscribers simply
        // finds nobody.
        notifySubscribers(id, handleRead({{"motor_id", motorId}}, ""));
    } catch (const std::exception& e) {
        logger::warn("MotorFeature::handle{} - Failed to notify subscribers: {}", notifyName, e.what());
    }
    return r;
}

// All parameters are checked before the write, so a bad displacement or direction leaves the motor
// untouched.
Result MotorFeature::handleMove(const StringMap& params, const std::string& transactionId) {
    if (!registersFeature_) return failure(transactionId, "Registers feature not set");
    const auto idText = getMotorIdParam(params);
    if (!idText) return writeParamsFailure("move", transactionId);
    const auto displacementText = params.find("displacement");
    if (displacementText == params.end()) {
        return failure(transactionId, "Motor move operation requires 'displacement' parameter");
    }
    const std::string motorId = std::to_string(motorIdFromText(*idText));
    const std::uint64_t displacement = displacementField(displacementText->second);
    const auto direction = params.find("operation");
    // Without an "operation" the move goes forward; one that is present but unknown is an error.
    const std::uint8_t operation = direction == params.end() ? static_cast<std::uint8_t>(MotorOperation::Forward)
                                                             : directionField(direction->second);
    return writeMotor(motorId, {{"displacement", displacement}, {"enabled", 1}, {"operation", operation}},
                      transactionId, "Move");
}

Result MotorFeature::handleStop(const StringMap& params, const std::string& transactionId) {
    return handleMotorControl(params, transactionId, MotorOperation::Stop, "stop");
}

Result MotorFeature::handleBrake(const StringMap& params, const std::string& transactionId) {
    return handleMotorControl(params, transactionId, MotorOperation::Brake, "brake");
}

// Shared by stop and brake, which differ only in the operation code. Both write enabled as 0 and
// name no displacement.
Result MotorFeature::handleMotorControl(const StringMap& params, const std::string& transactionId,
                                        MotorOperation operation, const std::string& name) {
    if (!registersFeature_) return failure(transactionId, "Registers feature not set");
    const auto idText = getMotorIdParam(params);
    if (!idText) return writeParamsFailure(name.c_str(), transactionId);
    const std::string motorId = std::to_string(motorIdFromText(*idText));
    return writeMotor(motorId, {{"enabled", 0}, {"operation", static_cast<std::uint8_t>(operation)}}, transactionId,
                      name.c_str());
}

Result MotorFeature::handleCalibrate(const StringMap& params, const std::string& transactionId) {
    if (!registersFeature_) return failure(transactionId, "Registers feature not set");
    const auto idText = getMotorIdParam(params);
    if (!idText) return writeParamsFailure("calibrate", transactionId);
    const std::string motorId = std::to_string(motorIdFromText(*idText));
    const std::uint64_t cycles = calibrationCycles(params);
    // The null name means that a calibration neither reads the motor back nor notifies anyone.
    return writeMotor(motorId, {{"calibrate", cycles}, {"displacement", 0}, {"enabled", 1}, {"operation", 0}},
                      transactionId, nullptr);
}

// ---- subscriptions ------------------------------------------------------------------------

Subscription MotorFeature::subscribeToOperation(const std::string&, DeviceStateCallback callback,
                                                const StringMap& params, const std::string&,
                                                const std::string& clientId) {
    std::uint64_t id = 0;
    DeviceStateCallback copy;
    {
        // Covers only the registration. The first read and its callback come after the lock is
        // released, so a slow device does not hold up other subscribers, and the callback may
        // itself subscribe or unsubscribe.
        std::lock_guard lock(subscriptionMutex_);
        id = nextSubscriptionId_.fetch_add(1);
        // Taken before the original is moved into the list, as the first positions are sent
        // through it without the lock.
        copy = callback;
        subscriptions_.add(id, clientId, SubscriptionInfo{params, std::move(callback)});
    }
    // Just a "motor_ids" subscription gets positions at once; others first hear something after an
    // action. The callback runs before the caller has received its subscription id.
    if (params.count("motor_ids") && registersFeature_) sendInitialMotorPositions(params, copy);
    return Subscription{id, true};
}

void MotorFeature::unsubscribeFromOperation(Subscription subscription) {
    std::lock_guard lock(subscriptionMutex_);
    // An id that is unknown or already removed is ignored, so unsubscribing twice does no harm.
    if (!subscriptions_.remove(subscription.id)) return;
    logger::info("MotorFeature::unsubscribeFromOperation - Subscription {} removed ({} remaining)", subscription.id,
                 subscriptions_.size());
}

void MotorFeature::clientDisconnected(const std::string& clientId) {
    std::lock_guard lock(subscriptionMutex_);
    subscriptions_.removeClient(clientId);
}

// Sends the first positions on a best-effort basis: an unusable or empty list, or a failed read,
// sends nothing, and the subscription stays in place regardless.
void MotorFeature::sendInitialMotorPositions(const StringMap& params, const DeviceStateCallback& callback) {
    try {
        const std::string& text = params.at("motor_ids");
        const json parsed = utils::parseJsonLimited(text);
        if (!parsed.is_array() || parsed.empty()) return;
        const Result read = handleRead({{"motor_ids", text}}, "");
        if (!read.success) return;
        // Asked after the read, so the state tells of the connection at the time of sending.
        const bool connected = deviceConnected();
        DeviceStateData record;
        record.state = connected ? DeviceState::Connected : DeviceState::Disconnected;
        record.stateName = connected ? "connected" : "disconnected";
        record.statusMessage = "Initial motor positions";
        record.details["data"] = wrapResults(read);
        record.lastUpdate = std::chrono::steady_clock::now();
        // Has its own try, so that an error thrown by the subscriber is not logged as a failed
        // read.
        try {
            callback(record);
        } catch (const std::exception& e) {
            logger::warn("Callback exception for initial positions: {}", e.what());
        }
    } catch (const std::exception& e) {
        logger::warn("Failed to read initial motor positions: {}", e.what());
    }
}

// A lost connection outweighs the read's result: even a successful read is then reported as
// disconnected. The "data" entry is not set here, because prepareSubscriptionNotification fills it
// for each subscriber.
DeviceStateData MotorFeature::buildDeviceStateData(bool connected, const Result& read) const {
    DeviceStateData d;
    d.lastUpdate = std::chrono::steady_clock::now();
    if (!connected) {
        d.state = DeviceState::Disconnected;
        d.stateName = "disconnected";
        d.statusMessage = "Device is disconnected";
        if (!read.success && !read.error.empty()) d.details["error"] = read.error;
    } else if (read.success) {
        d.state = DeviceState::Connected;
        d.stateName = "connected";
        d.statusMessage = "Motor position updated";
    } else {
        d.state = DeviceState::Error;
        d.stateName = "error";
        d.statusMessage = read.error.empty() ? "Motor operation failed" : read.error;
        // A failure without a text still gets a general status message, but no "error" entry in
        // the details.
        if (!read.error.empty()) d.details["error"] = read.error;
    }
    return d;
}

// A subscriber to a list gets the positions of its whole list, not just of the motor that was
// acted on, which takes a read of its own. The others share the reading already made.
DeviceStateData MotorFeature::prepareSubscriptionNotification(const StringMap& params, const DeviceStateData& base,
                                                              const Result& read) {
    DeviceStateData d = base;
    if (const auto it = params.find("motor_ids"); it != params.end()) {
        // Runs while notifySubscribers holds subscriptionMutex_, so subscribing and unsubscribing
        // wait until the device has answered.
        const Result own = handleRead({{"motor_ids", it->second}}, "");
        if (own.success && !own.data.empty()) {
            d.details["data"] = wrapResults(own);
            return d;
        }
    }
    // Also reached when the subscriber's own read failed; it then gets the reading of the motor
    // that was acted on.
    d.details["data"] = prepareNotificationData(params, read);
    return d;
}

// Uses the same test as notifySubscribers. The two must stay alike: if this one were stricter, a
// subscriber would miss its notification because writeMotor had skipped the read.
bool MotorFeature::followed(std::uint32_t motorId) {
    std::lock_guard lock(subscriptionMutex_);
    for (const auto& [id, entry] : subscriptions_.entries()) {
        if (entry.value.callback && shouldNotifySubscription(entry.value.params, motorId)) return true;
    }
    return false;
}

// Works in two steps: under the lock it picks the subscribers and prepares their data, then
// without it calls them.
void MotorFeature::notifySubscribers(std::uint32_t motorId, const Result& read) {
    struct PendingNotification {
        std::uint64_t subscriptionId;
        DeviceStateCallback callback;
        DeviceStateData data;
    };
    // Built once before the loop, so all subscribers of this event are told the same connection
    // state.
    const DeviceStateData base = buildDeviceStateData(deviceConnected(), read);
    std::vector<PendingNotification> pending;
    {
        // Held through the subscribers' own reads, so concurrent notifications read one after another.
        std::lock_guard lock(subscriptionMutex_);
        for (const auto& [id, entry] : subscriptions_.entries()) {
            const SubscriptionInfo& info = entry.value;
            if (!info.callback || !shouldNotifySubscription(info.params, motorId)) continue;
            // Copies the callback, so it stays valid after the lock is released even if the
            // subscription is removed. Such a subscriber may still get this one notification.
            pending.push_back({id, info.callback, prepareSubscriptionNotification(info.params, base, read)});
        }
    }
    std::size_t notified = 0;
    for (const PendingNotification& p : pending) {
        // An exception from one subscriber is logged and not counted, and the rest are still
        // called.
        try {
            p.callback(p.data);
            ++notified;
        } catch (const std::exception& e) {
            logger::warn("Callback exception for subscription {}: {}", p.subscriptionId, e.what());
        }
    }
    logger::info("MotorFeature::notifySubscribers - Notified {} subscriber(s) for motor {}", notified, motorId);
}

// Joins the JSON object in "fields" with the other parameters and keeps the three motor keys. A
// parameter of its own wins over the same key in "fields", as it is written later. The result is
// JSON null, not an empty object, when none of the keys is present.
json MotorFeature::processMotorData(const StringMap& params) const {
    json merged = nullptr;
    if (const auto it = params.find("fields"); it != params.end()) {
        try {
            merged = utils::parseJsonLimited(it->second);
        } catch (const json::parse_error& e) {
            logger::debug("Failed to parse fields JSON in processMotorData: {}", e.what());
        }
    }
    for (const auto& [key, text] : params) {
        // Already unpacked above, so it must not appear again as a key.
        if (key == "fields") continue;
        try {
            // Text that is valid JSON takes its type, so "3" becomes the number 3; anything else,
            // such as a plain word, stays a string.
            merged[key] = utils::parseJsonLimited(text);
        } catch (const json::parse_error&) {
            merged[key] = text;
        }
    }
    // Without any parameter nothing was assigned, and merged is still null.
    if (!merged.is_object()) return nullptr;
    json out = json::object();
    for (const char* key : {"motor_id", "enabled", "current_position"}) {
        if (merged.contains(key)) out[key] = merged[key];
    }
    return out.empty() ? json(nullptr) : out;
}

}  // namespace wek::device::stubs::kadrel::features
