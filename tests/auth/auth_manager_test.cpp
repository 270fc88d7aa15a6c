#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "core/auth/auth_manager.hpp"
#include "tests/auth/auth_test_support.hpp"
#include "tests/support/log_capture.hpp"

namespace fs = std::filesystem;
using wek::auth::AuthConfig;
using wek::auth::AuthManager;
using Status = AuthManager::AuthStatus;
using namespace wek::test;

namespace {

class AuthManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        home = freshDirectory(::testing::UnitTest::GetInstance()->current_test_info()->name());
        env.set("HOME", home.string());
    }
    void TearDown() override { fs::remove_all(home); }
    // The manager keeps one certificate in the base directory and one key account.
    void store(const std::string& cert, bool withKey = true) {
        const fs::path source = deviceCerts() / (cert + ".crt");
        writeText(authBase(home) / "certificate.crt", fs::exists(source) ? readText(source) : cert);
        if (withKey) storeKey(readText(deviceCerts() / "key.pem"));
    }
    void storeKey(const std::string& text) {
        writeText(keyEntry(home, ""), text);
        fs::permissions(keyEntry(home, ""), fs::perms(0600));
    }

    fs::path home;
    EnvGuard env;
};

}  // namespace

TEST_F(AuthManagerTest, StatusOfTheStoredCertificateAndKey) {
    struct Case {
        const char* cert;  // nullptr: no certificate file
        bool withKey;
        Status status;
        const char* log;
        const char* keyText = nullptr;  // stored in place of the device key
    } cases[] = {
        {"valid", false, Status::Unauthenticated, "Private Key missing in Secure Storage"},
        // What a failed or cut write leaves is no key.
        {"valid", false, Status::Unauthenticated, "Private Key missing in Secure Storage", ""},
        {"valid", false, Status::Unauthenticated, "Private Key missing in Secure Storage", "-----BEGIN PRIVATE KEY-----\nMII"},
        {nullptr, true, Status::Unauthenticated, "Certificate file missing at "},
        {"valid", true, Status::Authenticated, "Certificate validation successful."},
        {"expired", true, Status::Expired, "Certificate has expired."},
        {"future", true, Status::Invalid, "Certificate not yet valid (clock issue?)."},
        {"garbage", true, Status::Invalid, "Failed to parse certificate"},
        {"other", true, Status::Invalid, "Certificate does not match the device key"},  // another key's
    };
    for (const Case& c : cases) {
        fs::remove_all(authBase(home));
        if (c.cert) {
            store(c.cert, c.withKey);
        } else {
            storeKey(readText(deviceCerts() / "key.pem"));
        }
        if (c.keyText) storeKey(c.keyText);
        LogCapture logs;
        AuthManager manager;
        manager.setConfig({});
        EXPECT_EQ(manager.checkAuthStatus(), c.status) << (c.cert ? c.cert : "none");
        bool seen = false;
        for (const auto& line : logs.lines()) seen = seen || line.text.find(c.log) != std::string::npos;
        EXPECT_TRUE(seen) << c.log;
    }
}

TEST_F(AuthManagerTest, StatusIsCachedUntilLogout) {
    store("valid");
    AuthManager manager;
    manager.setConfig({});
    std::vector<Status> told;
    manager.setAuthStateCallback([&](Status s) { told.push_back(s); });
    LogCapture logs;
    EXPECT_EQ(manager.checkAuthStatus(), Status::Authenticated);
    EXPECT_TRUE(logs.has("INFO", "Auth Status: Authenticated"));
    fs::remove(authBase(home) / "certificate.crt");
    EXPECT_EQ(manager.checkAuthStatus(), Status::Authenticated);  // cached

    logs.clear();
    manager.logout();
    EXPECT_FALSE(fs::exists(keyEntry(home, "")));
    EXPECT_FALSE(logs.has("INFO", "Removed certificate file"));  // there was none
    EXPECT_TRUE(logs.has("INFO", "Logged out successfully."));
    EXPECT_EQ(told, std::vector<Status>{Status::Unauthenticated});
    store("valid");  // not looked at again
    EXPECT_EQ(manager.checkAuthStatus(), Status::Unauthenticated);

    logs.clear();
    manager.logout();
    EXPECT_TRUE(logs.has("INFO", "Removed certificate file: " + (authBase(home) / "certificate.crt").string()));
    EXPECT_EQ(told.size(), 2u);
}

TEST_F(AuthManagerTest, ARefusedStoreUsesNoFolderAtAll) {
    writeText(home / "not-a-dir", "x");
    env.set("HOME", (home / "not-a-dir").string());
    LogCapture logs;
    AuthManager manager;
    manager.setConfig({});
    // No fallback to the working directory: no certificate path, no sign-in.
    EXPECT_EQ(manager.certificatePath(), "");
    EXPECT_TRUE(logs.has("ERROR", "Failed to create auth storage directory: "));
    EXPECT_EQ(manager.checkAuthStatus(), Status::Unauthenticated);
    try {
        manager.startLoginFlow();
        ADD_FAILURE() << "a sign-in started without a store";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("sign-in folder refused: "), std::string::npos) << e.what();
    }
}

TEST_F(AuthManagerTest, ACertificateIsExpiredOnlyOnceItsEndIsEarlierThanNow) {
    // A certificate that ends in the second it is checked is still valid. Made and checked
    // again when the clock moves on to the next second in between.
    const char* src = std::getenv("WEK_SOURCE_DIR");
    for (int attempt = 0; attempt < 20; ++attempt) {
        const std::time_t before = std::time(nullptr);
        char end[32];
        std::strftime(end, sizeof end, "%Y%m%d%H%M%SZ", std::gmtime(&before));
        const std::string cmd = "bash '" + std::string(src ? src : ".") + "/tests/auth/make_device_certs.sh' --sign '" +
                                deviceCerts().string() + "' ending 20200101000000Z " + end;
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        store("ending");
        AuthManager manager;
        manager.setConfig({});
        const Status status = manager.checkAuthStatus();
        if (std::time(nullptr) != before) continue;
        EXPECT_EQ(status, Status::Authenticated);
        return;
    }
    FAIL() << "the clock never stayed within one second";
}

// A store that cannot be changed: the logout says what it could not remove, and the status
// stays what the files still make it.
TEST_F(AuthManagerTest, ALogoutThatCannotRemoveTheKeySaysSo) {
    store("valid");
    AuthManager manager;
    manager.setConfig({});
    std::vector<Status> told;
    manager.setAuthStateCallback([&](Status s) { told.push_back(s); });
    ASSERT_EQ(manager.checkAuthStatus(), Status::Authenticated);
    const std::string base = authBase(home).string();
    if (::mount(base.c_str(), base.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        GTEST_SKIP() << "bind mounts need a private mount namespace with CAP_SYS_ADMIN";
    }
    ASSERT_EQ(::mount(base.c_str(), base.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
    LogCapture logs;
    manager.logout();
    EXPECT_TRUE(logs.has("ERROR", "Logout could not remove the device key and " + base +
                                      "/certificate.crt (Read-only file system)"));
    EXPECT_FALSE(logs.has("INFO", "Logged out successfully."));
    EXPECT_EQ(told, std::vector<Status>{Status::Authenticated});
    EXPECT_EQ(manager.checkAuthStatus(), Status::Authenticated);
    ASSERT_EQ(::umount(base.c_str()), 0);
    manager.logout();
    EXPECT_EQ(manager.checkAuthStatus(), Status::Unauthenticated);
    EXPECT_FALSE(fs::exists(keyEntry(home, "")));
}
