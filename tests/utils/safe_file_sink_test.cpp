// The shared log file rotates: it never grows far past its size, the backup holds the lines
// before the rotation, and a second writer follows a rotation made by the first.
#include "core/utils/logger.hpp"
#include "core/utils/safe_file_sink.hpp"

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/private_tmp.hpp"

namespace fs = std::filesystem;
namespace logger = wek::utils::logger;
using wek::utils::SafeFileSink;

namespace {

// The programs' shared log is asserted on here: in a /tmp of this process's own, no other program
// (a parallel test, a server) writes or rotates it meanwhile.
const bool kPrivateTmp = wek::test::enterPrivateTmp();

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct TempDir {
    fs::path path;
    TempDir() {
        path = fs::temp_directory_path() / ("wek-sink-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
};

struct StderrSilenced {
    int saved = ::dup(2);
    StderrSilenced() {
        std::fflush(stderr);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::close(null);
    }
    ~StderrSilenced() {
        std::fflush(stderr);
        ::dup2(saved, 2);
        ::close(saved);
    }
};

std::shared_ptr<spdlog::logger> loggerOver(const std::shared_ptr<SafeFileSink>& sink) {
    auto made = std::make_shared<spdlog::logger>("sink-test", sink);
    made->set_pattern("%v");
    return made;
}

}  // namespace

TEST(SafeFileSink, BackupNamesFollowSpdlogsRotatingSink) {
    EXPECT_EQ(SafeFileSink::backupPath("/tmp/wek-bridge.log"), "/tmp/wek-bridge.1.log");
    EXPECT_EQ(SafeFileSink::backupPath("/tmp/plain"), "/tmp/plain.1");
    EXPECT_EQ(SafeFileSink::backupPath("/tmp/.hidden"), "/tmp/.hidden.1");
    EXPECT_EQ(SafeFileSink::backupPath("/a.b/c"), "/a.b/c.1");
}

TEST(SafeFileSink, RotatesBeforeALineWouldPassTheSize) {
    TempDir dir;
    const fs::path file = dir.path / "x.log";
    const std::string line(99, 'a');  // 100 bytes with the newline
    auto log = loggerOver(std::make_shared<SafeFileSink>(file.string(), 1000));
    for (int i = 0; i < 25; ++i) log->info("{}", line);
    log->info("last");
    // 25 lines: 10 fill the first file, 10 the second, which then becomes the backup.
    EXPECT_EQ(fs::file_size(file), 5 * 100 + 5u);
    EXPECT_EQ(fs::file_size(SafeFileSink::backupPath(file.string())), 1000u);
    EXPECT_NE(readFile(file).find("last\n"), std::string::npos);
}

TEST(SafeFileSink, ASecondWriterFollowsTheRotationOfTheFirst) {
    TempDir dir;
    const fs::path file = dir.path / "x.log";
    auto first = loggerOver(std::make_shared<SafeFileSink>(file.string(), 1000));
    auto second = loggerOver(std::make_shared<SafeFileSink>(file.string(), 1000));
    const std::string line(99, 'b');
    for (int i = 0; i < 60; ++i) (i % 2 ? first : second)->info("{}", line);
    // Neither writer keeps writing into the backup it no longer owns.
    EXPECT_LE(fs::file_size(file), 1000u);
    EXPECT_LE(fs::file_size(SafeFileSink::backupPath(file.string())), 1000u);
    second->info("tail");
    EXPECT_NE(readFile(file).find("tail\n"), std::string::npos);
}

TEST(SafeFileSink, RotationBySeveralProcessesLosesNoBackup) {
    // Each rotation renames a file that is full; two writers that both saw it full must not
    // rename twice, the second time moving a nearly empty file over the backup just made.
    TempDir dir;
    const fs::path file = dir.path / "shared.log";
    const fs::path backup = SafeFileSink::backupPath(file.string());
    constexpr std::size_t kBound = 16 * 1024;
    const std::string line(99, 'w');  // 100 bytes with the newline
    std::vector<pid_t> writers;
    for (int w = 0; w < 6; ++w) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            auto log = loggerOver(std::make_shared<SafeFileSink>(file.string(), kBound));
            for (int i = 0; i < 4000; ++i) log->info("{}", line);
            log.reset();
            ::_exit(0);
        }
        writers.push_back(pid);
    }
    // Every backup seen while they write holds a whole file's worth of lines.
    std::size_t samples = 0;
    std::size_t smallest = SIZE_MAX;
    for (std::size_t running = writers.size(); running > 0;) {
        struct stat st {};
        if (::stat(backup.c_str(), &st) == 0) {
            ++samples;
            smallest = std::min(smallest, static_cast<std::size_t>(st.st_size));
        }
        running = 0;
        for (pid_t& pid : writers) {
            if (pid == 0) continue;
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                pid = 0;
            } else {
                ++running;
            }
        }
        ::usleep(200);
    }
    ASSERT_GT(samples, 0u);
    EXPECT_GE(smallest, kBound - line.size() - 1) << "of " << samples << " samples";
    struct stat last {};
    ASSERT_EQ(::stat(backup.c_str(), &last), 0);
    EXPECT_GE(static_cast<std::size_t>(last.st_size), kBound - line.size() - 1);
}

TEST(SafeFileSink, AWriterStartingDuringARotationKeepsTheBackupAndJoinsTheNewFile) {
    // A program that opens the full log just before another rotates it, and locks it only once
    // that program has left it for the new file, holds the backup alone: it must not empty it
    // as a first start would, nor write into it.
    TempDir dir;
    const fs::path file = dir.path / "x.log";
    const fs::path backup = SafeFileSink::backupPath(file.string());
    const std::string line(99, 'r');
    auto first = loggerOver(std::make_shared<SafeFileSink>(file.string(), 1000));
    for (int i = 0; i < 10; ++i) first->info("{}", line);
    ASSERT_EQ(fs::file_size(file), 1000u);
    struct HookReset {
        ~HookReset() { wek::utils::testHooks::afterSharedLogOpened = nullptr; }
    } reset;
    bool rotated = false;
    wek::utils::testHooks::afterSharedLogOpened = [&] {
        first->info("{}", line);  // rotates: the opened file becomes the backup
        rotated = true;
    };
    auto second = loggerOver(std::make_shared<SafeFileSink>(file.string(), 1000));
    wek::utils::testHooks::afterSharedLogOpened = nullptr;
    ASSERT_TRUE(rotated);
    EXPECT_EQ(fs::file_size(backup), 1000u);
    second->info("late");
    EXPECT_EQ(fs::file_size(backup), 1000u);
    EXPECT_EQ(readFile(file), line + "\nlate\n");
}

TEST(SafeFileSink, ProcessLogFileStaysWithinItsDocumentedSize) {
    // The real log file of the program, in this process's own /tmp.
    ASSERT_TRUE(logger::initialize("wek", logger::LogLevel::Info));
    const std::string line(1000, 'z');
    const std::uintmax_t written = 3 * SafeFileSink::kDefaultMaxBytes;
    {
        StderrSilenced quiet;  // the same lines go to standard error, which the test runner keeps
        for (std::uintmax_t n = 0; n < written; n += line.size()) logger::info("{}", line);
    }
    EXPECT_LE(fs::file_size("/tmp/wek-bridge.log"), SafeFileSink::kDefaultMaxBytes);
    EXPECT_LE(fs::file_size("/tmp/wek-bridge.1.log"), SafeFileSink::kDefaultMaxBytes);
    EXPECT_GT(fs::file_size("/tmp/wek-bridge.1.log"), SafeFileSink::kDefaultMaxBytes / 2);
}

namespace {

// Standard error of the block, read back.
struct StderrCaptured {
    fs::path file;
    int saved = ::dup(2);
    explicit StderrCaptured(const fs::path& into) : file(into) {
        std::fflush(stderr);
        const int fd = ::open(into.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    std::string text() const { return readFile(file); }
    ~StderrCaptured() {
        std::fflush(stderr);
        ::dup2(saved, 2);
        ::close(saved);
    }
};

}  // namespace

TEST(SafeFileSink, AnotherUsersFileIsNeverWritten) {
    if (::geteuid() != 0) GTEST_SKIP() << "planting another user's file needs root";
    TempDir dir;
    const fs::path file = dir.path / "x.log";
    { std::ofstream(file) << "theirs\n"; }
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    try {
        SafeFileSink sink(file.string());
        ADD_FAILURE() << "opened another user's file";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(file.string() + ": it belongs to another user (uid 65534)"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_EQ(readFile(file), "theirs\n");
}

TEST(SafeFileSink, LinesDroppedForALinkAtThePathAreToldOnceOnStandardError) {
    TempDir dir;
    const fs::path file = dir.path / "x.log";
    const fs::path victim = dir.path / "victim";
    { std::ofstream(victim) << "precious\n"; }
    auto log = loggerOver(std::make_shared<SafeFileSink>(file.string(), 200));
    const std::string line(99, 'c');
    std::string told;
    {
        StderrCaptured captured(dir.path / "stderr");
        log->info("{}", line);
        // Another program rotates the file away and a link is planted in its place.
        fs::rename(file, dir.path / "rotated.log");
        fs::create_symlink(victim, file);
        for (int i = 0; i < 5; ++i) log->info("{}", line);
        fs::remove(file);
        log->info("back");
        told = captured.text();
    }
    EXPECT_EQ(readFile(victim), "precious\n");
    const std::string dropped = "wek: log lines are dropped: refusing to write " + file.string() + ": it is a symbolic link";
    EXPECT_NE(told.find(dropped), std::string::npos) << told;
    EXPECT_EQ(told.find(dropped), told.rfind(dropped)) << "told more than once: " << told;
    EXPECT_NE(told.find("wek: writing the log " + file.string() + " again"), std::string::npos) << told;
    EXPECT_NE(readFile(file).find("back\n"), std::string::npos);
}

// A daemon's own log: appended to (never emptied), owner-only, rotated, and standard output and
// error follow it across a rotation, so raw writes are bounded too.
TEST(SafeFileSink, DaemonLogAppendsRotatesAndKeepsTheStandardStreams) {
    TempDir dir;
    const fs::path file = dir.path / "daemon.log";
    { std::ofstream(file) << "earlier run\n"; }
    ::chmod(file.c_str(), 0644);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        {
            auto log = loggerOver(std::make_shared<SafeFileSink>(file.string(), 1000,
                                                                 SafeFileSink::Opening::StandardStreams));
            std::fprintf(stderr, "raw before\n");
            std::fflush(stderr);
            const std::string line(99, 'd');
            for (int i = 0; i < 15; ++i) log->info("{}", line);
            std::fprintf(stderr, "raw after\n");
            std::fflush(stderr);
        }
        std::_Exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string backup = readFile(SafeFileSink::backupPath(file.string()));
    EXPECT_EQ(backup.rfind("earlier run\nraw before\n", 0), 0u) << backup;
    EXPECT_LE(fs::file_size(file), 1000u);
    EXPECT_NE(readFile(file).find("raw after\n"), std::string::npos);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

namespace {

// Holds a log's rotation lock the way another of our programs would (or, for a lock that cannot
// be opened, plants a link in its place), and lets go when destroyed.
struct RotationLockTaken {
    fs::path lockPath;
    bool asLink;
    int fd = -1;
    RotationLockTaken(const fs::path& log, bool link) : lockPath(log.string() + ".lock"), asLink(link) {
        if (asLink) {
            fs::create_symlink(log.parent_path() / "elsewhere", lockPath);
        } else {
            fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        }
    }
    void release() {
        if (asLink) fs::remove(lockPath);
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    ~RotationLockTaken() { release(); }
};

}  // namespace

// A writer never rotates without the rotation lock, nor waits for it: while another program holds
// it (stopped, say), the log grows to twice its size, then lines are dropped, said once on
// standard error; once the lock is free the next line rotates, and the drop is told with its count.
TEST(SafeFileSink, WithoutTheRotationLockLinesAreAppendedThenDroppedAndTheRotationWaits) {
    for (const bool asLink : {false, true}) {
        SCOPED_TRACE(asLink ? "a link at the lock's path" : "the lock held by another program");
        TempDir dir;
        const fs::path file = dir.path / "x.log";
        const fs::path backup = SafeFileSink::backupPath(file.string());
        auto log = loggerOver(std::make_shared<SafeFileSink>(file.string(), 1000));
        const std::string line(99, 'h');
        std::string told;
        {
            StderrCaptured captured(dir.path / "stderr");
            RotationLockTaken taken(file, asLink);
            for (int i = 0; i < 20; ++i) log->info("{}", line);
            EXPECT_EQ(fs::file_size(file), 2000u);  // appended past the bound, not rotated
            EXPECT_FALSE(fs::exists(backup));
            for (int i = 0; i < 5; ++i) log->info("{}", line);
            EXPECT_EQ(fs::file_size(file), 2000u);  // dropped beyond twice the bound
            EXPECT_FALSE(fs::exists(backup));
            taken.release();
            log->info("after");
            told = captured.text();
        }
        EXPECT_EQ(fs::file_size(backup), 2000u);
        const std::string now = readFile(file);
        EXPECT_NE(now.find("5 log lines were dropped"), std::string::npos) << now;
        EXPECT_EQ(now.substr(now.size() - 6), "after\n");
        const std::string dropped = "wek: log lines are dropped: the log " + file.string() + " is full";
        EXPECT_NE(told.find(dropped), std::string::npos) << told;
        EXPECT_EQ(told.find(dropped), told.rfind(dropped)) << "told more than once: " << told;
        if (asLink) {
            EXPECT_NE(told.find("it is a symbolic link"), std::string::npos) << told;
            EXPECT_FALSE(fs::exists(dir.path / "elsewhere"));
        }
        EXPECT_NE(told.find("wek: writing the log " + file.string() + " again; 5 lines were dropped"),
                  std::string::npos)
            << told;
    }
}
