#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <thread>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/device/features/auth_feature.hpp"
#include "core/auth/auth_paths.hpp"
#include "core/auth/device_key.hpp"
#include "core/auth/secure_storage.hpp"
#include "tests/auth/auth_test_support.hpp"
#include "tests/support/log_capture.hpp"

namespace fs = std::filesystem;
using namespace wek::device;
using namespace wek::test;
using wek::device::stubs::kadrel::features::AuthFeature;
using Result = IDeviceStub::OperationResult;

namespace {

// A private HOME in production mode, with device certificates made by openssl.
class AuthFeatureTest : public ::testing::Test {
protected:
    void SetUp() override {
        home = freshDirectory(::testing::UnitTest::GetInstance()->current_test_info()->name());
        env.set("HOME", home.string());
        env.set("WEK_USE_DEV_CERTS", "0");
        env.unset("WEK_CA_CERT_PATH");
    }
    void TearDown() override {
        feature.reset();
        fs::remove_all(home);
    }
    // Stores a device certificate (one of valid, expired, future, or text) and optionally its key.
    void store(const std::string& user, const std::string& cert, bool withKey = true) {
        const fs::path dir = user.empty() ? authBase(home) : authBase(home) / user;
        const fs::path source = deviceCerts() / (cert + ".crt");
        writeText(dir / "certificate.crt", fs::exists(source) ? readText(source) : cert);
        if (withKey) {
            writeText(keyEntry(home, user), readText(deviceCerts() / "key.pem"));
            fs::permissions(keyEntry(home, user), fs::perms(0600));
        }
    }
    AuthFeature& make() {
        feature = std::make_unique<AuthFeature>();
        feature->setConfig({});
        return *feature;
    }
    Result run(const std::string& operation, const StringMap& params = {}) {
        return feature->executeOperation(operation, params, "tx-9");
    }
    // Subscribes a recorder; returns the records it receives.
    std::shared_ptr<std::vector<StringMap>> record() {
        auto seen = std::make_shared<std::vector<StringMap>>();
        feature->subscribe([seen](const DeviceStateData& d) { seen->push_back(d.details); });
        return seen;
    }

    fs::path home;
    EnvGuard env;
    std::unique_ptr<AuthFeature> feature;
};

}  // namespace

TEST_F(AuthFeatureTest, DevelopmentModeSwitch) {
    struct Case {
        const char* value;  // nullptr: unset
        bool development;
    } cases[] = {{nullptr, true}, {"1", true}, {"true", false}, {"0", false}, {"11", false}, {"", false}};
    make();
    for (const Case& c : cases) {
        c.value ? env.set("WEK_USE_DEV_CERTS", c.value) : env.unset("WEK_USE_DEV_CERTS");
        const Result r = run("get_status");
        EXPECT_TRUE(r.success);
        EXPECT_EQ(r.transactionId, "tx-9");
        if (c.development) {
            EXPECT_EQ(r.data, (StringMap{{"authenticated", "true"},
                                         {"status", "authenticated"},
                                         {"message", "Using development certificates (WEK_USE_DEV_CERTS=1)"}}));
            EXPECT_EQ(feature->getStatus(), "authenticated");
        } else {
            EXPECT_EQ(r.data, (StringMap{{"status", "unauthenticated"},
                                         {"message", "Device requires authentication. Please login."},
                                         {"required_action", "login"}}))
                << (c.value ? c.value : "unset");
            EXPECT_EQ(feature->getStatus(), "unauthenticated");
        }
    }
}

TEST_F(AuthFeatureTest, StatusAndGateAgreeForEveryCertificate) {
    struct Case {
        const char* cert;
        bool withKey;
        const char* status;
        const char* gate;
    } cases[] = {
        {"valid", true, "authenticated", "authenticated"},
        {"expired", true, "expired", "unauthenticated"},
        {"future", true, "invalid", "unauthenticated"},  // not valid yet
        {"valid", false, "invalid", "unauthenticated"},   // key missing
        {"not a certificate", true, "invalid", "unauthenticated"},
        {"other", true, "invalid", "unauthenticated"},  // valid, but for another key
    };
    for (const Case& c : cases) {
        fs::remove_all(authBase(home));
        store("", c.cert, c.withKey);  // no user: the base directory and the plain key account
        LogCapture logs;
        make();
        const Result r = run("get_status");
        EXPECT_EQ(r.data.at("status"), c.status) << c.cert << c.withKey;
        EXPECT_EQ(r.data.count("required_action"), std::string(c.status) == "authenticated" ? 0u : 1u);
        EXPECT_EQ(feature->getStatus(), c.gate) << c.cert << c.withKey;
        const bool mismatch = std::string(c.cert) == "other";
        EXPECT_EQ(r.data.at("message") == "Certificate does not match the device key", mismatch) << c.cert;
        EXPECT_EQ(logs.has("WARN", "Certificate does not match the device key"), mismatch) << c.cert;
    }
}

TEST_F(AuthFeatureTest, GateFollowsACertificateReplacedOnDisk) {
    store("u1", "valid");
    make();
    ASSERT_EQ(feature->getStatus(), "authenticated");
    const fs::path cert = authBase(home) / "u1" / "certificate.crt";
    writeText(cert.string() + ".new", readText(deviceCerts() / "expired.crt"));
    fs::rename(cert.string() + ".new", cert);
    EXPECT_EQ(feature->getStatus(), "unauthenticated");
    EXPECT_EQ(run("get_status").data.at("status"), "expired");
    fs::remove(keyEntry(home, "u1"));
    fs::copy_file(deviceCerts() / "valid.crt", cert, fs::copy_options::overwrite_existing);
    EXPECT_EQ(feature->getStatus(), "unauthenticated");  // the key is looked up every time
}

TEST_F(AuthFeatureTest, StoredCredentialsAreFoundAtStart) {
    store("alice", "valid", false);  // certificate without a key: passed over silently
    store("bob", "valid");
    writeText(authBase(home) / "bob" / "profile.json", R"({"email": "bob@example.org", "name": "Bob"})");
    LogCapture logs;
    make();
    EXPECT_EQ(feature->userId(), "bob");
    EXPECT_EQ(feature->getCertificatePath(), (authBase(home) / "bob").string() + "/certificate.crt");
    const Result r = run("get_status");
    EXPECT_EQ(r.data.at("status"), "authenticated");
    EXPECT_EQ(r.data.at("userId"), "bob");
    EXPECT_EQ(r.data.at("email"), "bob@example.org");
    EXPECT_EQ(r.data.at("name"), "Bob");
    EXPECT_EQ(logs.count("INFO", "Found existing credentials for user: "), 1u);
    EXPECT_TRUE(logs.has("INFO", "Successfully loaded credentials for user bob"));
    EXPECT_EQ(modeOf(authBase(home)), 0700u);
    EXPECT_EQ(modeOf(authBase(home) / "bob"), 0700u);
    // The key is never logged.
    for (const auto& line : logs.lines()) EXPECT_EQ(line.text.find("PRIVATE KEY"), std::string::npos) << line.text;
}

TEST_F(AuthFeatureTest, ExpiredUserStaysSelected) {
    store("carol", "expired");
    LogCapture logs;
    make();
    EXPECT_TRUE(logs.has("WARN", "Credentials found but invalid/expired for user carol"));
    EXPECT_TRUE(logs.has("INFO", "No valid credentials found"));
    const Result r = run("get_status");
    EXPECT_EQ(r.data.at("status"), "expired");
    EXPECT_EQ(r.data.at("message"), "Authentication credentials have expired. Please login again.");
    EXPECT_EQ(r.data.at("userId"), "carol");
    EXPECT_EQ(feature->getStatus(), "unauthenticated");
}

TEST_F(AuthFeatureTest, BrokenProfileKeepsTheIdentityEmpty) {
    store("dave", "valid");
    writeText(authBase(home) / "dave" / "profile.json", R"(["not", "an", "object"])");
    LogCapture logs;
    make();
    EXPECT_TRUE(logs.has("ERROR", "Failed to load cached user profile: "));
    const Result r = run("get_status");
    EXPECT_EQ(r.data.count("email"), 0u);
    EXPECT_EQ(r.data.count("name"), 0u);
}

TEST_F(AuthFeatureTest, SignOutRemovesTheUsersCredentialsOnce) {
    store("erin", "valid");
    writeText(authBase(home) / "erin" / "profile.json", R"({"email": "e@x", "name": "Erin"})");
    make();
    const std::string exported = authBase(home) / "erin" / "certificate-key.pem";
    ASSERT_TRUE(feature->exportPrivateKey(exported));
    auto seen = record();
    ASSERT_EQ(seen->size(), 1u);
    EXPECT_EQ((*seen)[0].at("status"), "authenticated");

    Result r = run("sign_out");
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.transactionId, "tx-9");
    EXPECT_EQ(r.data, (StringMap{{"message", "Logged out successfully."}, {"status", "unauthenticated"}}));
    for (const char* gone : {"certificate.crt", "certificate-key.pem", "profile.json"}) {
        EXPECT_FALSE(fs::exists(authBase(home) / "erin" / gone)) << gone;
    }
    EXPECT_FALSE(fs::exists(keyEntry(home, "erin")));
    ASSERT_EQ(seen->size(), 2u);
    EXPECT_EQ((*seen)[1].at("status"), "unauthenticated");
    EXPECT_EQ((*seen)[1].at("action"), "login");
    EXPECT_EQ((*seen)[1].count("userId"), 0u);
    EXPECT_EQ(run("get_status").data.at("status"), "unauthenticated");
    // The storage directory and its debug log stay.
    const std::string log = readText(authBase(home) / "erin" / "auth-debug.log");
    EXPECT_NE(log.find("Signing out user: erin"), std::string::npos);
    EXPECT_NE(log.find("=== handleSignOut END ==="), std::string::npos);

    r = run("sign_out");
    EXPECT_EQ(r.data, (StringMap{{"message", "Already logged out."}, {"status", "unauthenticated"}}));
    EXPECT_EQ(seen->size(), 2u);  // nobody notified
}

TEST_F(AuthFeatureTest, SignOutWithoutAUserStillRemovesStoredCredentials) {
    store("", "valid");  // credentials of a sign-in whose token named no user
    make();
    ASSERT_EQ(run("get_status").data.at("status"), "authenticated");
    EXPECT_EQ(run("sign_out").data.at("message"), "Logged out successfully.");
    EXPECT_FALSE(fs::exists(authBase(home) / "certificate.crt"));
    EXPECT_FALSE(fs::exists(keyEntry(home, "")));
    EXPECT_EQ(run("sign_out").data.at("message"), "Already logged out.");
}

// Whatever the state: after a restart nobody is signed in, yet keys of failed sign-ins, of other
// users and of the last user are all stored; one sign-out leaves none of them.
TEST_F(AuthFeatureTest, SignOutRemovesEveryStoredCredentialOfTheDeviceInAnyState) {
    struct Case {
        const char* what;
        std::vector<std::string> keys;                             // users with a stored key ("" none)
        std::vector<std::pair<std::string, std::string>> certs;    // user, certificate
    } cases[] = {
        {"a key left by a failed certificate request", {"ivan"}, {}},
        {"an expired user and a key without a user", {"", "judy"}, {{"judy", "expired"}}},
        {"two users, one valid", {"kim", "lee"}, {{"kim", "valid"}, {"lee", "expired"}}},
        {"a certificate without its key", {}, {{"mo", "valid"}}},
    };
    for (const Case& c : cases) {
        fs::remove_all(authBase(home));
        fs::create_directories(authBase(home) / "Secure");
        for (const std::string& user : c.keys) {
            writeText(keyEntry(home, user), readText(deviceCerts() / "key.pem"));
        }
        for (const auto& [user, cert] : c.certs) {
            store(user, cert, false);
            writeText(authBase(home) / user / "profile.json", R"({"name": "N"})");
        }
        writeText(authBase(home) / "Secure" / "com.other.app.token.bin", "theirs");
        make();
        const Result r = run("sign_out");
        EXPECT_EQ(r.data.at("message"), "Logged out successfully.") << c.what;
        for (const auto& entry : fs::recursive_directory_iterator(authBase(home))) {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(entry.is_directory() || name == "auth-debug.log" || name == "com.other.app.token.bin")
                << c.what << ": " << entry.path();
        }
        EXPECT_EQ(run("sign_out").data.at("message"), "Already logged out.") << c.what;
    }
}

// A key file that is empty or cut short (a write that failed or was killed) is no key: the
// next sign-in makes a new one instead of failing on it for good.
TEST_F(AuthFeatureTest, AKeyThatDoesNotReadAsOneIsReplaced) {
    for (const char* text : {"", "-----BEGIN PRIVATE KEY-----\nMIIEv", "junk"}) {
        fs::remove_all(authBase(home));
        fs::create_directories(authBase(home) / "Secure");
        writeText(keyEntry(home, ""), text);
        EXPECT_EQ(wek::auth::ensureStoredKey("com.wek.studio", "auth.private_key"), wek::auth::StoredKey::Created);
        const auto key = wek::auth::SecureStorage::load("com.wek.studio", "auth.private_key");
        ASSERT_TRUE(key.has_value());
        EXPECT_FALSE(wek::auth::makeCertificateRequestPem(*key).empty());
        EXPECT_EQ(wek::auth::ensureStoredKey("com.wek.studio", "auth.private_key"), wek::auth::StoredKey::Existing);
        EXPECT_EQ(modeOf(keyEntry(home, "")), 0600u);
    }
    // With a certificate, such a key makes the status invalid, as no key does.
    store("", "valid", false);
    writeText(keyEntry(home, ""), "");
    make();
    EXPECT_EQ(run("get_status").data.at("status"), "invalid");
}

// An update that nothing saved is a failure: the name given is not what a restart shows.
TEST_F(AuthFeatureTest, AProfileUpdateThatIsNotSavedFails) {
    store("nina", "valid");
    make();
    ASSERT_TRUE(run("update_profile", {{"name", "Kept"}}).success);
    const fs::path profile = authBase(home) / "nina" / "profile.json";
    // The profile's place taken by something that is not a file.
    fs::remove(profile);
    fs::create_directory(profile);
    const Result r = run("update_profile", {{"name", "Lost"}});
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error.rfind("Profile not saved: ", 0), 0u) << r.error;
    EXPECT_EQ(run("get_status").data.at("name"), "Kept");
}

TEST_F(AuthFeatureTest, SignInWithAValidCertificateIsAlreadyAuthenticated) {
    store("frank", "valid");
    make();
    for (const char* mode : {"0", "1"}) {
        env.set("WEK_USE_DEV_CERTS", mode);
        const Result r = run("sign_in");
        EXPECT_TRUE(r.success);
        EXPECT_EQ(r.data, (StringMap{{"message", "Already authenticated"}, {"status", "authenticated"},
                                     {"action", "none"}}));
    }
    EXPECT_EQ(feature->signIn().transactionId, "auth-direct-signin");
    EXPECT_EQ(feature->signOut().transactionId, "auth-direct-signout");
}

TEST_F(AuthFeatureTest, UnknownOperationAndProfileUpdates) {
    make();
    Result r = run("rename");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "Unknown operation: rename");
    EXPECT_EQ(run("update_profile").error, "Missing 'name' parameter");

    store("gina", "valid");
    make();
    r = run("update_profile", {{"name", ""}});  // an empty name counts as present
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.data, (StringMap{{"name", ""}, {"email", ""}}));
    r = run("update_profile", {{"name", "Gina G"}});
    EXPECT_EQ(r.data.at("name"), "Gina G");
    const fs::path profile = authBase(home) / "gina" / "profile.json";
    EXPECT_EQ(readText(profile), "{\n  \"email\": \"\",\n  \"name\": \"Gina G\",\n  \"userId\": \"gina\"\n}");
    EXPECT_EQ(modeOf(profile), 0600u);
    EXPECT_EQ(run("get_status").data.at("name"), "Gina G");
}

TEST_F(AuthFeatureTest, Subscriptions) {
    make();
    std::vector<std::string> order;
    auto first = record();
    EXPECT_EQ(first->size(), 1u);  // told before subscribe returns
    EXPECT_EQ((*first)[0], (StringMap{{"status", "unauthenticated"}, {"message", "Device requires authentication."}}));

    const Subscription throwing = feature->subscribeToOperation(
        "get_status", [](const DeviceStateData&) { throw std::runtime_error("boom"); }, {}, "");
    const Subscription odd = feature->subscribeToOperation(
        "get_status", [](const DeviceStateData&) { throw 42; }, {}, "");
    auto last = record();
    EXPECT_EQ(throwing.id, 2u);
    EXPECT_EQ(odd.id, 3u);
    EXPECT_TRUE(throwing.valid);

    LogCapture logs;
    feature->notifySubscribers(AuthFeature::AuthStatus::Invalid, "Token exchange failed: status=500 body=");
    ASSERT_EQ(first->size(), 2u);
    ASSERT_EQ(last->size(), 2u);
    EXPECT_EQ((*last)[1], (StringMap{{"status", "invalid"},
                                     {"message", "Authentication credentials are invalid. Please login again."},
                                     {"required_action", "login"},
                                     {"action", "login"},
                                     {"error", "Token exchange failed: status=500 body="}}));
    EXPECT_TRUE(logs.has("INFO", "Notifying 4 auth subscribers: status=invalid"));
    EXPECT_TRUE(logs.has("ERROR", "Error notifying subscriber 2: boom"));
    EXPECT_TRUE(logs.has("ERROR", "Unknown error notifying subscriber 3"));

    feature->unsubscribe(throwing);
    feature->unsubscribe(Subscription{99, true});  // unknown ids are ignored
    logs.clear();
    feature->notifySubscribers(AuthFeature::AuthStatus::Authenticated, "");
    EXPECT_TRUE(logs.has("INFO", "Notifying 3 auth subscribers: status=authenticated"));
    EXPECT_EQ((*last)[2].at("action"), "none");
    EXPECT_EQ((*last)[2].count("required_action"), 0u);

    try {
        feature->subscribeToOperation("sign_in", [](const DeviceStateData&) {}, {}, "");
        FAIL() << "subscribing to sign_in must throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Only 'get_status' operation supported for auth subscription");
    }
    env.unset("WEK_USE_DEV_CERTS");
    auto dev = record();
    EXPECT_EQ((*dev)[0], (StringMap{{"status", "authenticated"}, {"message", "Using development certificates"}}));
}

TEST_F(AuthFeatureTest, ExportedKeyIsOwnerOnlyAndNeverWrittenThroughALink) {
    make();
    const fs::path dest = home / "certificate-key.pem";
    EXPECT_FALSE(feature->exportPrivateKey(dest.string()));  // no stored key
    EXPECT_FALSE(fs::exists(dest));

    store("", "valid");
    writeText(dest, "old");
    fs::permissions(dest, fs::perms(0644));
    const mode_t old = ::umask(0);  // even a permissive umask must not widen the file
    const bool exported = feature->exportPrivateKey(dest.string()) && feature->exportPrivateKey((home / "new").string());
    ::umask(old);
    ASSERT_TRUE(exported);
    EXPECT_EQ(modeOf(home / "new"), 0600u);
    EXPECT_EQ(readText(dest), readText(deviceCerts() / "key.pem"));
    EXPECT_EQ(modeOf(dest), 0600u);

    const fs::path link = home / "link-key.pem";
    const fs::path victim = home / "victim";
    writeText(victim, "untouched");
    fs::create_symlink(victim, link);
    EXPECT_FALSE(feature->exportPrivateKey(link.string()));
    EXPECT_EQ(readText(victim), "untouched");
}

TEST_F(AuthFeatureTest, RootCertificateLookup) {
    make();
    EXPECT_EQ(feature->getCaCertificatePath(), "");
    env.set("WEK_CA_CERT_PATH", (home / "missing.crt").string());
    writeText(home / ".wek" / "certs" / "root-ca.crt", "ca");
    EXPECT_EQ(feature->getCaCertificatePath(), (home / ".wek" / "certs" / "root-ca.crt").string());
    writeText(home / ".wek-interface" / "certs" / "root-ca.crt", "ca");
    EXPECT_EQ(feature->getCaCertificatePath(), (home / ".wek-interface" / "certs" / "root-ca.crt").string());
    writeText(home / "mine.crt", "ca");
    env.set("WEK_CA_CERT_PATH", (home / "mine.crt").string());
    EXPECT_EQ(feature->getCaCertificatePath(), (home / "mine.crt").string());
}

TEST_F(AuthFeatureTest, WithoutHomeEverythingIsBelowTheWorkingDirectory) {
    const fs::path old = fs::current_path();
    fs::current_path(home);
    env.unset("HOME");
    make();
    EXPECT_EQ(feature->getCertificatePath(), "./auth_data/certificate.crt");
    EXPECT_TRUE(fs::is_directory(home / "auth_data"));
    fs::current_path(old);
}

TEST_F(AuthFeatureTest, DebugLogLinesAreTimeStamped) {
    make();
    feature->debugLog("hello");
    feature->debugLog("again");
    const std::string log = readText(authBase(home) / "auth-debug.log");
    ASSERT_EQ(log.size(), 2 * 28u);
    // "[YYYY-MM-DD HH:MM:SS] hello\n"
    const std::string shape = "[dddd-dd-dd dd:dd:dd] ";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd') {
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(log[i]))) << i;
        } else {
            EXPECT_EQ(log[i], shape[i]) << i;
        }
    }
    EXPECT_EQ(log.substr(22, 6), "hello\n");
    EXPECT_EQ(log.substr(28 + 22), "again\n");
}

TEST(AuthPaths, UserIdsThatNameOneDirectory) {
    for (const std::string ok : {"user-1", "a.b", "...", "Ünïcode"}) EXPECT_TRUE(wek::auth::isPlainDirectoryName(ok)) << ok;
    for (const std::string& bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                  std::string("/"), std::string("a\\b"), std::string("a\0b", 3)}) {
        EXPECT_FALSE(wek::auth::isPlainDirectoryName(bad)) << bad;
    }
}

TEST(AuthPaths, UserIdsThatNameAFolderOfTheStoreAreNoUserFolders) {
    for (const std::string ok : {"user-1", "Secured", "certificate", "profile.json.1"}) {
        EXPECT_TRUE(wek::auth::isUserFolderName(ok)) << ok;
    }
    for (const std::string bad : {"Secure", "secure", "SECURE", "certificate.crt", "Certificate-Key.pem", "profile.json",
                                  "auth-debug.log", "auth-debug.1.log", "..", "a/b"}) {
        EXPECT_FALSE(wek::auth::isUserFolderName(bad)) << bad;
    }
}

// The stub exports the key for each secure connection while a sign-out may run: once the
// sign-out has answered, no exported key is on disk, whichever came first.
TEST_F(AuthFeatureTest, NoExportedKeyOutlivesASignOut) {
    for (int round = 0; round < 30; ++round) {
        store("user-1", "valid");
        make();
        const std::string exported = authBase(home) / "user-1" / "certificate-key.pem";
        std::atomic<bool> signedOut{false};
        std::thread exporter([&] {
            while (!signedOut) feature->exportPrivateKey(exported);
        });
        // Let the exports run before the sign-out comes.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!fs::exists(exported) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        const Result out = run("sign_out");
        const bool leftAtAnswer = fs::exists(exported);
        signedOut = true;
        exporter.join();
        ASSERT_TRUE(out.success) << out.error;
        EXPECT_FALSE(leftAtAnswer) << "round " << round;
        EXPECT_FALSE(fs::exists(exported)) << "round " << round;
    }
}
