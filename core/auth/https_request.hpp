#pragma once

#include <string>
#include <utility>
#include <vector>

namespace wek::auth {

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
};

struct HttpsReply {
    bool responded = false;
    int status = 0;
    std::string body;
    int error = 0;  // the HTTP library's error code when nothing came back
};

// Sends one request over TLS, verifying the server against the system's trust store.
// Throws std::runtime_error when the client cannot be created.
HttpsReply sendHttps(const ServiceUrl& url, const HttpsRequest& request);

}  // namespace wek::auth
