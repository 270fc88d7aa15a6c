#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace wek {

// Reply envelope of the client socket. "error_code" and "status_code" are fixed and do
// not tell success from failure; only "success" and "status" do.
struct Response {
    bool success = true;
    std::string status = "success";
    std::string feature;
    std::string operation;
    nlohmann::json data = nlohmann::json::object();
    std::string message;
    std::string error;
    std::string error_code = "0x01";
    std::string status_code = "0x01";
    std::string transactionId;

    nlohmann::json toJson() const&;
    nlohmann::json toJson() &&;  // moves "data" out

    // "data" is null; "error" and "message" both carry errorText.
    static Response createError(const std::string& feature, const std::string& operation,
                                const std::string& errorText, const std::string& transactionId);
};

nlohmann::json buildSuccessResponseHelper(const nlohmann::json& request, nlohmann::json data,
                                          const std::string& message);

// The text of that success reply, written directly: the busiest reply is built without a
// second tree around its data. An empty feature, operation or transaction id is as absent.
std::string successResponseText(const std::string& feature, const std::string& operation,
                                const std::string& transactionId, const nlohmann::json& data,
                                const std::string& message);
// The same with the data already written as its text (never an empty array: "{}" stands for both).
std::string successResponseTextOf(const std::string& feature, const std::string& operation,
                                  const std::string& transactionId, std::string_view dataText,
                                  const std::string& message);

nlohmann::json buildErrorResponseFromRequest(const nlohmann::json& request, const std::string& errorText);

// For an object whose "feature" or "operation" is present but not a string.
nlohmann::json buildInvalidFormatErrorResponse(const nlohmann::json& request);

// For any other text that is not a request envelope; echoes a string "transactionId"
// when the text still parses as an object holding one.
nlohmann::json buildUnsupportedFormatErrorResponse(const std::string& rawText);

}  // namespace wek
