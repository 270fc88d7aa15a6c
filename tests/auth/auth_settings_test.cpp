#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/device/features/auth_settings.hpp"
#include "tests/auth/auth_test_support.hpp"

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
