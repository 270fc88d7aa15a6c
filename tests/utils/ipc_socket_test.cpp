/*
 * Binds real ZeroMQ sockets in a temporary folder and checks what bindOwnerOnly leaves on disk: a
 * socket file for its owner alone, tied to an IpcSocketFile that deletes it on removal,
 * reassignment or destruction. The text from bindProblem is compared with the error the bind
 * throws, and ipcSocketInUse and ipcSocketListenerPid must tell a live listener from a leftover
 * file. The umask belongs to the whole process, so tests that change it put it back at their end.
 */
#include "core/utils/ipc_socket.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

using wek::utils::bindOwnerOnly;
using wek::utils::bindProblem;
using wek::utils::IpcSocketFile;
using wek::utils::ipcSocketInUse;
using wek::utils::ipcSocketListenerPid;

namespace {

class IpcSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/wekipcXXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // With an error code, a failed deletion does not throw out of the teardown.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name + ".sock"; }

    // Destroying the context waits for its sockets to close. They are locals of the test bodies,
    // so they are gone before the fixture is.
    zmq::context_t context_{1};
    std::string dir_;
};

// Looks at the name itself and does not follow a symbolic link. The result carries the file type
// as well as the permissions, so callers mask it with 07777 to compare the latter.
mode_t modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode;
}

// The umask can be read only by setting it, so it is 0 for a moment. Call this only while no other
// thread creates files or changes the mask.
mode_t currentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

TEST_F(IpcSocketTest, FileIsOwnerOnlySocketEvenUnderPermissiveUmaskWhichIsRestored) {
    // A mask of 0 takes nothing away from a new file's mode, so the 0600 below has to come from
    // the bind itself.
    const mode_t before = ::umask(0);
    zmq::socket_t socket(context_, zmq::socket_type::router);
    IpcSocketFile file = bindOwnerOnly(socket, "ipc://" + path("a"));
    EXPECT_EQ(currentUmask(), 0u);
    ::umask(before);

    EXPECT_EQ(file.path(), path("a"));
    const mode_t mode = modeOf(path("a"));
    EXPECT_TRUE(S_ISSOCK(mode));
    EXPECT_EQ(mode & 07777, 0600u);
    EXPECT_TRUE(ipcSocketInUse(path("a")));
}

// Each thread binds 20 times on a path of its own, so the threads share only the umask. If
// overlapping binds each saved and restored it, one could save another's temporary mask and put
// that back last; the check after the joins would then not read 022.
TEST_F(IpcSocketTest, ConcurrentBindsLeaveTheProcessUmaskUnchanged) {
    const mode_t before = ::umask(022);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 20; ++i) {
                zmq::socket_t socket(context_, zmq::socket_type::pub);
                socket.set(zmq::sockopt::linger, 0);
                // Declared after the socket, so it is destroyed first and the name is removed
                // before the next round binds it again.
                IpcSocketFile file = bindOwnerOnly(socket, "ipc://" + path(std::to_string(t)));
                EXPECT_EQ(modeOf(file.path()) & 07777, 0600u);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(currentUmask(), 022u);
    ::umask(before);
}

TEST_F(IpcSocketTest, RemoveDeletesOnlyTheFileThisBindCreated) {
    zmq::socket_t first(context_, zmq::socket_type::router);
    IpcSocketFile mine = bindOwnerOnly(first, "ipc://" + path("shared"));
    // Another process took the name over meanwhile (its bind replaces the file).
    ASSERT_EQ(::unlink(path("shared").c_str()), 0);
    zmq::socket_t second(context_, zmq::socket_type::router);
    IpcSocketFile theirs = bindOwnerOnly(second, "ipc://" + path("shared"));

    // The path is still the one this object was given, but the file behind it now belongs to the
    // second bind, so it has to stay.
    mine.remove();
    EXPECT_TRUE(std::filesystem::exists(path("shared")));
    mine.remove();  // idempotent
    theirs.remove();
    EXPECT_FALSE(std::filesystem::exists(path("shared")));
    EXPECT_TRUE(theirs.path().empty());
}

TEST_F(IpcSocketTest, DestructorAndMoveAssignmentRemoveTheFile) {
    // Both sockets outlive the inner block, so a file that vanishes there was removed by its
    // IpcSocketFile and not by a socket closing.
    zmq::socket_t a(context_, zmq::socket_type::router);
    zmq::socket_t b(context_, zmq::socket_type::router);
    {
        IpcSocketFile held = bindOwnerOnly(a, "ipc://" + path("a"));
        // The move hands over the duty to delete; the emptied source must not remove the file when
        // it is destroyed.
        IpcSocketFile moved = std::move(held);
        EXPECT_TRUE(held.path().empty());
        // Assigning gives up the file held so far, so a.sock goes at once and b.sock takes its
        // place.
        moved = bindOwnerOnly(b, "ipc://" + path("b"));
        EXPECT_FALSE(std::filesystem::exists(path("a")));
        EXPECT_TRUE(std::filesystem::exists(path("b")));
    }
    EXPECT_FALSE(std::filesystem::exists(path("b")));
}

TEST_F(IpcSocketTest, EndpointsWithoutAFileAndOverlongPaths) {
    zmq::socket_t tcp(context_, zmq::socket_type::router);
    EXPECT_TRUE(bindOwnerOnly(tcp, "tcp://127.0.0.1:*").path().empty());

    zmq::socket_t abstract(context_, zmq::socket_type::router);
    // The @ asks for a Linux abstract name, which has no file. The process id keeps parallel runs
    // from choosing the same one.
    EXPECT_TRUE(bindOwnerOnly(abstract, "ipc://@wek-ipc-test-" + std::to_string(::getpid())).path().empty());

    zmq::socket_t longPath(context_, zmq::socket_type::router);
    // A Unix socket address on Linux has room for 108 bytes of path, so 200 letters cannot fit.
    const std::string tooLong = dir_ + "/" + std::string(200, 'x');
    EXPECT_THROW(bindOwnerOnly(longPath, "ipc://" + tooLong), std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(tooLong));

    zmq::socket_t missingDir(context_, zmq::socket_type::router);
    // This path is short enough but its folder is missing, and the failure arrives as ZeroMQ's own
    // error type.
    EXPECT_THROW(bindOwnerOnly(missingDir, "ipc://" + dir_ + "/no/such/dir.sock"), zmq::error_t);
}

TEST_F(IpcSocketTest, InUseOnlyWhileSomeoneListens) {
    EXPECT_FALSE(ipcSocketInUse(path("none")));
    zmq::socket_t socket(context_, zmq::socket_type::router);
    IpcSocketFile file = bindOwnerOnly(socket, "ipc://" + path("live"));
    EXPECT_TRUE(ipcSocketInUse(path("live")));

    // The file of an owner that died without closing: present, but nobody listens.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // This socket is bound but never listens, and closing it does not delete its file.
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string stale = path("stale");
    // The address was zeroed and the path is far shorter than the field, so the copy ends in a
    // zero byte without copying one.
    std::memcpy(address.sun_path, stale.c_str(), stale.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
    EXPECT_TRUE(std::filesystem::exists(stale));
    EXPECT_FALSE(ipcSocketInUse(stale));
    EXPECT_FALSE(ipcSocketListenerPid(stale).has_value());
}

TEST_F(IpcSocketTest, ListenerPidNamesTheProcessThatListens) {
    EXPECT_FALSE(ipcSocketListenerPid(path("none")).has_value());
    zmq::socket_t socket(context_, zmq::socket_type::router);
    IpcSocketFile file = bindOwnerOnly(socket, "ipc://" + path("live"));
    EXPECT_EQ(ipcSocketListenerPid(path("live")), std::optional<pid_t>(::getpid()));
}

// What a user named as a socket path is never replaced by the bind; the words name the path.
TEST_F(IpcSocketTest, BindLeavesAnythingButAStaleSocketOfOursInPlace) {
    const std::string file = path("file");
    { std::ofstream(file) << "thesis\n"; }
    const std::string fifo = path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = path("link");
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    const std::string folder = path("folder");
    std::filesystem::create_directory(folder);
    zmq::socket_t holder(context_, zmq::socket_type::router);
    // The holder stays in scope through the loop, so the last case meets a socket that is still
    // being listened on.
    IpcSocketFile live = bindOwnerOnly(holder, "ipc://" + path("live"));

    struct Case {
        std::string path;
        std::string words;
    };
    for (const Case& c : {Case{file, "a regular file"}, Case{fifo, "a FIFO"}, Case{link, "a symbolic link"},
                          Case{folder, "a folder"}, Case{path("live"), "another process listens on it"}}) {
        SCOPED_TRACE(c.path);
        struct stat before {};
        // Inode and mode are kept for comparison after the bind, to notice a file that was deleted
        // and made anew under the same name.
        ASSERT_EQ(::lstat(c.path.c_str(), &before), 0);
        const std::string problem = bindProblem("ipc://" + c.path);
        EXPECT_NE(problem.find(c.path), std::string::npos) << problem;
        EXPECT_NE(problem.find(c.words), std::string::npos) << problem;
        zmq::socket_t socket(context_, zmq::socket_type::router);
        // Only runtime_error is caught. A zmq::error_t does not derive from it and would fail the
        // test, so the refusal must not be ZeroMQ's own.
        try {
            bindOwnerOnly(socket, "ipc://" + c.path);
            ADD_FAILURE() << "bound over " << c.path;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), problem);
        }
        struct stat after {};
        ASSERT_EQ(::lstat(c.path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
    }
    std::ifstream in(file);
    std::string text;
    std::getline(in, text);
    // The regular file is also the symbolic link's target, so this shows that neither case wrote
    // to it.
    EXPECT_EQ(text, "thesis");
    EXPECT_TRUE(ipcSocketInUse(path("live")));
}

TEST_F(IpcSocketTest, AStaleSocketOfOursIsTakenOver) {
    const std::string stale = path("stale");
    // The file of an owner that ended without removing it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, stale.c_str(), stale.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
    ASSERT_TRUE(std::filesystem::exists(stale));
    // An empty text means there is no objection to the bind.
    EXPECT_EQ(bindProblem("ipc://" + stale), "");
    zmq::socket_t second(context_, zmq::socket_type::router);
    IpcSocketFile file = bindOwnerOnly(second, "ipc://" + stale);
    // The old file had no listener, so finding this process behind the name shows that the new
    // socket took it over.
    EXPECT_EQ(ipcSocketListenerPid(stale), std::optional<pid_t>(::getpid()));
}

TEST_F(IpcSocketTest, TcpPortsOutOfRangeAreRefused) {
    // 65536 is one past the largest port. The others have a sign, no digits, a trailing letter or
    // no port part at all.
    for (const std::string bad : {"tcp://127.0.0.1:99999", "tcp://127.0.0.1:65536", "tcp://127.0.0.1:-1",
                                  "tcp://127.0.0.1:", "tcp://127.0.0.1:80x", "tcp://127.0.0.1"}) {
        SCOPED_TRACE(bad);
        EXPECT_NE(bindProblem(bad).find(bad), std::string::npos) << bindProblem(bad);
        zmq::socket_t socket(context_, zmq::socket_type::router);
        EXPECT_THROW(bindOwnerOnly(socket, bad), std::runtime_error);
    }
    // Both * and 0 ask the system for a free port. The colons inside the IPv6 brackets must not be
    // taken for the one before the port.
    for (const std::string good : {"tcp://127.0.0.1:*", "tcp://127.0.0.1:0", "tcp://[::1]:*"}) {
        EXPECT_EQ(bindProblem(good), "") << good;
    }
}

}  // namespace
