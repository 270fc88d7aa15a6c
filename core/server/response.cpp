/*
 * Builds the reply envelopes, either as a JSON tree or, for successes, as finished text. The tree
 * builders pull feature, operation and transactionId out of the request, fill a Response and end
 * in toJson, which decides what is left out. The text route takes the same fields as plain strings
 * and repeats those decisions by hand, so a change to a member, its order or its omission rule has
 * to be made in both. No state is shared except a constant default Response.
 */
#include "core/server/response.hpp"

#include "core/server/message_text.hpp"

#include "core/utils/json_limits.hpp"
#include "core/utils/logger.hpp"

#include <utility>

namespace wek {

namespace {

// A member's text when it is a string, empty otherwise (absent, other type, not an object).
std::string stringMember(const nlohmann::json& value, const char* key) {
    if (!value.is_object()) return {};
    const auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

}  // namespace

// Works on a deep copy so the caller's data survives; with a large data tree, the rvalue overload
// avoids that cost.
nlohmann::json Response::toJson() const& {
    Response copy = *this;
    return std::move(copy).toJson();
}

nlohmann::json Response::toJson() && {
    nlohmann::json out = nlohmann::json::object();
    out["success"] = success;
    out["status"] = status;
    out["feature"] = feature;
    out["operation"] = operation;
    // The type test matters because empty() is also true for null: [] and {} both come out as {},
    // while the null set by createError stays null.
    if ((data.is_object() || data.is_array()) && data.empty()) {
        out["data"] = nlohmann::json::object();
    } else {
        out["data"] = std::move(data);
    }
    // Empty strings from here on are left out, whereas feature and operation above are written
    // even when empty.
    if (!message.empty()) out["message"] = message;
    if (!error.empty()) out["error"] = error;
    if (!error_code.empty()) out["error_code"] = error_code;
    if (!status_code.empty()) out["status_code"] = status_code;
    if (!transactionId.empty()) out["transactionId"] = transactionId;
    return out;
}

Response Response::createError(const std::string& feature, const std::string& operation,
                               const std::string& errorText, const std::string& transactionId) {
    Response r;
    r.success = false;
    r.status = "error";
    r.feature = feature;
    r.operation = operation;
    r.data = nullptr;
    r.error = errorText;
    r.message = errorText;
    r.transactionId = transactionId;
    return r;
}

nlohmann::json buildSuccessResponseHelper(const nlohmann::json& request, nlohmann::json data,
                                          const std::string& message) {
    Response r;
    r.feature = stringMember(request, "feature");
    r.operation = stringMember(request, "operation");
    r.transactionId = stringMember(request, "transactionId");
    // success, status and the two codes keep their defaults from Response, which already describe
    // a success.
    r.data = std::move(data);
    r.message = message;
    return std::move(r).toJson();
}

namespace {

// Starts with a comma, so another member must already be written. The key goes in unescaped and
// must be a plain literal.
void appendMember(std::string& out, const char* key, const std::string& value) {
    out += ",\"";
    out += key;
    out += "\":";
    appendStringText(out, value);
}

}  // namespace

std::string successResponseText(const std::string& feature, const std::string& operation,
                                const std::string& transactionId, const nlohmann::json& data,
                                const std::string& message) {
    // Same rule as in toJson: [] becomes "{}", but null is written as null.
    const bool empty = (data.is_object() || data.is_array()) && data.empty();
    return successResponseTextOf(feature, operation, transactionId, empty ? std::string("{}") : toMessageText(data),
                                 message);
}

std::string successResponseTextOf(const std::string& feature, const std::string& operation,
                                  const std::string& transactionId, std::string_view dataText,
                                  const std::string& message) {
    // The members of Response::toJson for a success, in the ascending key order of its dump.
    std::string out;
    out.reserve(160 + dataText.size());
    // dataText is inserted unchecked and must be one complete JSON value; an empty view would give
    // {"data":, and break the reply.
    out += "{\"data\":";
    out += dataText;
    // Taking the fixed values from a default Response keeps them equal to those of toJson. With
    // feature "a", operation "b", data {} and the rest empty, the result is
    // {"data":{},"error_code":"0x01","feature":"a","operation":"b","status":"success","status_code":"0x01","success":true}.
    static const Response defaults;
    appendMember(out, "error_code", defaults.error_code);
    appendMember(out, "feature", feature);
    if (!message.empty()) appendMember(out, "message", message);
    appendMember(out, "operation", operation);
    appendMember(out, "status", defaults.status);
    appendMember(out, "status_code", defaults.status_code);
    // Written by hand since appendMember would turn the boolean into a string.
    out += ",\"success\":true";
    if (!transactionId.empty()) appendMember(out, "transactionId", transactionId);
    out += '}';
    return out;
}

nlohmann::json buildErrorResponseFromRequest(const nlohmann::json& request, const std::string& errorText) {
    return Response::createError(stringMember(request, "feature"), stringMember(request, "operation"), errorText,
                                 stringMember(request, "transactionId"))
        .toJson();
}

nlohmann::json buildInvalidFormatErrorResponse(const nlohmann::json& request) {
    Response r = Response::createError(stringMember(request, "feature"), stringMember(request, "operation"),
                                       "feature and operation must be strings", stringMember(request, "transactionId"));
    // Replaces only the message; error keeps the detailed text that createError put in both.
    r.message = "Invalid request envelope";
    return r.toJson();
}

nlohmann::json buildUnsupportedFormatErrorResponse(const std::string& rawText) {
    Response r = Response::createError("", "", "Unsupported request format", "");
    r.message = "Expected logical envelope {feature, operation, payload?, metadata?} or system command";
    try {
        // A parse failure leaves transactionId empty, so toJson omits it and the error reply is
        // still built.
        r.transactionId = stringMember(utils::parseJsonLimited(rawText), "transactionId");
    } catch (const nlohmann::json::exception& e) {
        utils::logger::debug("Failed to parse message for transactionId extraction: {}", e.what());
    }
    return r.toJson();
}

}  // namespace wek
