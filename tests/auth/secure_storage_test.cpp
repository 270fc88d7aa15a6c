#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/auth/owner_only_files.hpp"
#include "core/auth/secure_storage.hpp"
#include "tests/auth/auth_test_support.hpp"
#include "tests/command_transport/log_capture.hpp"

namespace fs = std::filesystem;
using wek::auth::SecureStorage;
using namespace wek::test;
using namespace std::string_literals;

namespace {

class SecureStorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        home = freshDirectory(::testing::UnitTest::GetInstance()->current_test_info()->name());
        env.set("HOME", home.string());
        oldCwd = fs::current_path();
        fs::current_path(home);
    }
    void TearDown() override {
        fs::current_path(oldCwd);
        fs::remove_all(home);
    }
    fs::path secure() const { return authBase(home) / "Secure"; }

    fs::path home, oldCwd;
    EnvGuard env;
};

}  // namespace

TEST_F(SecureStorageTest, EntryIsAnOwnerOnlyFileNamedByServiceAndAccount) {
    const std::string pem = "-----BEGIN PRIVATE KEY-----\nabc\0def\n-----END PRIVATE KEY-----\n"s;
    ASSERT_TRUE(SecureStorage::save("com.wek.studio", "auth.private_key.u-1", pem));
    const fs::path file = secure() / "com.wek.studio.auth.private_key.u-1.bin";
    EXPECT_EQ(readText(file), pem);
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(secure()), 0700u);
    EXPECT_EQ(SecureStorage::load("com.wek.studio", "auth.private_key.u-1"), pem);

    // Path separators and ":" never leave the secure directory.
    ASSERT_TRUE(SecureStorage::save("svc/a", "acc:b\\c", "x"));
    EXPECT_TRUE(fs::exists(secure() / "svc_a.acc_b_c.bin"));
}

TEST_F(SecureStorageTest, AbsentEmptyAndRemovedEntries) {
    EXPECT_FALSE(SecureStorage::load("s", "a").has_value());
    EXPECT_TRUE(SecureStorage::remove("s", "a"));  // never existed
    ASSERT_TRUE(SecureStorage::save("s", "a", ""));
    EXPECT_EQ(SecureStorage::load("s", "a"), std::string());  // empty counts as present
    ASSERT_TRUE(SecureStorage::save("s", "a", "second, longer"));
    ASSERT_TRUE(SecureStorage::save("s", "a", "third"));  // replaces, never appends
    EXPECT_EQ(SecureStorage::load("s", "a"), "third");
    EXPECT_TRUE(SecureStorage::remove("s", "a"));
    EXPECT_FALSE(fs::exists(secure() / "s.a.bin"));
    EXPECT_FALSE(SecureStorage::load("s", "a").has_value());
}

TEST_F(SecureStorageTest, LooseDirectoryAndEntryModesAreTightenedOrReported) {
    fs::create_directories(secure());
    fs::permissions(secure(), fs::perms(0755));
    writeText(secure() / "s.a.bin", "k");
    fs::permissions(secure() / "s.a.bin", fs::perms(0644));
    LogCapture logs;
    EXPECT_EQ(SecureStorage::load("s", "a"), "k");  // files written earlier are read whatever their mode
    EXPECT_EQ(modeOf(secure()), 0700u);
    EXPECT_TRUE(logs.has("WARN", "readable by other users"));
    ASSERT_TRUE(SecureStorage::save("s", "a", "k2"));
    EXPECT_EQ(modeOf(secure() / "s.a.bin"), 0600u);
}

TEST_F(SecureStorageTest, LinksAreNeverFollowed) {
    // An entry that is a link to another file: neither written through nor read through.
    fs::create_directories(secure());
    const fs::path victim = home / "victim.txt";
    writeText(victim, "untouched");
    fs::create_symlink(victim, secure() / "s.a.bin");
    EXPECT_FALSE(SecureStorage::save("s", "a", "key"));
    EXPECT_FALSE(SecureStorage::load("s", "a").has_value());
    EXPECT_EQ(readText(victim), "untouched");
    EXPECT_TRUE(SecureStorage::remove("s", "a"));  // removes the link, not its target
    EXPECT_EQ(readText(victim), "untouched");

    // A secure directory that is a link is refused: the entry goes to the working directory.
    fs::remove_all(secure());
    const fs::path elsewhere = home / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_symlink(elsewhere, secure());
    ASSERT_TRUE(SecureStorage::save("s", "a:b", "key"));
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_EQ(readText(home / "s_a_b.bin"), "key");
    EXPECT_EQ(modeOf(home / "s_a_b.bin"), 0600u);
}

TEST_F(SecureStorageTest, WithoutHomeTheStoreIsInTheWorkingDirectory) {
    env.unset("HOME");
    ASSERT_TRUE(SecureStorage::save("com.wek.studio", "auth.private_key", "k"));
    EXPECT_EQ(readText(home / ".wek_auth_secure" / "com.wek.studio.auth.private_key.bin"), "k");
    EXPECT_EQ(modeOf(home / ".wek_auth_secure"), 0700u);
}

TEST_F(SecureStorageTest, ReplacedFileIsOwnerOnlyAndLeavesNoTemporaryFile) {
    const fs::path target = home / "dir" / "certificate.crt";
    fs::create_directories(target.parent_path());
    writeText(target, "old");
    ASSERT_TRUE(wek::auth::replaceOwnerOnlyFile(target, "new"));
    EXPECT_EQ(readText(target), "new");
    EXPECT_EQ(modeOf(target), 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
    EXPECT_FALSE(wek::auth::replaceOwnerOnlyFile(home / "missing-dir" / "f", "x"));
}
