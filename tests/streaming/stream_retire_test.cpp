// A receiver ended from inside its own delivery is destroyed on a thread of its own. When that
// thread cannot be made, nothing may be destroyed on the receiver's thread (it would wait for
// itself) and the feature's destructor must not wait for a hand-off that never started.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "core/device/stream_manager.hpp"
#include "core/device/streaming/stream_subscription_feature_base.hpp"
#include "core/device/websocket_client.hpp"
#include "tests/streaming/fake_headset.hpp"
#include "tests/streaming/udp_peer.hpp"

namespace {
// While set, this process cannot start threads.
std::atomic<bool> threadsRefused{false};
}  // namespace

// Stands in for the C library's: the test program's own definition is the one every caller reaches.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    if (threadsRefused.load()) return EAGAIN;
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
    return real(thread, attr, start, arg);
}

using namespace wek::device::stubs::kadrel;
using features::StreamSubscriptionFeatureBase;
using streamtest::FakeHeadset;
using wek::streamtest::eventually;
using wek::streamtest::freeUdpPort;
using wek::streamtest::UdpPeer;

TEST(StreamRetire, AHandOffThreadThatCannotStartLeavesTheReceiverForLaterAndTheDestructorFree) {
    ::setenv("WEK_STREAM_SENDER_FILTER", "0", 1);
    FakeHeadset headset;
    wek::WebSocketClient device{"ws://127.0.0.1:9/cmd"};
    internal::StreamManager manager;
    auto feature = std::make_unique<StreamSubscriptionFeatureBase>(&device, &manager, "eeg", [] { return true; });
    feature->setCommandExecutor([&](const DeviceCommandRequest& r) { return headset(r); });
    const int port = freeUdpPort();
    ASSERT_TRUE(feature->executeOperation("add_stream", {{"stream_id", "1"}, {"port", std::to_string(port)}}, "t", "A")
                    .success);
    std::atomic<std::uint64_t> own{0};
    std::atomic<int> calls{0};
    own = feature->subscribeToStream(1, [&](const std::string&, const std::string&, std::string&) {
        ++calls;
        threadsRefused = true;
        feature->unsubscribeFromStream({own.load(), true});  // the source's last subscriber, from its thread
        threadsRefused = false;
    }, "t").id;
    UdpPeer peer;
    peer.send(port, "z");
    ASSERT_TRUE(eventually([&] { return feature->receiverCount() == 0 && calls == 1; }));
    feature.reset();  // returns: no hand-off is outstanding, and the parked receiver goes here

    EXPECT_TRUE(wek::streamtest::udpPortIsFree(port)) << "the receiver's port is still bound";
    ::unsetenv("WEK_STREAM_SENDER_FILTER");
}
