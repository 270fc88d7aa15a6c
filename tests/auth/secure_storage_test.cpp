#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/auth/auth_paths.hpp"
#include "core/auth/device_key.hpp"
#include "core/auth/folder_lock.hpp"
#include "core/auth/owner_only_files.hpp"
#include "core/auth/secure_storage.hpp"
#include "tests/auth/auth_test_support.hpp"
#include "tests/support/log_capture.hpp"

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

    // A secure directory that is a link is refused, and nothing goes anywhere else instead:
    // neither written nor read outside the owner-only store (the working directory is home).
    fs::remove_all(secure());
    const fs::path elsewhere = home / "elsewhere";
    fs::create_directories(elsewhere);
    writeText(elsewhere / "s.a.bin", "planted");
    writeText(home / "s_a.bin", "planted");
    fs::create_symlink(elsewhere, secure());
    LogCapture logs;
    EXPECT_FALSE(SecureStorage::save("s", "a:b", "key"));
    EXPECT_TRUE(logs.has("ERROR", "SecureStorage::save failed: sign-in folder refused: " + secure().string() +
                                      " is a symbolic link"));
    EXPECT_FALSE(SecureStorage::load("s", "a").has_value());
    EXPECT_TRUE(logs.has("ERROR", "SecureStorage::load failed: "));
    EXPECT_FALSE(SecureStorage::remove("s", "a"));
    EXPECT_EQ(readText(elsewhere / "s.a.bin"), "planted");
    for (const auto& entry : fs::directory_iterator(home)) {
        EXPECT_EQ(entry.path().filename().string().find("s_a_b"), std::string::npos) << entry.path();
    }
}

TEST_F(SecureStorageTest, EveryFolderBelowHomeMustBeOursAndNoLink) {
    const fs::path auth = authBase(home);
    const fs::path levels[] = {home / "Library", home / "Library" / "Application Support",
                               home / "Library" / "Application Support" / "WEK", auth, auth / "Secure", auth / "u-1"};
    for (const fs::path& level : levels) {
        for (const bool link : {true, false}) {
            const std::string what = level.string() + (link ? " as a link" : " owned by another user");
            for (const auto& entry : fs::directory_iterator(home)) fs::remove_all(entry.path());
            fs::create_directories(level.parent_path());
            // What the refused folder leads to: nothing may appear in it.
            const fs::path watched = link ? home / "elsewhere" : level;
            fs::create_directory(watched);
            fs::permissions(watched, fs::perms(0777));
            if (link) {
                fs::create_directory_symlink(watched, level);
            } else if (::chown(level.c_str(), 65534, 65534) != 0) {
                continue;  // only a privileged test can hand a folder to another user
            }
            LogCapture logs;
            wek::auth::prepareAuthBaseDirectory();
            std::string refused;
            try {
                wek::auth::prepareAuthFolder("u-1");
            } catch (const std::exception& e) {
                refused = e.what();
            }
            const bool stored = SecureStorage::save("com.wek.studio", "auth.private_key.u-1", "KEY");
            // Only a refused user folder leaves the secure store usable.
            EXPECT_EQ(stored, level == auth / "u-1") << what;
            for (const auto& line : logs.lines()) refused += line.text;
            EXPECT_NE(refused.find("sign-in folder refused: " + level.string()), std::string::npos) << what << refused;
            EXPECT_TRUE(fs::is_empty(watched)) << what;
            EXPECT_EQ(modeOf(watched), 0777u) << what;  // a folder that is not ours is left as it is
            for (const auto& entry : fs::recursive_directory_iterator(home)) {
                if (entry.is_regular_file()) {
                    EXPECT_EQ(readText(entry.path()), "KEY") << what << entry.path();
                    EXPECT_TRUE(stored) << what << entry.path();
                }
            }
        }
    }
}

TEST_F(SecureStorageTest, OwnFoldersAreTightenedAndALinkedHomeIsResolved) {
    const fs::path real = home / "real-home";
    fs::create_directories(real / "Library" / "Application Support" / "WEK");
    fs::permissions(real / "Library" / "Application Support", fs::perms(0777));
    fs::permissions(real / "Library" / "Application Support" / "WEK", fs::perms(0775));
    fs::create_directory_symlink(real, home / "linked-home");
    env.set("HOME", (home / "linked-home").string());
    EXPECT_EQ(wek::auth::prepareAuthFolder("u-1"), authBase(real) / "u-1");
    ASSERT_TRUE(SecureStorage::save("s", "a", "key"));
    EXPECT_EQ(readText(authBase(real) / "Secure" / "s.a.bin"), "key");
    EXPECT_EQ(modeOf(real / "Library" / "Application Support"), 0755u);
    EXPECT_EQ(modeOf(real / "Library" / "Application Support" / "WEK"), 0755u);
    for (const fs::path& store : {authBase(real), authBase(real) / "u-1", authBase(real) / "Secure"}) {
        EXPECT_EQ(modeOf(store), 0700u) << store;
    }
}

TEST_F(SecureStorageTest, WithoutHomeTheStoreIsInTheWorkingDirectory) {
    env.unset("HOME");
    ASSERT_TRUE(SecureStorage::save("com.wek.studio", "auth.private_key", "k"));
    EXPECT_EQ(readText(home / ".wek_auth_secure" / "com.wek.studio.auth.private_key.bin"), "k");
    EXPECT_EQ(modeOf(home / ".wek_auth_secure"), 0700u);

    // The working directory's stores are checked the same way.
    fs::remove_all(home / ".wek_auth_secure");
    fs::create_directory(home / "elsewhere");
    fs::create_directory_symlink(home / "elsewhere", home / ".wek_auth_secure");
    fs::create_directory_symlink(home / "elsewhere", home / "auth_data");
    EXPECT_FALSE(SecureStorage::save("com.wek.studio", "auth.private_key", "k"));
    EXPECT_THROW(wek::auth::prepareAuthFolder("u-1"), std::runtime_error);
    EXPECT_TRUE(fs::is_empty(home / "elsewhere"));
}

// A write killed before its rename leaves a temporary file: the store removes those of writers
// that have ended when it opens, and keeps those of a writer still running.
TEST_F(SecureStorageTest, StaleTemporaryFilesGoWhenTheStoreOpens) {
    const pid_t ended = ::fork();
    ASSERT_GE(ended, 0);
    if (ended == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    const fs::path folder = authBase(home) / "olga";
    fs::create_directories(folder);
    // The parent of this test is running all along.
    const std::string live = ".profile.json." + std::to_string(::getppid()) + "-0123456789ab.tmp";
    const std::vector<std::string> stale = {".certificate.crt.0a1b2c3d4e5f.tmp",
                                            ".profile.json." + std::to_string(ended) + "-abcdefabcdef.tmp"};
    const std::vector<std::string> kept = {live, "certificate.crt", ".certificate.crt.tmp", "notes.0a1b2c3d4e5f.tmp"};
    for (const auto& name : stale) writeText(folder / name, "x");
    for (const auto& name : kept) writeText(folder / name, "x");
    wek::auth::prepareAuthFolder("olga");
    for (const auto& name : stale) EXPECT_FALSE(fs::exists(folder / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(folder / name)) << name;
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

// Whatever sits at a store path, a read neither blocks nor takes more than the file can hold.
// readUserFile, for files the user keeps (a CA file), follows links and takes a second name,
// and is otherwise as strict; both say why a file was not read.
TEST_F(SecureStorageTest, StoreReadsRefuseWhatNoStoreFileIs) {
    const fs::path dir = home / "reads";
    fs::create_directories(dir);
    const fs::path outside = home / "outside.txt";
    writeText(outside, "elsewhere");
    constexpr std::size_t kMax = 16;
    using Status = wek::auth::StoreFile::Status;
    const std::string fifo = "is a FIFO, not a regular file", large = "is larger than 16 bytes";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
        Status status;
        std::string reason;
        Status userStatus;  // readUserFile's
        std::string userReason;
    } cases[] = {
        {"absent", [](const fs::path&) {}, Status::Missing, "does not exist", Status::Missing, "does not exist"},
        {"empty", [](const fs::path& p) { writeText(p, ""); }, Status::Read, "", Status::Read, ""},
        {"at the bound", [](const fs::path& p) { writeText(p, std::string(kMax, 'a')); }, Status::Read, "",
         Status::Read, ""},
        {"one past", [](const fs::path& p) { writeText(p, std::string(kMax + 1, 'a')); }, Status::Refused, large,
         Status::Refused, large},
        {"sparse 2 GiB", [](const fs::path& p) { writeText(p, ""); fs::resize_file(p, 2ull << 30); }, Status::Refused,
         large, Status::Refused, large},
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, Status::Refused, fifo,
         Status::Refused, fifo},
        {"directory", [](const fs::path& p) { fs::create_directory(p); }, Status::Refused,
         "is a directory, not a regular file", Status::Refused, "is a directory, not a regular file"},
        {"symbolic link", [&](const fs::path& p) { fs::create_symlink(outside, p); }, Status::Refused,
         "is a symbolic link", Status::Read, ""},
        {"dangling link", [&](const fs::path& p) { fs::create_symlink(home / "none", p); }, Status::Refused,
         "is a symbolic link", Status::Missing, "does not exist"},
        {"link to a fifo", [&](const fs::path& p) { fs::create_symlink(dir / "fifo", p); }, Status::Refused,
         "is a symbolic link", Status::Refused, fifo},
        {"hard link", [&](const fs::path& p) { fs::create_hard_link(outside, p); }, Status::Refused, "has 2 links",
         Status::Read, ""},
        {"device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, Status::Refused,
         "is a symbolic link", Status::Refused, "is a character device, not a regular file"},
    };
    for (const Case& c : cases) {
        const fs::path p = dir / c.name;
        c.plant(p);
        const wek::auth::StoreFile got = wek::auth::readStoreFile(p, kMax);
        EXPECT_EQ(got.status, c.status) << c.name;
        EXPECT_EQ(got.reason, c.reason) << c.name;
        if (got.status != Status::Read) {
            EXPECT_TRUE(got.text.empty()) << c.name;
        }
        const wek::auth::StoreFile user = wek::auth::readUserFile(p, kMax);
        EXPECT_EQ(user.status, c.userStatus) << c.name;
        EXPECT_EQ(user.reason, c.userReason) << c.name;
    }
    EXPECT_EQ(readText(outside), "elsewhere");
}

// Not only the file's own name: a link at any folder on the way redirects nothing.
TEST_F(SecureStorageTest, NothingIsReadOrWrittenThroughAFolderOnTheWayThatIsALink) {
    const fs::path real = home / "elsewhere" / "inner";
    fs::create_directories(real);
    writeText(real / "f", "outside");
    ::chmod((real / "f").c_str(), 0600);
    fs::create_directory_symlink(home / "elsewhere", home / "linked");
    const fs::path through = home / "linked" / "inner" / "f";
    EXPECT_EQ(wek::auth::readStoreFile(real / "f", 64).status, wek::auth::StoreFile::Status::Read);  // the file itself is fine
    {
        LogCapture logs;
        EXPECT_EQ(wek::auth::readStoreFile(through, 64).status, wek::auth::StoreFile::Status::Refused);
        EXPECT_TRUE(logs.has("WARN", "Sign-in file " + through.string() + " lies below a folder that is a link"));
    }
    EXPECT_FALSE(wek::auth::replaceOwnerOnlyFile(through, "through"));
    EXPECT_FALSE(wek::auth::appendOwnerOnlyFile(through, "line\n"));
    EXPECT_FALSE(wek::auth::appendOwnerOnlyLog(through, "line\n", 4));
    EXPECT_FALSE(wek::auth::replaceOwnerOnlyFile(home / "linked" / "inner" / "new", "through"));
    EXPECT_EQ(readText(real / "f"), "outside");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(real)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"f"});  // no new file, no temporary file, no backup
    // The same writes to the real folder go ahead.
    EXPECT_TRUE(wek::auth::replaceOwnerOnlyFile(real / "f", "direct"));
    EXPECT_TRUE(wek::auth::appendOwnerOnlyLog(real / "f", "line\n", 4));
    EXPECT_EQ(readText(real / "f"), "line\n");
    EXPECT_EQ(readText(real / "f.1"), "direct");
}

TEST_F(SecureStorageTest, AKeyLargerThanAnEntryCanBeIsNoEntry) {
    ASSERT_TRUE(SecureStorage::save("s", "a", std::string(SecureStorage::kMaxEntryBytes, 'k')));
    EXPECT_EQ(SecureStorage::load("s", "a")->size(), SecureStorage::kMaxEntryBytes);
    fs::resize_file(secure() / "s.a.bin", 2ull << 30);
    EXPECT_FALSE(SecureStorage::load("s", "a").has_value());
}

// Appending never writes through, nor empties, a second name of another file.
TEST_F(SecureStorageTest, NoAppendOrRotationThroughAHardLink) {
    const fs::path dir = home / "logs";
    fs::create_directories(dir);
    const fs::path outside = home / "outside.log";
    writeText(outside, std::string(100, 'o'));
    fs::create_hard_link(outside, dir / "auth-debug.log");
    fs::create_directory(dir / "auth-debug.1.log");  // the rotation's rename fails: the log is emptied instead
    EXPECT_FALSE(wek::auth::appendOwnerOnlyFile(dir / "auth-debug.log", "line\n"));
    EXPECT_FALSE(wek::auth::appendOwnerOnlyLog(dir / "auth-debug.log", "line\n", 50));
    EXPECT_EQ(readText(outside), std::string(100, 'o'));
}

// The lock is between processes: a child holds it, the parent cannot take it until it lets go.
TEST_F(SecureStorageTest, AFolderLockExcludesAnotherProcess) {
    const fs::path dir = home / "locked";
    fs::create_directories(dir);
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const wek::auth::FolderLock lock(dir, std::chrono::milliseconds(0));
        const char held = lock.held() ? 'y' : 'n';
        if (::write(ready[1], &held, 1) != 1) ::_exit(1);
        char c;
        if (::read(release[0], &c, 1) != 1) ::_exit(1);
        ::_exit(0);
    }
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    EXPECT_EQ(held, 'y');
    EXPECT_FALSE(wek::auth::FolderLock(dir, std::chrono::milliseconds(0)).held());
    ASSERT_EQ(::write(release[1], "x", 1), 1);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_TRUE(wek::auth::FolderLock(dir, std::chrono::milliseconds(0)).held());
    // A link in place of the folder is not locked through.
    fs::create_directory_symlink(dir, home / "link");
    EXPECT_FALSE(wek::auth::FolderLock(home / "link", std::chrono::milliseconds(0)).held());
    for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

// Two servers on one home folder that both need the key at once end with one key: the second
// waits for the first and finds its key instead of replacing it.
TEST_F(SecureStorageTest, ProcessesMakingTheKeyAtOnceShareOneKey) {
    constexpr int kProcesses = 4;
    int start[2], results[2];
    ASSERT_EQ(::pipe(start), 0);
    ASSERT_EQ(::pipe(results), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            char c;
            if (::read(start[0], &c, 1) != 1) ::_exit(1);
            const auto made = wek::auth::ensureStoredKey("com.wek.studio", "auth.private_key.u-1");
            // What this process found or made, as its public key's digest would differ per key.
            const auto key = SecureStorage::load("com.wek.studio", "auth.private_key.u-1");
            const auto pub = key ? wek::auth::publicKeyOf(*key) : std::nullopt;
            std::string line = std::string(made == wek::auth::StoredKey::Created ? "C" : "E") +
                               std::to_string(pub ? std::hash<std::string>{}(*pub) : 0) + "\n";
            line.resize(32, ' ');
            if (::write(results[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(1);
            ::_exit(0);
        }
        children.push_back(child);
    }
    ::close(start[0]);
    ASSERT_EQ(::write(start[1], std::string(kProcesses, 'g').data(), kProcesses), kProcesses);  // all at once
    std::vector<std::string> lines;
    for (int i = 0; i < kProcesses; ++i) {
        char buf[32];
        ASSERT_EQ(::read(results[0], buf, sizeof buf), static_cast<ssize_t>(sizeof buf));
        lines.emplace_back(buf, sizeof buf);
    }
    for (pid_t child : children) ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const auto key = SecureStorage::load("com.wek.studio", "auth.private_key.u-1");
    ASSERT_TRUE(key.has_value());
    const std::string final = std::to_string(std::hash<std::string>{}(*wek::auth::publicKeyOf(*key)));
    int created = 0;
    for (const std::string& line : lines) {
        created += line[0] == 'C';
        EXPECT_EQ(line.substr(1, final.size()), final) << line;
    }
    EXPECT_EQ(created, 1);
    for (int fd : {start[1], results[0], results[1]}) ::close(fd);
}

// Servers sharing a home folder rotate one debug log: a backup is only ever a log that was
// full, never a log another writer had just begun (which would lose the backup before it).
TEST_F(SecureStorageTest, ProcessesRotatingOneLogKeepEveryBackupWhole) {
    const fs::path dir = home / "shared-log";
    fs::create_directories(dir);
    const fs::path log = dir / "auth-debug.log";
    const fs::path backup = dir / "auth-debug.1.log";
    constexpr std::size_t kMax = 2000;
    const std::string line = std::string(99, 'l') + "\n";
    constexpr int kProcesses = 4, kLines = 3000;
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int shortBackups = 0;
            for (int n = 0; n < kLines; ++n) {
                wek::auth::appendOwnerOnlyLog(log, line, kMax);
                struct stat st {};
                if (::stat(backup.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) + line.size() <= kMax - line.size()) {
                    ++shortBackups;
                }
            }
            ::_exit(shortBackups == 0 ? 0 : 1);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer saw a backup that was no full log";
    }
}

// The debug log never rotates without the folder lock, nor waits for it: while another server
// holds the folder (stopped, say), lines are appended up to twice the bound, then dropped with a
// warning, once; the first line after the lock is free rotates, and the drop is told with its count.
TEST_F(SecureStorageTest, WithoutTheFolderLockTheDebugLogGrowsToItsCapThenDropsAndRotatesLater) {
    const fs::path dir = home / "held";
    fs::create_directories(dir);
    const fs::path log = dir / "auth-debug.log";
    const fs::path backup = dir / "auth-debug.1.log";
    const std::string line = std::string(99, 'h') + "\n";
    LogCapture logs;
    const int holder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(wek::auth::appendOwnerOnlyLog(log, line, 1000)) << i;
    EXPECT_EQ(fs::file_size(log), 2000u);  // appended past the bound, not rotated
    EXPECT_FALSE(fs::exists(backup));
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(wek::auth::appendOwnerOnlyLog(log, line, 1000)) << i;
    EXPECT_EQ(fs::file_size(log), 2000u);
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_EQ(logs.count("WARN", "Sign-in debug log " + log.string() + " is full"), 1u);
    ::close(holder);
    EXPECT_TRUE(wek::auth::appendOwnerOnlyLog(log, "after\n", 1000));
    EXPECT_EQ(fs::file_size(backup), 2000u);
    EXPECT_EQ(readText(log), "after\n");
    EXPECT_TRUE(logs.has("INFO", "Sign-in debug log " + log.string() + " written again; 5 lines were dropped"));
}
