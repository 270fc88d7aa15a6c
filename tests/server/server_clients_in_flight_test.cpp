// The server's client table when clients close with requests in flight: requests read before
// their clients were found gone, and run after (more than the request threads take at once),
// bring none of them back.
#include "core/server/wek_interface_server.hpp"
#include "tests/server/zmq_test_support.hpp"

#include <gtest/gtest.h>
#include <zmq.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using wek::test::waitFor;

namespace {

std::string libPath(const std::string& name) {
    const char* build = std::getenv("WEK_BUILD_DIR");
    return fs::absolute(std::string(build ? build : "build") + "/tests/lib/lib" + name + ".so").string();
}

std::size_t linesStartingWith(const fs::path& file, const std::string& prefix) {
    std::ifstream in(file);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

}  // namespace

TEST(WekInterfaceServerClients, ClientsThatCloseWithRequestsInFlightAreCountedOut) {
    char tmpl[] = "/tmp/wekifXXXXXX";
    const fs::path root = ::mkdtemp(tmpl);
    const fs::path record = root / "calls.txt";
    ::setenv("WEK_TEST_STUB_RECORD", record.c_str(), 1);
    fs::create_directories(root / "echo");
    std::ofstream(root / "echo" / "device-manifest.json")
        << R"({"deviceType":"echoinflight","name":"echo","libraryPath":")" << libPath("wek_echo_stub") << R"("})";
    wek::WekInterfaceServer::Config config;
    config.zmqAddress = "ipc://" + (root / "c.sock").string();
    config.deviceManifestDir = root.string();
    config.devices = {"echoinflight"};
    wek::WekInterfaceServer* server = wek::WekInterfaceServer::getInstance(config);
    ASSERT_TRUE(server->start());
    constexpr int kLeaving = 90;
    {
        zmq::context_t ctx;
        zmq::socket_t staying(ctx, zmq::socket_type::dealer);
        staying.set(zmq::sockopt::linger, 0);
        staying.set(zmq::sockopt::rcvtimeo, 10000);
        staying.connect(config.zmqAddress);
        staying.send(zmq::buffer(std::string(R"({"feature":"x","operation":"ping"})")));
        zmq::message_t frame;
        do {
            ASSERT_TRUE(staying.recv(frame)) << "no reply";
        } while (frame.more());
        for (int i = 0; i < kLeaving; ++i) {
            zmq::socket_t leaving(ctx, zmq::socket_type::dealer);
            leaving.set(zmq::sockopt::linger, 1000);  // the request goes out before the close
            leaving.set(zmq::sockopt::routing_id, "leaving" + std::to_string(i));
            leaving.connect(config.zmqAddress);
            const std::string request = R"({"feature":"registers","operation":"sleep","transactionId":"r)" +
                                        std::to_string(i) + R"(","payload":{"ms":200}})";
            leaving.send(zmq::buffer(request));
        }
        // Every request has run (none registers its client after this), and only the staying
        // client is left.
        ASSERT_TRUE(waitFor([&] { return linesStartingWith(record, "slept ") == kLeaving; }, std::chrono::seconds(30)));
        EXPECT_TRUE(waitFor([&] { return server->getClientCount() == 1; }, std::chrono::seconds(5)))
            << server->getClientCount() << " clients";
    }
    wek::WekInterfaceServer::destroyInstance();
    fs::remove_all(root);
}
