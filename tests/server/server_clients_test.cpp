// The server's client table against real DEALER clients: a client that ends leaves it
// although nothing is ever sent to it.
#include "core/server/wek_interface_server.hpp"

#include <gtest/gtest.h>
#include <zmq.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string libPath(const std::string& name) {
    const char* build = std::getenv("WEK_BUILD_DIR");
    // Made absolute because the path goes into a manifest in another folder. Without WEK_BUILD_DIR
    // it is resolved from the working directory's "build".
    return fs::absolute(std::string(build ? build : "build") + "/tests/lib/lib" + name + ".so").string();
}

// Polls every 10 ms instead of sleeping for the whole limit. The predicate is tried before the
// deadline is checked, so one that already holds passes even with no time left.
template <typename Predicate>
bool within(std::chrono::milliseconds limit, Predicate predicate) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Returns only after a full reply has come, which proves the server has read this client's
// request. Callers can therefore check getClientCount() at once, without polling.
zmq::socket_t requestingClient(zmq::context_t& ctx, const std::string& address) {
    zmq::socket_t s(ctx, zmq::socket_type::dealer);
    s.set(zmq::sockopt::linger, 0);
    // A missing reply fails the expectation after ten seconds instead of hanging the test.
    s.set(zmq::sockopt::rcvtimeo, 10000);
    s.connect(address);
    const std::string request = R"({"feature":"x","operation":"ping","transactionId":"1"})";
    s.send(zmq::buffer(request));
    zmq::message_t frame;
    // A reply has several frames; reading until more() is false leaves none of them queued on the
    // returned socket.
    do {
        EXPECT_TRUE(s.recv(frame)) << "no reply";
    } while (frame.more());
    return s;
}

// A fresh folder with a manifest of the echo stub under `deviceType`.
fs::path echoStubFolder(const std::string& deviceType) {
    // A writable array, since mkdtemp fills in the X's in place. The short path also matters: the
    // ipc socket lives in this folder, and Unix socket paths have a small length limit.
    char tmpl[] = "/tmp/wekscXXXXXX";
    const fs::path root = ::mkdtemp(tmpl);
    fs::create_directories(root / "echo");
    // The temporary stream closes at the end of the statement, so the manifest is on disk before a
    // server looks for it.
    std::ofstream(root / "echo" / "device-manifest.json")
        << R"({"deviceType":")" << deviceType << R"(","name":"echo","libraryPath":")" << libPath("wek_echo_stub")
        << R"("})";
    return root;
}

}  // namespace

TEST(WekInterfaceServerClients, AClientThatEndsIsCountedOutWithinFiveSeconds) {
    const fs::path root = echoStubFolder("echoclients");

    wek::WekInterfaceServer::Config config;
    config.zmqAddress = "ipc://" + (root / "c.sock").string();
    config.deviceManifestDir = root.string();
    config.devices = {"echoclients"};
    wek::WekInterfaceServer* server = wek::WekInterfaceServer::getInstance(config);
    ASSERT_TRUE(server->start());
    {
        // Declared before the sockets so that it is destroyed after them: ending a context waits
        // until its sockets are closed.
        zmq::context_t ctx;
        zmq::socket_t leaving = requestingClient(ctx, config.zmqAddress);
        zmq::socket_t staying = requestingClient(ctx, config.zmqAddress);
        EXPECT_EQ(server->getClientCount(), 2u);
        leaving.close();
        EXPECT_TRUE(within(5s, [&] { return server->getClientCount() == 1; }))
            << server->getClientCount() << " clients";
    }
    wek::WekInterfaceServer::destroyInstance();
    fs::remove_all(root);
}

// A process may make its server again once the last one is destroyed (a second make used to
// return null), and a make with other settings while one lives is refused, not answered with
// the old one.
TEST(WekInterfaceServerClients, ADestroyedServerIsMadeAgainAndOtherSettingsAreRefusedWhileItLives) {
    const fs::path root = echoStubFolder("echoagain");
    wek::WekInterfaceServer::Config config;
    config.deviceManifestDir = root.string();
    config.devices = {"echoagain"};
    for (int round = 0; round < 2; ++round) {
        // Each round binds a path of its own, c0.sock and then c1.sock, so the second bind never
        // meets the first one's socket file.
        config.zmqAddress = "ipc://" + (root / ("c" + std::to_string(round) + ".sock")).string();
        wek::WekInterfaceServer* server = wek::WekInterfaceServer::getInstance(config);
        ASSERT_NE(server, nullptr) << "round " << round;
        ASSERT_TRUE(server->start()) << "round " << round;
        EXPECT_EQ(wek::WekInterfaceServer::getInstance(config), server);
        // Differs in the address alone, which is enough for the refusal.
        wek::WekInterfaceServer::Config other = config;
        other.zmqAddress += ".other";
        EXPECT_THROW(wek::WekInterfaceServer::getInstance(other), std::logic_error);
        {
            zmq::context_t ctx;
            zmq::socket_t client = requestingClient(ctx, config.zmqAddress);
            // In the second round this also shows that the new server starts with an empty table:
            // a client carried over would make it 2.
            EXPECT_EQ(server->getClientCount(), 1u);
        }
        wek::WekInterfaceServer::destroyInstance();
        EXPECT_FALSE(wek::WekInterfaceServer::instanceExists());
    }
    fs::remove_all(root);
}
