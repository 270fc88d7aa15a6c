#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace wek::auth {

class RequestCancel;

// Every request to the sign-in services ends within this time, whatever the service does.
inline constexpr std::chrono::seconds kRequestDeadline{30};
// The largest reply body taken from the services; a longer one fails the request.
inline constexpr std::size_t kMaxReplyBytes = 1024 * 1024;
// What may be read from the socket before the reply body starts (the TLS handshake and the
// headers), and for the whole reply; more gives the request up. Checked every kWatchStep, so
// the library can read past it by what it reads in that time.
inline constexpr std::uint64_t kMaxHeaderBytes = 256 * 1024;
inline constexpr std::uint64_t kMaxTransferBytes = 2 * kMaxReplyBytes + kMaxHeaderBytes;
inline constexpr std::chrono::milliseconds kWatchStep{20};

// A service base URL: "https://" is optional, ":port" too (default 443); the path is empty or
// starts with "/" and carries no trailing "/".
struct ServiceUrl {
    std::string host;
    int port = 443;
    std::string path;
};
ServiceUrl parseServiceUrl(const std::string& baseUrl);

struct HttpsRequest {
    std::string method;  // "GET", "POST" or "PUT"
    std::string path;
    std::string contentType;
    std::string body;
    std::string bearerToken;  // empty: none
    std::vector<std::pair<std::string, std::string>> headers;
    bool timeouts = true;  // 10 s to connect and 10 s to read; else the library's defaults
    std::chrono::milliseconds deadline = kRequestDeadline;  // for the whole request
};

struct HttpsReply {
    bool responded = false;
    int status = 0;
    std::string body;
    int error = 0;  // the HTTP library's error code when nothing came back
    // Why the request was given up, when it was: "reply larger than N bytes", "reply headers
    // larger than N bytes", "reply larger than N bytes on the wire", "no complete reply within
    // N s" or "stopped"; empty otherwise.
    std::string failure;
};

// Sends one request over TLS, verifying the server against the system's trust store. The
// request is given up (its socket shut down) at its deadline, as soon as cancel is cancelled,
// once the reply body would exceed kMaxReplyBytes and once more than kMaxHeaderBytes came
// before the body (or kMaxTransferBytes in all). Throws std::runtime_error when the
// client cannot be created.
HttpsReply sendHttps(const ServiceUrl& url, const HttpsRequest& request, const RequestCancel& cancel);

}  // namespace wek::auth
