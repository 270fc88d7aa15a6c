/*
 * Carries out reads and writes of headset registers. executeOperation picks handleRead or
 * handleWrite; each accepts one register or a JSON batch and passes commands to the injected
 * executor, which must be set first, and the converters turn the answers into string data.
 * startOperation is a second way in for a single read, which finishes through a callback. Batches
 * of both kinds go through sendInSubBatches, which limits request size and time. Except for
 * motors, a write first reads the register's current word, so writes run one at a time under
 * writeMutex_.
 */
#include "core/device/features/registers_feature.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/device/features/register_commands.hpp"
#include "core/device/features/register_parser.hpp"
#include "core/device/kadrel_orvane_strings.hpp"
#include "core/device/websocket_client.hpp"
#include "core/device/websocket_command_executor.hpp"
#include "core/utils/log_excerpt.hpp"
#include "core/utils/json_limits.hpp"
#include "core/utils/logger.hpp"

namespace wek::device::stubs::kadrel::features {

namespace logger = wek::utils::logger;
using internal::KadrelOrvaneStrings;
using internal::transport::WebSocketCommandExecutor;
using Result = IDeviceStub::OperationResult;

namespace {

// Does not set success, so a failed result relies on the default that OperationResult gives it.
Result failure(const std::string& transactionId, std::string error) {
    Result r;
    r.transactionId = transactionId;
    r.error = std::move(error);
    return r;
}

// Leaves command and commands unset: callers fill in command for one register, or commands for a
// sub-batch.
DeviceCommandRequest registerRequest() {
    DeviceCommandRequest request;
    request.batch_id = 1;
    request.command_type = CommandType::Tamrik;
    return request;
}

// Guards getStatusString in both converters; for a status not listed here, Failed among them, the
// answer carries the number alone.
bool hasStatusText(CommandStatus s) {
    return s == CommandStatus::Success || s == CommandStatus::Error || s == CommandStatus::PartialWrite;
}

// The result of a one-command request, const or not as the response is.
template <typename Response>
auto* singleResult(Response& response) {
    // The type of none follows the constness of the response, so that each return yields the same
    // pointer type, as auto* deduction needs. The pointer refers into the response and is valid
    // only while that lives.
    decltype(&*response.result) none = nullptr;
    if (response.result) return &*response.result;
    // Only the first entry counts; further ones are ignored, as the request held one command.
    if (response.results && !response.results->empty()) return &response.results->front();
    return none;
}

// Falls back to the type's number if registerTypeToString throws, so that making an error text
// does not itself fail.
std::string registerName(const TamrikCommandResult& r) {
    try {
        return KadrelOrvaneStrings::registerTypeToString(r.type) + " " + std::to_string(r.id);
    } catch (const std::exception&) {
        return "type " + std::to_string(static_cast<int>(r.type)) + " " + std::to_string(r.id);
    }
}

// Placeholders for the commands from `from` on that a batch read did not send.
void notSent(const std::vector<TamrikCommand>& commands, std::size_t from, const std::string& why,
             std::vector<TamrikCommandResult>& collected) {
    // One placeholder per command keeps the result list in step with the command list, and why
    // gives the caller the reason.
    for (std::size_t i = from; i < commands.size(); ++i) {
        collected.push_back(internal::transport::makeTimeoutPlaceholder(commands[i], why));
    }
}

// A read that reports success must carry a register word: otherwise it is a failed read of
// that register, saying what was wrong, and no fields are decoded from it.
void rejectUnreadableValue(TamrikCommandResult& r) {
    // Any other status does not claim a successful read and is left as it is.
    if (r.status != CommandStatus::Success && r.status != CommandStatus::PartialWrite) return;
    std::string problem;
    if (!r.response) {
        problem = "Read of " + registerName(r) + " returned no value";
    } else if (!RegisterParser::parseRegisterWord(*r.response)) {
        problem = "Read of " + registerName(r) + " returned \"" + wek::utils::logExcerpt(*r.response, 64) +
                  "\", which is not a register word";
    } else {
        return;
    }
    // The message is built first because it quotes the response that is dropped here. With no
    // response left, the converters show no value and buildValue refuses to write.
    r.status = CommandStatus::Error;
    r.response.reset();
    r.error_code = "INVALID_VALUE";
    r.error_message = std::move(problem);
}

}  // namespace

// With no probe, connected() asks the client itself.
RegistersFeature::RegistersFeature(WebSocketClient* websocketClient) : RegistersFeature(websocketClient, nullptr) {}

// Only the pointer is kept, so the client must stay alive for as long as connected() may ask it.
RegistersFeature::RegistersFeature(WebSocketClient* websocketClient, ConnectionProbe probe)
    : websocketClient_(websocketClient), probe_(std::move(probe)) {}

void RegistersFeature::setCommandExecutor(CommandExecutor executor) { commandExecutor_ = std::move(executor); }

// failureReport_ decides whether a line is due: with no count, nothing is logged this time. With a
// count of 5 the line ends in "(5 failed reads and writes since the last line)"; handleRead and
// handleWrite share that count.
void RegistersFeature::warnFailed(const char* handler, const std::string& why) {
    const auto n = failureReport_.count();
    if (!n) return;
    logger::warn("RegistersFeature::{} - Exception: {}{}", handler, wek::utils::logExcerpt(why),
                 *n > 1 ? fmt::format(" ({} failed reads and writes since the last line)", *n) : std::string());
}

// A probe has the last word: when there is one the client is not asked, so the feature can count
// as connected with a null client.
bool RegistersFeature::connected() const {
    if (probe_) return probe_();
    return websocketClient_ && websocketClient_->isConnected();
}

RegisterType RegistersFeature::parseRegisterType(const std::string& wireName) const {
    return KadrelOrvaneStrings::stringToRegisterType(wireName);
}

// Turns a standard exception into a failed result, including one from getRegisterOperation, so the
// caller finds the reason in the result's error.
Result RegistersFeature::executeOperation(const std::string& operation, const StringMap& params,
                                          const std::string& transactionId) {
    try {
        switch (getRegisterOperation(operation)) {
            case 0:
                return handleRead(params, transactionId);
            case 1:
                return handleWrite(params, transactionId);
            default:
                return failure(transactionId, "Unknown operation: " + operation +
                                                  " for registers feature. Supported: read, write");
        }
    } catch (const std::exception& e) {
        return failure(transactionId, e.what());
    }
}

// ---- read ---------------------------------------------------------------------------------

Result RegistersFeature::handleRead(const StringMap& params, const std::string& transactionId) {
    // Tested before connected() to give a message of its own; connected() would merely return
    // false here.
    if (!websocketClient_ && !probe_) {
        return failure(transactionId, "Cannot read registers: device not connected (websocketClient_ is null)");
    }
    if (!connected()) return failure(transactionId, "Cannot read registers: device WebSocket is not connected");
    if (!commandExecutor_) return failure(transactionId, "Command executor not set");

    try {
        // A 'commands' entry wins: a type or ID field beside it is not looked at.
        if (params.count("commands")) return readBatch(params, transactionId);

        const auto type = params.find("type");
        // An extracted id of 0 may mean register 0 or no ID at all, and hasAnyIdField tells them
        // apart: an explicit 0 passes, a missing ID is refused.
        if (type == params.end() || (extractRegisterIdFromParams(params) == 0 && !hasAnyIdField(params))) {
            return failure(transactionId,
                           "read operation requires either 'commands' (for batch) or 'type' and ID field (for "
                           "single) parameters");
        }
        DeviceCommandRequest request = registerRequest();
        request.command = buildSingleReadCommand(params, type->second);
        logger::debug("RegistersFeature::handleRead - Executing single read");
        DeviceCommandResponse response = (*commandExecutor_)(request);
        logger::debug("RegistersFeature::handleRead - Got response, has tamrikResults: {}, has tamrikResult: {}",
                      response.results.has_value(), response.result.has_value());
        // Must come before the conversion, where unreadable text would be decoded as the word 0.
        if (auto* r = singleResult(response)) rejectUnreadableValue(*r);
        // The empty requestedValue marks this as a read: convertSingleResponse then has no value
        // to compare.
        return convertSingleResponse(response, transactionId, "");
    } catch (const std::exception& e) {
        warnFailed("handleRead", e.what());
        return failure(transactionId, std::string("Failed to read registers: ") + e.what());
    }
}

// Returns true when the read was handed on and its result will arrive through done, false when it
// was not taken on. Writes are turned down at once.
bool RegistersFeature::startOperation(const std::string& operation, const StringMap& params,
                                      const std::string& transactionId,
                                      std::function<void(IDeviceStub::OperationResult)>& done) {
    if (operation != "read") return false;
    try {
        return startRead(params, transactionId, done);
    } catch (const std::exception& e) {
        logger::debug("Register read not started ({}); run as a request of its own", e.what());
        return false;
    }
}

// Hands a single read to commandStarter_ and delivers the result through done. It makes the same
// checks as handleRead but answers a failed one with false, before done is moved away, so the
// caller still holds a usable done for the ordinary path.
bool RegistersFeature::startRead(const StringMap& params, const std::string& transactionId,
                                 std::function<void(Result)>& done) {
    // Every refusal handleRead words is left to it.
    if (!commandStarter_ || !commandExecutor_ || params.count("commands") || (!websocketClient_ && !probe_) ||
        !connected())
        return false;
    const auto type = params.find("type");
    if (type == params.end() || (extractRegisterIdFromParams(params) == 0 && !hasAnyIdField(params))) return false;
    DeviceCommandRequest request = registerRequest();
    try {
        request.command = buildSingleReadCommand(params, type->second);
    } catch (const std::exception&) {
        // Also left to handleRead, where the same call throws again and its reason is reported.
        return false;
    }
    // The callback captures this, so the feature must outlive a read that is still under way. done
    // moves into the callback and no longer belongs to the caller.
    commandStarter_(request, [this, transactionId, done = std::move(done)](const DeviceCommandResponse* response,
                                                                          const std::string& error) {
        std::string why = error;
        Result result;
        if (response != nullptr) {
            try {
                // A copy, because the response is const here and rejectUnreadableValue may change
                // the result.
                DeviceCommandResponse reply = *response;
                if (auto* r = singleResult(reply)) rejectUnreadableValue(*r);
                result = convertSingleResponse(reply, transactionId, "");
            } catch (const std::exception& e) {
                why = e.what();
                // Nulling the pointer sends a failed conversion into the same block below as a
                // transport error, with why holding the exception's text.
                response = nullptr;
            }
        }
        if (response == nullptr) {
            warnFailed("handleRead", why);
            result = failure(transactionId, "Failed to read registers: " + why);
        }
        // Reached after success and failure alike, so the caller gets its result either way.
        done(std::move(result));
    });
    return true;
}

// Runs inside handleRead's try, so an exception not caught here, such as one from building the
// commands or from the first sub-batch, becomes "Failed to read registers: ...".
Result RegistersFeature::readBatch(const StringMap& params, const std::string& transactionId) {
    nlohmann::json parsed;
    try {
        parsed = utils::parseJsonLimited(params.at("commands"));
    } catch (const nlohmann::json::parse_error& e) {
        logger::warn("RegistersFeature::handleRead - Failed to parse commands JSON: {}", e.what());
        return failure(transactionId, std::string("Failed to parse commands JSON: ") + e.what());
    }
    const std::vector<TamrikCommand> commands = buildBatchReadCommands(parsed);
    // An empty batch succeeds with an empty list and sends nothing to the headset.
    if (commands.empty()) {
        Result r;
        r.success = true;
        r.transactionId = transactionId;
        r.data["results"] = "[]";
        return r;
    }

    std::size_t chunks = 0;
    std::vector<TamrikCommandResult> collected =
        sendInSubBatches(commands, "read", chunks, std::chrono::steady_clock::now());
    // Reached when the executor returned without any result; a first sub-batch that throws goes
    // past this as an exception.
    if (collected.empty()) {
        const std::string error = fmt::format("All {} sub-batch(es) failed — no results collected", chunks);
        logger::error("[chunker] ✗ {}", error);
        return failure(transactionId, error);
    }
    logger::debug("[chunker] ✅ {}/{} chunk(s) produced {} result(s) (partial if less than {})", chunks, chunks,
                 collected.size(), commands.size());
    // A bad word turns into an Error entry for its own register, while the other results of the
    // batch stand.
    for (TamrikCommandResult& r : collected) rejectUnreadableValue(r);
    DeviceCommandResponse merged;
    merged.batch_id = 1;
    merged.command_type = CommandType::Tamrik;
    merged.results = std::move(collected);
    return convertBatchResponse(merged, transactionId);
}

// Sends the commands in order, one sub-batch after another, and returns what was collected, so an
// interrupted batch gives a partial list. chunks is an output: the planned number of sub-batches,
// not the number sent. batchStarted is the caller's clock, which for a write began before the
// current words were read.
std::vector<TamrikCommandResult> RegistersFeature::sendInSubBatches(const std::vector<TamrikCommand>& commands,
                                                                   const char* what, std::size_t& chunks,
                                                                   std::chrono::steady_clock::time_point batchStarted) {
    const std::size_t total = commands.size();
    // At least 1, because cap is a divisor below.
    const std::size_t cap = static_cast<std::size_t>(std::max<std::uint64_t>(1, WebSocketCommandExecutor::getMaxFirmwareBatch()));
    // Division rounded up: 70 commands with a cap of 32 give (70 + 31) / 32 = 3 sub-batches, of
    // 32, 32 and 6.
    chunks = (total + cap - 1) / cap;
    logger::debug("[chunker] splitting {} commands into {} sub-batch(es), max {} per batch, sequential", total, chunks,
                 cap);

    std::vector<TamrikCommandResult> collected;
    // k counts from 1. The budget test applies only from k = 2, so the first sub-batch goes out
    // even when the time is already used up.
    for (std::size_t k = 1; k <= chunks; ++k) {
        const std::size_t begin = (k - 1) * cap;
        // The whole batch starts no sub-batch after its budget: one sub-batch is bounded by the
        // transport's attempts, the request by the budget plus that one sub-batch.
        if (k > 1 && std::chrono::steady_clock::now() - batchStarted >= batchBudget_) {
            logger::warn("[chunker] ⚠ {} time of {} ms used up after {}/{} chunk(s); {} command(s) not sent", what,
                         batchBudget_.count(), k - 1, chunks, total - begin);
            notSent(commands, begin, std::string("Not sent: the ") + what + "'s " + std::to_string(batchBudget_.count()) +
                                         " ms were used up", collected);
            break;
        }
        // The last sub-batch may be short: with 70 commands and a cap of 32, k = 3 covers index 64
        // up to 70, not 96.
        const std::size_t end = std::min(total, k * cap);
        DeviceCommandRequest request = registerRequest();
        request.commands = std::vector<TamrikCommand>(commands.begin() + static_cast<std::ptrdiff_t>(begin),
                                                      commands.begin() + static_cast<std::ptrdiff_t>(end));
        const std::size_t size = end - begin;
        logger::debug("[chunker] → chunk {}/{} sending {} command(s) (first cmdId={})", k, chunks, size,
                     commands[begin].cmd_id);
        const auto started = std::chrono::steady_clock::now();
        DeviceCommandResponse response;
        try {
            response = (*commandExecutor_)(request);
        } catch (const std::exception& e) {
            // Nothing to return yet: the request fails with the reason itself ("Device busy: ..."),
            // as a single command's would.
            if (collected.empty()) throw;
            logger::warn("[chunker] ⚠ chunk {}/{} failed ({}) — aborting remaining chunks, returning {} partial result(s)",
                         k, chunks, e.what(), collected.size());
            // Adds no placeholders, unlike the two stops that call notSent: the returned list ends
            // with the results of the sub-batches before this one.
            break;
        }
        std::size_t got = 0;
        if (response.results) {
            got = response.results->size();
            collected.insert(collected.end(), response.results->begin(), response.results->end());
        } else if (response.result) {
            // The executor may put its answer into result instead of results; it is added all the
            // same.
            got = 1;
            collected.push_back(*response.result);
        }
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        logger::debug("[chunker] ← chunk {}/{} got {} result(s) in {}ms (expected {})", k, chunks, got, ms, size);
        // A wrong count is only logged. The results that did arrive stay in, each with its own
        // cmd_id.
        if (got != size) {
            logger::warn("[chunker] ⚠ chunk {}/{} length mismatch: expected {}, got {}", k, chunks, size, got);
        }
        // A headset that answered none of a whole sub-batch is not asked for the rest.
        const bool silent = got == size && k < chunks &&
                            std::all_of(collected.end() - static_cast<std::ptrdiff_t>(got), collected.end(),
                                        [](const TamrikCommandResult& r) {
                                            return internal::transport::isTimeoutPlaceholder(r);
                                        });
        // The got == size part matters: all_of is true for an empty range, so a response without
        // results would otherwise pass as silence. After the last sub-batch there is nothing left
        // to give up, hence k < chunks.
        if (silent) {
            logger::warn("[chunker] ⚠ chunk {}/{} got no answer at all; {} command(s) not sent", k, chunks,
                         total - end);
            // Starts at end, because this sub-batch already has its own placeholders in collected.
            notSent(commands, end, "Not sent: the headset answered none of the commands before", collected);
            break;
        }
    }

    return collected;
}

// ---- write --------------------------------------------------------------------------------

std::string RegistersFeature::buildValue(const std::string& typeText, RegisterType wireType, std::uint32_t registerId,
                                         const nlohmann::json& fields) {
    std::string current = kReadPlaceholder;
    const RegisterTypeName block = requireRegisterTypeName(typeText);
    // Motor is the one type that is not read first: its word is built from the id, so the
    // placeholder is enough. For the others the value is built twice, once on the placeholder just
    // to check the fields, then on the real word.
    if (typeText != "motor") {
        // Bad fields are refused before the headset is asked for anything.
        try {
            (void)buildRegisterValue(block, registerId, fields, current);
        } catch (const std::exception& e) {
            logger::warn("RegistersFeature::handleWrite - Failed to build register value: {}", e.what());
            throw;
        }
        DeviceCommandRequest read = registerRequest();
        // Command id 1 can be used again, as this read is a request of its own, apart from the
        // batch being built.
        read.command = TamrikCommand{1, Operation::Read, wireType, registerId, std::string(kReadPlaceholder)};
        DeviceCommandResponse response = (*commandExecutor_)(read);
        auto* result = singleResult(response);
        // Turns an unreadable word into an Error without a response, which the test below then
        // refuses.
        if (result) rejectUnreadableValue(*result);
        // Writing over a word we could not read would zero every field the request leaves out.
        if (!result || !result->response || result->status == CommandStatus::Error ||
            result->status == CommandStatus::Failed) {
            logger::warn("RegistersFeature::handleWrite - read-before-write returned no value for type={} id={} — "
                         "write refused so that no unspecified bit is zeroed",
                         typeText, registerId);
            // Ends this write and, in a batch, the whole batch, since no write is sent until the
            // last word is built. The result's own error message is appended when there is one.
            throw std::runtime_error(fmt::format("read-before-write returned no value for type={} id={}{}", typeText,
                                                 registerId,
                                                 result && result->error_message ? ": " + *result->error_message
                                                                                 : std::string()));
        }
        // The real word replaces the placeholder, so the fields that the request leaves out keep
        // their present bits.
        current = *result->response;
    }
    try {
        return buildRegisterValue(block, registerId, fields, current);
    } catch (const std::exception& e) {
        logger::warn("RegistersFeature::handleWrite - Failed to build register value: {}", e.what());
        throw;
    }
}

Result RegistersFeature::handleWrite(const StringMap& params, const std::string& transactionId) {
    // Held from the read of the current word to the end of the write. Without it, a second write
    // to the same register could read the old word in between and then put the first write's old
    // bits back. Other writes wait for as long as a batch takes; reads do not take this lock.
    std::lock_guard lock(writeMutex_);
    logger::debug("RegistersFeature::handleWrite - transactionId: {}", transactionId);
    if (!connected()) return failure(transactionId, "Cannot write registers: device not connected");
    if (!commandExecutor_) return failure(transactionId, "Command executor not set");

    try {
        const auto commandsIt = params.find("commands");
        if (commandsIt != params.end()) {
            logger::debug("RegistersFeature::handleWrite - Processing batch write");
            logger::debug("RegistersFeature::handleWrite - Parsing commands JSON (length: {})",
                          commandsIt->second.size());
            const nlohmann::json parsed = utils::parseJsonLimited(commandsIt->second);
            // Comes before the loop, so a list that is too long is refused before any register is
            // read.
            requireCommandCountWithinLimit(parsed);
            // The elements are pointers, so parsed must stay alive and unchanged until the loop
            // ends.
            const auto elements = commandElements(parsed);
            logger::debug("RegistersFeature::handleWrite - Parsed {} commands", elements.size());

            // Every word is built before the first is sent, so a bad element anywhere in the list
            // stops the batch with nothing written.
            std::vector<TamrikCommand> writes;
            std::uint16_t cmdId = 1;
            // Reading the current words counts against the write's budget too, so a headset that
            // answers each read just in time cannot hold every write for hours.
            const auto writeStarted = std::chrono::steady_clock::now();
            for (const nlohmann::json* element : elements) {
                // Tested between elements, so a read that has already begun is allowed to finish.
                // The exception drops the words built so far.
                if (!writes.empty() && std::chrono::steady_clock::now() - writeStarted >= batchBudget_) {
                    throw std::runtime_error(fmt::format(
                        "the write's {} ms were used up reading the registers' current words; nothing was written",
                        batchBudget_.count()));
                }
                if (!element->is_object())
                    throw std::invalid_argument("Each register command must be an object, got " + wek::utils::logExcerpt(element->dump()));
                const std::string typeText = registerTypeText(*element);
                if (throttledLogId(cmdId)) {
                    logger::debug("RegistersFeature::handleWrite - Parsing register type: '{}' (cmdId: {})", typeText,
                                  cmdId);
                }
                RegisterType wireType;
                try {
                    // Called for its check alone; the returned name is not kept, as buildValue
                    // asks for it again.
                    requireRegisterTypeName(typeText);
                    wireType = parseRegisterTypeString(typeText);
                } catch (const std::exception& e) {
                    logger::warn("RegistersFeature::handleWrite - Failed to parse register type '{}': {}", typeText,
                                  e.what());
                    throw;
                }
                const std::uint32_t registerId = extractRegisterIdFromJson(*element);
                // A missing 'fields' counts as an empty object here, whereas the single write
                // below insists on the parameter.
                const nlohmann::json fields = element->value("fields", nlohmann::json::object());
                // buildValue sends a read to the headset here, except for a motor, so building the
                // command can take time and throw.
                TamrikCommand command{cmdId, Operation::Write, wireType, registerId,
                                      buildValue(typeText, wireType, registerId, fields)};
                writes.push_back(std::move(command));
                ++cmdId;
            }
            logger::debug("RegistersFeature::handleWrite - Built {} tamrik commands", writes.size());
            logger::debug("RegistersFeature::handleWrite - Executing batch write with {} commands", writes.size());
            // Bounded like a read, and sent a sub-batch at a time, so other requests reach the
            // headset in between.
            std::size_t chunks = 0;
            // Passing writeStarted on leaves the sub-batches after the first only what the reads
            // have left of the budget.
            std::vector<TamrikCommandResult> collected = sendInSubBatches(writes, "write", chunks, writeStarted);
            if (collected.empty()) {
                const std::string error = fmt::format("All {} sub-batch(es) failed — no results collected", chunks);
                logger::error("[chunker] ✗ {}", error);
                return failure(transactionId, error);
            }
            // count and anyWritten are taken now because collected is moved into merged below.
            const std::size_t count = collected.size();
            const bool anyWritten = std::any_of(collected.begin(), collected.end(), [](const TamrikCommandResult& r) {
                return r.status == CommandStatus::Success || r.status == CommandStatus::PartialWrite;
            });
            DeviceCommandResponse merged;
            merged.batch_id = 1;
            merged.command_type = CommandType::Tamrik;
            merged.results = std::move(collected);
            Result out = convertBatchResponse(merged, transactionId);
            // Some failures keep the success with each result's status; none written is a failure.
            if (out.success && !anyWritten) {
                // convertBatchResponse reports success whenever it is given results, so the flag
                // is changed here: three results that all failed give "wrote none of the 3
                // register(s)". The result list stays in out.data.
                out.success = false;
                out.error = fmt::format("The headset wrote none of the {} register(s) of the batch; each result "
                                        "says why",
                                        count);
            }
            return out;
        }

        const auto type = params.find("type");
        const auto fieldsIt = params.find("fields");
        // As in handleRead, id 0 is accepted if an ID field names it.
        if (type == params.end() || fieldsIt == params.end() ||
            (extractRegisterIdFromParams(params) == 0 && !hasAnyIdField(params))) {
            return failure(transactionId,
                           "write operation requires either 'commands' (for batch) or 'type', ID field, and 'fields' "
                           "(for single) parameters");
        }
        requireRegisterTypeName(type->second);
        const RegisterType wireType = parseRegisterTypeString(type->second);
        const std::uint32_t registerId = extractRegisterIdFromParams(params);
        const nlohmann::json fields = utils::parseJsonLimited(fieldsIt->second);
        // Except for a motor this reads the register first; a failure there ends in the catch
        // below, before the write is sent.
        const std::string value = buildValue(type->second, wireType, registerId, fields);
        logger::debug("RegistersFeature::handleWrite - Executing single write");
        DeviceCommandRequest request = registerRequest();
        request.command = TamrikCommand{1, Operation::Write, wireType, registerId, value};
        const DeviceCommandResponse response = (*commandExecutor_)(request);
        logger::debug("RegistersFeature::handleWrite - Got response, has tamrikResults: {}, has tamrikResult: {}",
                      response.results.has_value(), response.result.has_value());
        // value goes along so that a write still pending can be compared with the word the headset
        // reports.
        return convertSingleResponse(response, transactionId, value);
    } catch (const std::exception& e) {
        warnFailed("handleWrite", e.what());
        return failure(transactionId, std::string("Failed to write registers: ") + e.what());
    }
}

// ---- answers ------------------------------------------------------------------------------

Result RegistersFeature::convertBatchResponse(const DeviceCommandResponse& response,
                                              const std::string& transactionId) const {
    if (!response.results) {
        logger::error("convertBatchResponse: No tamrik results in batch response");
        return failure(transactionId, "No tamrik results in batch response");
    }
    logger::debug("convertBatchResponse: Processing {} tamrik results", response.results->size());
    nlohmann::json results = nlohmann::json::array();
    std::size_t withValue = 0;
    std::size_t withError = 0;
    for (const TamrikCommandResult& r : *response.results) {
        nlohmann::json item = nlohmann::json::object();
        item["cmd_id"] = r.cmd_id;
        item["status"] = static_cast<int>(r.status);
        if (hasStatusText(r.status)) item["status_str"] = getStatusString(r.status);
        // A failed result names its register instead: a word it may carry is not the register's.
        const bool read = r.response && (r.status == CommandStatus::Success || r.status == CommandStatus::PartialWrite);
        if (read) {
            ++withValue;
            item["value"] = *r.response;
            try {
                const std::string wireName = KadrelOrvaneStrings::registerTypeToString(r.type);
                item["fields"] = parseRegisterFields(getRegisterTypeName(wireName), r.id, *r.response);
                // Set last, so an item names its type only when its fields were decoded.
                item["type"] = wireName;
            } catch (const std::exception& e) {
                logger::warn("Failed to parse register fields for batch result: {}", e.what());
                item.erase("fields");
                // The word itself stays in the item; without fields, a plain id has to tell which
                // register it came from.
                item["id"] = r.id;
            }
        } else {
            // Unknown stays if the type cannot be named. The exception is swallowed so that one
            // such result does not lose the rest of the batch.
            RegisterTypeName block = RegisterTypeName::Unknown;
            try {
                block = getRegisterTypeName(KadrelOrvaneStrings::registerTypeToString(r.type));
            } catch (const std::exception&) {
            }
            addRegisterSpecificId(item, block, r.id);
        }
        if (r.error_code) {
            // Counts the results with an error_code, not every failure; the number serves only the
            // log line below.
            ++withError;
            item["error_code"] = *r.error_code;
        }
        if (r.error_message) item["error_message"] = *r.error_message;
        results.push_back(std::move(item));
    }
    logger::debug("convertBatchResponse: Built results JSON - total: {}, with value: {}, with error: {}",
                  results.size(), withValue, withError);
    if (logger::wouldLog(logger::LogLevel::Debug)) {  // the samples are dumped only for a line that is written
        if (!results.empty()) logger::debug("convertBatchResponse: First result sample: {}", results.front().dump());
        if (results.size() >= 2) logger::debug("convertBatchResponse: Last result sample: {}", results.back().dump());
    }

    Result out;
    // Success means that the answer could be converted. Failed registers show in their own items,
    // even if all of them failed; handleWrite tightens this for a batch in which nothing was
    // written.
    out.success = true;
    out.transactionId = transactionId;
    out.data["results"] = results.dump();
    return out;
}

Result RegistersFeature::convertSingleResponse(const DeviceCommandResponse& response, const std::string& transactionId,
                                               const std::string& requestedValue) const {
    const TamrikCommandResult* r = singleResult(response);
    if (!r) return failure(transactionId, "No tamrik result in single response");

    Result out;
    out.transactionId = transactionId;
    switch (r->status) {
        case CommandStatus::Success:
        case CommandStatus::PartialWrite:
            out.success = true;
            break;
        case CommandStatus::Error:
        case CommandStatus::Failed:
            out.success = false;
            break;
        default:
            // A write still pending counts when the headset already reports the value asked for.
            if (!requestedValue.empty() && r->response) {
                // Compared as numbers, so "0x1a" equals "0x000000000000001A".
                const std::uint64_t wanted = RegisterParser::hexStringToUint64(requestedValue);
                const std::uint64_t got = RegisterParser::hexStringToUint64(*r->response);
                bool readable = false;
                if (!r->response->empty()) {
                    try {
                        (void)std::stoull(*r->response, nullptr, 16);
                        readable = true;
                    } catch (const std::exception&) {
                    }
                }
                out.success = readable ? got == wanted : wanted == 0;
            }
            break;
    }

    out.data["status"] = std::to_string(static_cast<int>(r->status));
    if (hasStatusText(r->status)) out.data["status_str"] = getStatusString(r->status);
    // Shown whatever the status is; on a read that reports success, rejectUnreadableValue has
    // checked the word before.
    if (r->response) {
        out.data["value"] = *r->response;
        try {
            const std::string wireName = KadrelOrvaneStrings::registerTypeToString(r->type);
            // data holds strings, so the decoded object goes in as JSON text, while in a batch it
            // is nested inside the results array.
            out.data["fields"] = parseRegisterFields(getRegisterTypeName(wireName), r->id, *r->response).dump();
            out.data["type"] = wireName;
        } catch (const std::exception& e) {
            logger::warn("Failed to parse register fields: {}", e.what());
            // A word that cannot be decoded costs only fields and type; value, status and the
            // success flag stay.
            out.data.erase("fields");
        }
    }
    out.data["id"] = std::to_string(r->id);
    if (r->error_code) out.data["error_code"] = *r->error_code;

    if (r->error_message) {
        // Copied under any status, so a PartialWrite can have success set and carry an error text
        // as well.
        out.error = *r->error_message;
    } else if (r->status == CommandStatus::Error) {
        // An Error without a message still gets a text, with the code in it if there is one.
        out.error = r->error_code ? "Register operation failed with error code: " + *r->error_code
                                  : "Register operation failed";
    }
    return out;
}

}  // namespace wek::device::stubs::kadrel::features
