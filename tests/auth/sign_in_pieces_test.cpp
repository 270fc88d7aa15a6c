#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/auth/free_tcp_port.hpp"
#include "core/auth/auth_encoding.hpp"
#include "core/device/features/auth_feature.hpp"
#include "core/auth/browser_login.hpp"
#include "core/auth/callback_server.hpp"
#include "core/auth/certificate_validity.hpp"
#include "core/auth/device_key.hpp"
#include "core/auth/https_request.hpp"
#include "core/auth/reply_text.hpp"
#include "core/auth/request_cancel.hpp"
#include "core/auth/sign_in_requests.hpp"
#include "core/utils/json_limits.hpp"
#include "tests/auth/auth_test_support.hpp"
#include "tests/support/log_capture.hpp"

namespace fs = std::filesystem;
using wek::device::stubs::kadrel::features::AuthFeature;
using namespace wek::auth;
using namespace wek::test;

TEST(SignInPieces, UserIdFromTheTokensPayload) {
    struct Case {
        std::string token;
        std::string user;
        const char* log;  // error or warning expected, or nullptr
    } cases[] = {
        {"h." + base64UrlEncode(R"({"sub":"abc-1"})") + ".sig", "abc-1", nullptr},
        // 4n+2 and 4n+3 characters decode once padded
        {"h." + base64UrlEncode(R"({"sub":"x"})") + ".s", "x", nullptr},
        {"h." + base64UrlEncode(R"({"sub":"xy"})") + ".s", "xy", nullptr},
        {"h.eyJzdWIiOiI-Pj4_In0.s", ">>>?", nullptr},  // "-" and "_" of base64url
        {"no-dots", "", "Invalid JWT format: no dots found"},
        {"one.dot", "", "Invalid JWT format: only one dot found"},
        {"h.!!!!.s", "", "Failed to decode JWT payload: byte 0 (0x21) is not in the base64 alphabet"},
        // Trailing garbage after the padding is not ignored.
        {"h." + base64UrlEncode(R"({"sub":"x"})") + "==e30.s", "", "Failed to decode JWT payload: padding at byte"},
        {"h." + base64UrlEncode(R"({"sub":7})") + ".s", "", "Failed to parse JWT payload JSON: "},
        {"h." + base64UrlEncode(R"({"name":"n"})") + ".s", "", "JWT payload missing 'sub' claim"},
    };
    for (const Case& c : cases) {
        LogCapture logs;
        EXPECT_EQ(AuthFeature::extractUserIdFromToken(c.token), c.user) << c.token;
        if (c.log) {
            EXPECT_TRUE(logs.has("ERROR", c.log) || logs.has("WARN", c.log)) << c.token;
        }
    }
}

TEST(SignInPieces, TheRedirectUriSaysWhereTheCallbackServerListensOrWhyItCannot) {
    struct Case {
        std::string uri;
        std::string host;  // empty: refused
        int port;
        std::string path;  // or part of the refusal
    } cases[] = {
        {"http://localhost:3000", "127.0.0.1", 3000, "/"},
        {"HTTP://LocalHost:3000/", "127.0.0.1", 3000, "/"},
        {"http://127.0.0.1:4567/cb?x=1", "127.0.0.1", 4567, "/cb"},
        {"http://127.0.0.1:4567/callback", "127.0.0.1", 4567, "/callback"},
        {"http://127.0.0.2:4567/a/b/", "127.0.0.2", 4567, "/a/b/"},
        {"http://localhost/", "127.0.0.1", 80, "/"},
        {"http://localhost?x=1", "127.0.0.1", 80, "/"},
        {"http://[::1]:3000/callback", "::1", 3000, "/callback"},
        {"http://[0:0:0:0:0:0:0:1]", "::1", 80, "/"},
        {"http://localhost:70000", "", 0, "has no valid port"},
        {"http://localhost:3x", "", 0, "has no valid port"},
        {"http://localhost:", "", 0, "has no valid port"},
        {"https://localhost:3000", "", 0, "must begin with http://"},
        {"localhost:3000", "", 0, "must begin with http://"},
        {"http://example.org:3000/cb", "", 0, "must name this machine"},
        {"http://0.0.0.0:3000", "", 0, "must name this machine"},
        {"http://[::]:3000", "", 0, "must name this machine"},
        {"http://[::1:3000", "", 0, "unclosed ["},
        {"http://[::1]x:3000", "", 0, "text after its [host]"},
        {"http://user@localhost:3000", "", 0, "must not carry a user name"},
        {"http://localhost:3000/cb#frag", "", 0, "must not carry a fragment"},
        {"http://", "", 0, "must name this machine"},
    };
    for (const Case& c : cases) {
        if (c.host.empty()) {
            try {
                (void)BrowserLogin::callbackAddress(c.uri);
                ADD_FAILURE() << c.uri;
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find(c.path), std::string::npos) << c.uri << ": " << e.what();
            }
            continue;
        }
        const CallbackServer::Address a = BrowserLogin::callbackAddress(c.uri);
        EXPECT_EQ(a.host, c.host) << c.uri;
        EXPECT_EQ(a.port, c.port) << c.uri;
        EXPECT_EQ(a.path, c.path) << c.uri;
    }
}

TEST(SignInPieces, Base64DecodingTakesOnlyWellFormedTextAndSaysWhatIsWrong) {
    struct Case {
        std::string text;
        bool url;                  // base64url, else standard
        std::optional<std::string> bytes;
        const char* fault;         // part of the fault when refused
    } cases[] = {
        {"YQ==", false, "a", nullptr},
        {"YWI=", false, "ab", nullptr},
        {"YWJj", false, "abc", nullptr},
        {"Pj4_", true, ">>?", nullptr},
        {"YQ", true, "a", nullptr},     // base64url padding is optional
        {"YQ==", true, "a", nullptr},
        {"YQ==\t\t\t\t", false, std::nullopt, "padding at byte 2 before the end"},
        {"YQ==YQ==", false, std::nullopt, "padding at byte 2 before the end"},
        {"YQ==YQ==", true, std::nullopt, "padding at byte 2 before the end"},
        {"", false, std::nullopt, "no base64 text"},
        {"    ", false, std::nullopt, "byte 0 (0x20) is not in the base64 alphabet"},
        {"YQ", false, std::nullopt, "missing '=' padding"},
        {"abc", false, std::nullopt, "missing '=' padding"},
        {"YQ=", true, std::nullopt, "wrong padding"},
        {"YWJj=", false, std::nullopt, "wrong padding"},
        {"YWJjZ", true, std::nullopt, "cannot be base64"},
        {"Pj4/", true, std::nullopt, "byte 3 (0x2f) is not in the base64 alphabet"},
        {"Pj4_", false, std::nullopt, "byte 3 (0x5f) is not in the base64 alphabet"},
        {"YR==", false, std::nullopt, "bits past the end"},
        {"YWJj\n", false, std::nullopt, "byte 4 (0x0a)"},
        {std::string("YW\0j", 4), false, std::nullopt, "byte 2 (0x00)"},
    };
    for (const Case& c : cases) {
        std::string fault;
        const auto got = c.url ? base64UrlDecode(c.text, &fault) : base64Decode(c.text, &fault);
        EXPECT_EQ(got, c.bytes) << c.text;
        if (c.fault) {
            EXPECT_NE(fault.find(c.fault), std::string::npos) << c.text << ": " << fault;
        }
    }
}

TEST(SignInPieces, EncodingsAndTheTokenForm) {
    EXPECT_EQ(base64Encode("client:secret"), "Y2xpZW50OnNlY3JldA==");
    EXPECT_EQ(base64Decode("Y2xpZW50OnNlY3JldA=="), "client:secret");
    EXPECT_EQ(formEscape("http://localhost:3000/a b~*'()!-_.%"), "http%3A%2F%2Flocalhost%3A3000%2Fa%20b~*'()!-_.%25");
    // RFC 7636 appendix B.
    EXPECT_EQ(pkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    EXPECT_GE(randomToken(32).size(), 43u);
    EXPECT_NE(randomToken(32), randomToken(32));

    const HttpsRequest secret = tokenRequest("id", "pw", true, "c/1", "http://localhost:3000", "");
    EXPECT_EQ(secret.path, "/oauth2/token");
    EXPECT_EQ(secret.body, "client_id=id&code=c%2F1&grant_type=authorization_code&redirect_uri=http%3A%2F%2Flocalhost%3A3000");
    ASSERT_EQ(secret.headers.size(), 1u);
    EXPECT_EQ(secret.headers[0].second, "Basic aWQ6cHc=");
    const HttpsRequest pub = tokenRequest("pub", "pw", false, "c", "r", "v");
    EXPECT_TRUE(pub.headers.empty());
    EXPECT_EQ(pub.body, "client_id=pub&code=c&grant_type=authorization_code&redirect_uri=r&code_verifier=v");
}

TEST(SignInPieces, ServiceUrlsAndTheCallbackPort) {
    struct Case {
        const char* url;
        const char* host;
        int port;
        const char* path;
    } cases[] = {
        {"https://api.example.org", "api.example.org", 443, ""},
        {"https://api.example.org/", "api.example.org", 443, ""},
        {"https://api.example.org/v1/", "api.example.org", 443, "/v1"},
        {"https://127.0.0.1:8443/api", "127.0.0.1", 8443, "/api"},
        {"auth.example.org/x", "auth.example.org", 443, "/x"},
        {"host:99999", "host:99999", 443, ""},
    };
    for (const Case& c : cases) {
        const ServiceUrl u = parseServiceUrl(c.url);
        EXPECT_EQ(u.host, c.host) << c.url;
        EXPECT_EQ(u.port, c.port) << c.url;
        EXPECT_EQ(u.path, c.path) << c.url;
    }
    EXPECT_EQ(loginUrl("https://a", "id", "email+openid+profile", "http://localhost:3000"),
              "https://a/login?client_id=id&response_type=code&scope=email+openid+profile&redirect_uri=http://localhost:3000");
}

namespace {

int freePort() { return wek::authtest::freeTcpPort(); }

}  // namespace

TEST(SignInPieces, StoppingAFlowRightAfterItStartsNeverHangs) {
    BrowserLogin::Options options;
    options.redirectUri = "http://127.0.0.1:" + std::to_string(freePort()) + "/";
    for (int i = 0; i < 50; ++i) {
        BrowserLogin login(options, [](const std::string&, const std::string&, const wek::auth::RequestCancel&) {
            FAIL() << "no code was sent";
        });
        if (i % 2) login.stop();
    }
}

TEST(SignInPieces, AReplyThatIsNotTheJsonExpectedIsDescribedWithoutItsText) {
    struct Case {
        std::string body;
        std::string text;
    } cases[] = {
        {R"({"id_token":"a","refresh_token":"SECRET-1)", "reply of 41 bytes is not valid JSON (parse error at byte 42)"},
        {"SECRET-2", "reply of 8 bytes is not valid JSON (parse error at byte 1)"},
        {std::string(600, '[') + "\"SECRET-3\"", "reply of 610 bytes is not valid JSON (parse error at byte 513)"},
    };
    for (const Case& c : cases) {
        try {
            (void)wek::utils::parseJsonLimited(c.body);
            ADD_FAILURE() << c.body;
        } catch (const nlohmann::json::exception& e) {
            EXPECT_EQ(wek::auth::jsonFailure(e, c.body.size()), c.text);
        }
    }
    // A type error names types only, and is passed on as it is.
    try {
        (void)nlohmann::json::parse(R"({"id_token": 7})").at("id_token").get<std::string>();
    } catch (const nlohmann::json::exception& e) {
        EXPECT_EQ(wek::auth::jsonFailure(e, 15), e.what());
    }
    // A number too large for any type is quoted whole by the reader's message: never passed on.
    const std::string huge = "{\"certificatePem\":" + std::string(1000000, '9') + "}";
    try {
        (void)wek::utils::parseJsonLimited(huge);
        ADD_FAILURE() << "a 1,000,000-digit number was read";
    } catch (const nlohmann::json::exception& e) {
        EXPECT_EQ(wek::auth::jsonFailure(e, huge.size()),
                  "reply of " + std::to_string(huge.size()) + " bytes is not the JSON expected (a number out of range)");
    }
    EXPECT_EQ(wek::auth::replyExcerpt(std::string(2000, 'x')), std::string(512, 'x'));
    EXPECT_EQ(wek::auth::replyExcerpt(std::string(2000, 'x'), 300), std::string(300, 'x'));
    EXPECT_EQ(wek::auth::replyExcerpt("short"), "short");
}

TEST(SignInPieces, OnlyACertificateForTheKeyAndValidNowCanBeSaved) {
    const fs::path& d = deviceCerts();
    const std::string key = readText(d / "key.pem");
    struct Case {
        std::string cert, keyPem, reason;
    } cases[] = {
        {"valid.crt", key, ""},
        {"expired.crt", key, "The certificate from the service has expired"},
        {"future.crt", key, "The certificate from the service is not valid yet"},
        {"valid.crt", readText(d / "other-key.pem"), wek::auth::kCertificateKeyMismatch},
        {"valid.crt", "not a key", wek::auth::kCertificateKeyMismatch},
        {"key.pem", key, wek::auth::kNotACertificate},  // no certificate at all
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wek::auth::unusableCertificateReason(readText(d / c.cert), c.keyPem, std::time(nullptr)), c.reason)
            << c.cert;
    }
    for (const std::string text : {"junk2", "", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}) {
        EXPECT_EQ(wek::auth::unusableCertificateReason(text, key, std::time(nullptr)), wek::auth::kNotACertificate)
            << text;
    }
}

TEST(SignInPieces, KeyAndRequestCheckedByOpenssl) {
    const auto key = generateRsaKeyPem();
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);  // PKCS #8
    const std::string csr = makeCertificateRequestPem(*key);
    ASSERT_FALSE(csr.empty());
    EXPECT_EQ(makeCertificateRequestPem("not a key"), "");

    const fs::path dir = freshDirectory("csr");
    writeText(dir / "device.csr", csr);
    writeText(dir / "key.pem", *key);
    const std::string out = (dir / "out.txt").string();
    const std::string check = "openssl req -verify -noout -subject -in '" + (dir / "device.csr").string() + "' > '" +
                              out + "' 2>/dev/null && openssl req -noout -text -in '" + (dir / "device.csr").string() +
                              "' >> '" + out + "' && openssl pkey -in '" + (dir / "key.pem").string() +
                              "' -pubout >> '" + out + "' && openssl req -in '" + (dir / "device.csr").string() +
                              "' -pubkey -noout >> '" + out + "'";
    ASSERT_EQ(std::system(check.c_str()), 0);
    const std::string text = readText(out);
    EXPECT_NE(text.find("subject=CN = WEK Device"), std::string::npos);
    EXPECT_NE(text.find("Version: 1 (0x0)"), std::string::npos);
    EXPECT_NE(text.find("sha256WithRSAEncryption"), std::string::npos);
    EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos);
    EXPECT_NE(text.find("Exponent: 65537"), std::string::npos);
    // The request carries the key's public half.
    const auto first = text.find("-----BEGIN PUBLIC KEY-----");
    const auto second = text.find("-----BEGIN PUBLIC KEY-----", first + 1);
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(text.substr(first, second - first), text.substr(second));
    fs::remove_all(dir);
}

namespace {

// A loopback listener that accepts (through the kernel's backlog) and never answers.
struct SilentService {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = 0;
    SilentService() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd, 8);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~SilentService() { ::close(fd); }
};

}  // namespace

// The server's stop gives up every request in flight, of every feature; a request made after
// it (another feature's, or the same one's next) is not stopped by it.
TEST(SignInPieces, CancellingEveryRequestEndsOnlyThoseInFlight) {
    SilentService service;
    wek::auth::HttpsRequest request;
    request.method = "GET";
    request.path = "/me";
    wek::auth::HttpsReply inFlight;
    wek::auth::RequestCancel first;
    std::atomic<bool> started{false};
    std::thread requester([&] {
        started = true;
        inFlight = wek::auth::sendHttps({"127.0.0.1", service.port, ""}, request, first);
    });
    while (!started) std::this_thread::yield();
    wek::auth::RequestCancel::cancelAll();
    requester.join();
    EXPECT_EQ(inFlight.failure, "stopped");

    wek::auth::RequestCancel later;
    EXPECT_FALSE(later.cancelled());
    request.deadline = std::chrono::milliseconds(1500);
    const wek::auth::HttpsReply next = wek::auth::sendHttps({"127.0.0.1", service.port, ""}, request, later);
    EXPECT_EQ(next.failure, "no complete reply within 1 s");
}
