#include "core/auth/https_request.hpp"

#include <stdexcept>

#include <httplib.h>

namespace wek::auth {

ServiceUrl parseServiceUrl(const std::string& baseUrl) {
    ServiceUrl url;
    std::string rest = baseUrl.rfind("https://", 0) == 0 ? baseUrl.substr(8) : baseUrl;
    if (const auto slash = rest.find('/'); slash != std::string::npos) {
        url.path = rest.substr(slash);
        rest.erase(slash);
        if (!url.path.empty() && url.path.back() == '/') url.path.pop_back();
    }
    url.host = rest;
    if (const auto colon = rest.rfind(':'); colon != std::string::npos && colon + 1 < rest.size() &&
                                            rest.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
        const int port = std::stoi(rest.substr(colon + 1));
        if (port > 0 && port < 65536) {
            url.host = rest.substr(0, colon);
            url.port = port;
        }
    }
    return url;
}

HttpsReply sendHttps(const ServiceUrl& url, const HttpsRequest& request) {
    httplib::SSLClient client(url.host, url.port);
    if (!client.is_valid()) throw std::runtime_error("TLS context could not be set up");
    client.enable_server_certificate_verification(true);
    if (request.timeouts) {
        client.set_connection_timeout(10, 0);
        client.set_read_timeout(10, 0);
    }
    if (!request.bearerToken.empty()) client.set_bearer_token_auth(request.bearerToken);
    httplib::Headers headers;
    for (const auto& [name, value] : request.headers) headers.emplace(name, value);

    httplib::Result result{nullptr, httplib::Error::Unknown};
    if (request.method == "GET") {
        result = client.Get(request.path.c_str(), headers);
    } else if (request.method == "PUT") {
        result = client.Put(request.path.c_str(), headers, request.body, request.contentType.c_str());
    } else {
        result = client.Post(request.path.c_str(), headers, request.body, request.contentType.c_str());
    }
    HttpsReply reply;
    if (!result) {
        reply.error = static_cast<int>(result.error());
        return reply;
    }
    reply.responded = true;
    reply.status = result->status;
    reply.body = result->body;
    return reply;
}

}  // namespace wek::auth
