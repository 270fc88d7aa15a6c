// WebSocketClient paths that need no peer: idle sends, idle disconnects, and failed
// connection attempts reported through the error callback. Peer tests live in the pytest files.
#include "core/device/websocket_client.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// A loopback port with nobody listening: bound once to learn a free number, then released.
int closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

struct ErrorLog {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> reasons;

    void add(const std::string& reason) {
        {
            std::lock_guard lock(mutex);
            reasons.push_back(reason);
        }
        changed.notify_all();
    }
    bool waitForCount(std::size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return reasons.size() >= n; });
    }
    std::string at(std::size_t i) {
        std::lock_guard lock(mutex);
        return reasons.at(i);
    }
};

TEST(WebSocketClientIdle, SendsFailAndDisconnectIsHarmlessBeforeConnect) {
    wek::WebSocketClient client("ws://127.0.0.1:1/");
    EXPECT_FALSE(client.isConnected());
    EXPECT_FALSE(client.send("hello"));
    EXPECT_FALSE(client.sendBinary(std::string("\0\1", 2)));
    client.disconnect();
    client.disconnect();
    EXPECT_FALSE(client.isConnected());
}

TEST(WebSocketClientIdle, MessageAndErrorCallbacksCanBeCalledDirectly) {
    wek::WebSocketClient client("ws://127.0.0.1:1/");
    std::string got;
    std::string error;
    client.setMessageCallback([&](const std::string& m) { got = m; });
    client.setErrorCallback([&](const std::string& e) { error = e; });
    client.handleMessage(std::string("a\0b", 3));
    client.handleError("boom");
    EXPECT_EQ(got, std::string("a\0b", 3));
    EXPECT_EQ(error, "boom");
    client.setMessageCallback(nullptr);
    client.handleMessage("ignored");  // no callback: only a warning
}

// The owner of a callback may go as soon as it has removed it: the removal waits for a callback
// still running on another thread, and a callback may replace itself without waiting for itself.
TEST(WebSocketClientIdle, RemovingTheCallbackWaitsForOneStillRunning) {
    wek::WebSocketClient client("ws://127.0.0.1:1/");
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    client.setMessageCallback([&](const std::string&) {
        entered.set_value();
        released.wait();
        client.setMessageCallback([](const std::string&) {});  // from within: returns at once
    });
    std::thread io([&] { client.handleMessage("x"); });
    entered.get_future().wait();
    auto removed = std::async(std::launch::async, [&] { client.setMessageCallback(nullptr); });
    EXPECT_EQ(removed.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    release.set_value();
    removed.get();
    io.join();
}

// Every failed attempt of the background reconnection reaches the error callback, and a
// callback that uses its own client (here: a send) does not block the client's thread.
TEST(WebSocketClientFailures, FailedAttemptsAreReportedUntilDisconnect) {
    wek::WebSocketClient refused("ws://127.0.0.1:" + std::to_string(closedPort()) + "/x");
    wek::WebSocketClient invalid("ws://127.0.0.1:notaport/");
    ErrorLog refusedErrors;
    ErrorLog invalidErrors;
    std::atomic<int> sendsFromCallback{0};
    refused.setErrorCallback([&](const std::string& reason) {
        EXPECT_FALSE(refused.send("from the error callback"));
        ++sendsFromCallback;
        refusedErrors.add(reason);
    });
    invalid.setErrorCallback([&](const std::string& reason) { invalidErrors.add(reason); });

    auto refusedConnect = std::async(std::launch::async, [&] { return refused.connect(); });
    auto invalidConnect = std::async(std::launch::async, [&] { return invalid.connect(); });

    ASSERT_TRUE(refusedErrors.waitForCount(3));
    EXPECT_NE(refusedErrors.at(0).find("Unable to connect"), std::string::npos) << refusedErrors.at(0);
    EXPECT_NE(refusedErrors.at(0).find("refused"), std::string::npos) << refusedErrors.at(0);
    ASSERT_TRUE(invalidErrors.waitForCount(1));
    EXPECT_NE(invalidErrors.at(0).find("Invalid URL"), std::string::npos) << invalidErrors.at(0);

    EXPECT_FALSE(refusedConnect.get());
    EXPECT_FALSE(invalidConnect.get());
    EXPECT_FALSE(refused.isConnected());
    EXPECT_GE(sendsFromCallback.load(), 3);

    refused.disconnect();
    invalid.disconnect();
    EXPECT_FALSE(refused.isConnected());
}

}  // namespace
