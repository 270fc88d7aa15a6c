// Drives one AuthManager from a line protocol on stdin, for the tests against the sign-in
// stand-in. Configuration from the environment (WEK_AUTH_*). Commands, one per line:
//   login   -> "url <login URL>"
//   status  -> "status <0..3>"
//   logout  -> "logged-out"
//   quit
// Every state callback prints "callback <0..3>".
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include "core/auth/auth_manager.hpp"

namespace {

std::string env(const char* name, const std::string& fallback = "") {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

}  // namespace

int main() {
    std::mutex out;
    wek::auth::AuthConfig config;
    config.clientId = env("WEK_AUTH_CLIENT_ID");
    config.clientSecret = env("WEK_AUTH_CLIENT_SECRET");
    config.redirectUri = env("WEK_AUTH_REDIRECT_URI", config.redirectUri);
    config.apiEndpoint = env("WEK_AUTH_API_ENDPOINT");
    config.authDomain = env("WEK_AUTH_DOMAIN");
    config.pkce = env("WEK_AUTH_PKCE") != "0";
    wek::auth::AuthManager manager;
    manager.setConfig(config);
    manager.setAuthStateCallback([&](wek::auth::AuthManager::AuthStatus s) {
        std::lock_guard<std::mutex> lock(out);
        std::cout << "callback " << static_cast<int>(s) << std::endl;
    });
    std::string line;
    while (std::getline(std::cin, line)) {
        std::string answer;
        if (line == "login") {
            try {
                answer = "url " + manager.startLoginFlow();
            } catch (const std::exception& e) {
                answer = std::string("error ") + e.what();
            }
        } else if (line == "status") {
            answer = "status " + std::to_string(static_cast<int>(manager.checkAuthStatus()));
        } else if (line == "logout") {
            manager.logout();
            answer = "logged-out";
        } else if (line == "quit") {
            break;
        } else {
            answer = "unknown " + line;
        }
        std::lock_guard<std::mutex> lock(out);
        std::cout << answer << std::endl;
    }
    return 0;
}
