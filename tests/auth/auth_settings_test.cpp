#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <sys/stat.h>

#include "core/device/features/auth_settings.hpp"
#include "tests/auth/auth_test_support.hpp"
#include "tests/support/log_capture.hpp"

namespace fs = std::filesystem;
using wek::device::stubs::kadrel::features::AuthSettings;
using namespace wek::test;

TEST(AuthSettings, ComeFromTheFileAndTheEnvironment) {
    const fs::path home = freshDirectory("settings");
    EnvGuard env;
    env.set("HOME", home.string());
    for (const char* name : {"XDG_CONFIG_HOME", "WEK_AUTH_CONFIG_FILE", "WEK_AUTH_CLIENT_ID", "WEK_AUTH_CLIENT_SECRET",
                             "WEK_AUTH_PUBLIC_CLIENT_ID", "WEK_AUTH_USER_POOL_ID", "WEK_AUTH_REGION",
                             "WEK_AUTH_REDIRECT_URI", "WEK_AUTH_API_ENDPOINT", "WEK_AUTH_DOMAIN"}) {
        env.unset(name);
    }
    const AuthSettings::Config none = AuthSettings::load();
    EXPECT_EQ(none.clientSecret, "");
    EXPECT_EQ(none.publicClientId, "");
    EXPECT_EQ(none.authDomain, "");
    EXPECT_EQ(none.redirectUri, "http://localhost:3000");

    writeText(home / ".config" / "wek" / "auth.json",
              R"({"publicClientId": "pub", "clientSecret": "from-file", "authDomain": "https://auth.example", "region": 5})");
    env.set("WEK_AUTH_CLIENT_SECRET", "from-env");
    const AuthSettings::Config s = AuthSettings::load();
    EXPECT_EQ(s.publicClientId, "pub");
    EXPECT_EQ(s.clientSecret, "from-env");
    EXPECT_EQ(s.authDomain, "https://auth.example");
    EXPECT_EQ(s.region, "");  // not a string: ignored

    writeText(home / "other.json", "{broken");
    env.set("WEK_AUTH_CONFIG_FILE", (home / "other.json").string());
    EXPECT_EQ(AuthSettings::load().publicClientId, "");
    fs::remove_all(home);
}

TEST(AuthSettings, AFileThatIsNoSettingsFileIsNeitherWaitedOnNorReadWhole) {
    const fs::path home = freshDirectory("settings-planted");
    EnvGuard env;
    env.unset("WEK_AUTH_PUBLIC_CLIENT_ID");
    const fs::path file = home / "auth.json";
    env.set("WEK_AUTH_CONFIG_FILE", file.string());
    const std::string good = R"({"publicClientId": "pub"})";
    struct Case {
        const char* what;
        std::function<void()> plant;
        const char* publicClientId;
    } cases[] = {
        {"a link to the file", [&] { writeText(home / "real.json", good); fs::create_symlink(home / "real.json", file); }, "pub"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, ""},
        {"a sparse 2 GiB file", [&] { writeText(file, good); fs::resize_file(file, 2ull << 30); }, ""},
        {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }, ""},
    };
    for (const Case& c : cases) {
        fs::remove(file);
        c.plant();
        EXPECT_EQ(AuthSettings::load().publicClientId, c.publicClientId) << c.what;
    }
    fs::remove_all(home);
}

TEST(AuthSettings, ASettingsFileHoldingTheSecretThatOthersCanReadIsWarnedOfByName) {
    const fs::path home = freshDirectory("settings-readable");
    EnvGuard env;
    env.unset("WEK_AUTH_CLIENT_SECRET");
    const fs::path file = home / "auth.json";
    env.set("WEK_AUTH_CONFIG_FILE", file.string());
    struct Case {
        const char* text;
        fs::perms mode;
        bool warned;
    } cases[] = {
        {R"({"clientSecret": "s"})", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read, true},
        {R"({"clientSecret": "s"})", fs::perms::owner_read | fs::perms::group_read, true},
        {R"({"clientSecret": "s"})", fs::perms::owner_read | fs::perms::owner_write, false},
        {R"({"clientSecret": ""})", fs::perms::owner_read | fs::perms::others_read, false},
        {R"({"publicClientId": "p"})", fs::perms::owner_read | fs::perms::others_read, false},
    };
    for (const Case& c : cases) {
        writeText(file, c.text);
        fs::permissions(file, c.mode);
        LogCapture logs;
        EXPECT_EQ(AuthSettings::load().clientSecret, c.text == std::string(R"({"clientSecret": "s"})") ? "s" : "");
        EXPECT_EQ(logs.has("WARN", "Sign-in settings file " + file.string() +
                                       " holds the client secret and is readable by other users"),
                  c.warned)
            << c.text << " " << static_cast<int>(c.mode);
    }
    fs::remove_all(home);
}
