// Round trip of a trivial request: DEALER -> ZmqBridge -> echo callback -> reply, next to
// a bare ZeroMQ ROUTER echo thread, interleaved: every iteration makes one round trip through
// each. Reports median and p99 per round trip of each, and the ratio of the medians (latency).
// Then pushes to a client that reads them, as stream frames go out while no request comes:
// through the bridge and through a bare ROUTER with the same limits, a batch of each per
// iteration; reports the process's CPU time per push of each and their ratio.
#include "core/server/zmq_bridge.hpp"
#include "core/utils/logger.hpp"
#include "bench/common/socket_dir.hpp"

#include <benchmark/benchmark.h>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using wek::bench::makeEndpoint;

const std::string kRequest = R"({"feature":"system","operation":"get_state","transactionId":"b1"})";

void reportLatencies(benchmark::State& state, std::vector<double>& micros, const std::string& prefix) {
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    state.counters[prefix + "p50_us"] = micros[micros.size() / 2];
    state.counters[prefix + "p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// One request and its reply; false when none came within the client's receive time-out.
bool roundTrip(zmq::socket_t& client, std::vector<zmq::message_t>& reply, std::vector<double>& micros) {
    const auto t0 = std::chrono::steady_clock::now();
    client.send(zmq::buffer(kRequest));
    reply.clear();
    if (!zmq::recv_multipart(client, std::back_inserter(reply))) return false;
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    return true;
}

zmq::socket_t makeClient(zmq::context_t& ctx, const std::string& endpoint) {
    zmq::socket_t client(ctx, zmq::socket_type::dealer);
    client.set(zmq::sockopt::linger, 0);
    client.set(zmq::sockopt::rcvtimeo, 5000);
    client.connect(endpoint);
    return client;
}

// A plain ROUTER answering every message on a thread of its own.
class BareRouterEcho {
public:
    BareRouterEcho(zmq::context_t& ctx, const std::string& endpoint) : router_(ctx, zmq::socket_type::router) {
        router_.set(zmq::sockopt::linger, 0);
        router_.bind(endpoint);
        thread_ = std::thread([this] {
            std::vector<zmq::message_t> frames;
            zmq::pollitem_t item{router_.handle(), 0, ZMQ_POLLIN, 0};
            while (running_) {
                if (zmq::poll(&item, 1, std::chrono::milliseconds(100)) <= 0) continue;
                frames.clear();
                if (!zmq::recv_multipart(router_, std::back_inserter(frames), zmq::recv_flags::dontwait)) continue;
                zmq::send_multipart(router_, frames);
            }
        });
    }
    ~BareRouterEcho() {
        running_ = false;
        thread_.join();
        router_.close();
    }
    BareRouterEcho(const BareRouterEcho&) = delete;
    BareRouterEcho& operator=(const BareRouterEcho&) = delete;

private:
    zmq::socket_t router_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// Both echoes in one run, one round trip of each per iteration, so both see the same load.
void BM_BridgeVsBareRouterEcho(benchmark::State& state) {
    const std::string bridgeEndpoint = makeEndpoint("bridge");
    wek::ZmqBridge bridge(bridgeEndpoint);
    std::atomic<int> refused{0};
    bridge.setMessageCallback([&](const std::string& id, const std::string& payload) {
        if (!bridge.sendResponse(id, payload)) ++refused;
    });
    if (!bridge.start()) {
        state.SkipWithError("bind failed");
        return;
    }
    zmq::context_t ctx(1);
    const std::string bareEndpoint = makeEndpoint("bare");
    BareRouterEcho bare(ctx, bareEndpoint);
    zmq::socket_t bridgeClient = makeClient(ctx, bridgeEndpoint);
    zmq::socket_t bareClient = makeClient(ctx, bareEndpoint);
    std::vector<double> bridgeMicros;
    std::vector<double> bareMicros;
    bridgeMicros.reserve(100000);
    bareMicros.reserve(100000);
    std::vector<zmq::message_t> reply;
    for (auto _ : state) {
        if (!roundTrip(bridgeClient, reply, bridgeMicros) || !roundTrip(bareClient, reply, bareMicros)) {
            state.SkipWithError("no reply");
            break;
        }
    }
    reportLatencies(state, bridgeMicros, "bridge_");
    reportLatencies(state, bareMicros, "bare_");
    if (!bridgeMicros.empty() && !bareMicros.empty()) {
        state.counters["bridge_per_bare_p50"] = state.counters["bridge_p50_us"] / state.counters["bare_p50_us"];
    }
    state.counters["refused"] = refused.load();
    if (refused.load() != 0) state.SkipWithError("replies were refused");
    bridgeClient.close();
    bareClient.close();
    bridge.stop();
}

BENCHMARK(BM_BridgeVsBareRouterEcho)->UseRealTime();

// A DEALER that reads everything sent to it on a thread of its own, counting the messages.
class Drain {
public:
    Drain(zmq::context_t& ctx, const std::string& endpoint, const std::string& id) : socket_(ctx, zmq::socket_type::dealer) {
        socket_.set(zmq::sockopt::linger, 0);
        socket_.set(zmq::sockopt::routing_id, id);
        socket_.connect(endpoint);
        thread_ = std::thread([this] {
            zmq::pollitem_t item{socket_.handle(), 0, ZMQ_POLLIN, 0};
            std::vector<zmq::message_t> frames;
            while (running_) {
                if (zmq::poll(&item, 1, std::chrono::milliseconds(20)) <= 0) continue;
                frames.clear();
                while (zmq::recv_multipart(socket_, std::back_inserter(frames), zmq::recv_flags::dontwait)) {
                    ++received_;
                    frames.clear();
                }
            }
        });
    }
    ~Drain() {
        running_ = false;
        thread_.join();
    }
    Drain(const Drain&) = delete;
    Drain& operator=(const Drain&) = delete;
    zmq::socket_t& socket() { return socket_; }
    // Waits (at most 10 s) until count messages came in all.
    bool awaitTotal(uint64_t count) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (received_.load() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(100));  // little CPU of its own
        }
        return true;
    }

private:
    zmq::socket_t socket_;
    std::atomic<bool> running_{true};
    std::atomic<uint64_t> received_{0};
    std::thread thread_;
};

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Pushes at full speed to one reading client, the bridge's receiving thread idle meanwhile.
void BM_PushesBridgeVsBareRouter(benchmark::State& state) {
    constexpr int kBatch = 500;  // below both queues' bound: nothing is dropped
    const std::string bridgeEndpoint = makeEndpoint("pushbridge");
    wek::ZmqBridge bridge(bridgeEndpoint);
    bridge.setMessageCallback([&](const std::string& id, const std::string& payload) { bridge.sendResponse(id, payload); });
    if (!bridge.start()) {
        state.SkipWithError("bind failed");
        return;
    }
    zmq::context_t bareCtx(1);  // a context of its own, as the bridge has
    zmq::socket_t bare(bareCtx, zmq::socket_type::router);
    bare.set(zmq::sockopt::linger, 0);
    bare.set(zmq::sockopt::sndhwm, 1000);
    bare.set(zmq::sockopt::router_mandatory, 1);
    const std::string bareEndpoint = makeEndpoint("pushbare");
    bare.bind(bareEndpoint);
    zmq::context_t clientCtx(1);
    Drain bridgeClient(clientCtx, bridgeEndpoint, "bridge-reader");
    Drain bareClient(clientCtx, bareEndpoint, "bare-reader");
    // Each client known to its server before the pushes: one message, answered.
    bridgeClient.socket().send(zmq::buffer(std::string("hello")));
    bareClient.socket().send(zmq::buffer(std::string("hello")));
    std::vector<zmq::message_t> hello;
    if (!zmq::recv_multipart(bare, std::back_inserter(hello)) || !bridgeClient.awaitTotal(1)) {
        state.SkipWithError("no hello");
        return;
    }
    const std::string frame(64, 'x');
    uint64_t bridgeTotal = 1, bareTotal = 0;
    double bridgeCpu = 0, bareCpu = 0;
    uint64_t lost = 0;
    for (auto _ : state) {
        double t0 = processCpuSeconds();
        for (int i = 0; i < kBatch; ++i)
            if (!bridge.sendResponse("bridge-reader", frame)) ++lost;
        bridgeTotal += kBatch;
        if (!bridgeClient.awaitTotal(bridgeTotal)) {
            state.SkipWithError("bridge pushes lost");
            break;
        }
        double t1 = processCpuSeconds();
        bridgeCpu += t1 - t0;
        t0 = t1;
        for (int i = 0; i < kBatch; ++i) {
            bare.send(zmq::buffer(std::string("bare-reader")), zmq::send_flags::sndmore | zmq::send_flags::dontwait);
            bare.send(zmq::message_t(), zmq::send_flags::sndmore | zmq::send_flags::dontwait);
            if (!bare.send(zmq::buffer(frame), zmq::send_flags::dontwait)) ++lost;
        }
        bareTotal += kBatch;
        if (!bareClient.awaitTotal(bareTotal)) {
            state.SkipWithError("bare pushes lost");
            break;
        }
        bareCpu += processCpuSeconds() - t0;
    }
    const double pushes = static_cast<double>(state.iterations()) * kBatch;
    if (pushes > 0) {
        state.counters["bridge_cpu_us_per_push"] = bridgeCpu * 1e6 / pushes;
        state.counters["bare_cpu_us_per_push"] = bareCpu * 1e6 / pushes;
        if (bareCpu > 0) state.counters["bridge_per_bare_cpu"] = bridgeCpu / bareCpu;
    }
    state.counters["lost"] = static_cast<double>(lost);
    bridge.stop();
}

BENCHMARK(BM_PushesBridgeVsBareRouter)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    // Per-message debug lines would dominate the measurement.
    wek::utils::logger::initialize("wek", wek::utils::logger::LogLevel::Info);
    return wek::bench::runInSocketDir(argc, argv);
}
