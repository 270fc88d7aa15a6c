// Round trip of a trivial request: DEALER -> ZmqBridge -> echo callback -> reply, next to
// a bare ZeroMQ ROUTER echo thread, interleaved: every iteration makes one round trip through
// each. Reports median and p99 per round trip of each, and the ratio of the medians (latency).
#include "core/server/zmq_bridge.hpp"
#include "core/utils/logger.hpp"
#include "bench/common/socket_dir.hpp"

#include <benchmark/benchmark.h>
#include <zmq.hpp>
#include <zmq_addon.hpp>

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

}  // namespace

int main(int argc, char** argv) {
    // Per-message debug lines would dominate the measurement.
    wek::utils::logger::initialize("wek", wek::utils::logger::LogLevel::Info);
    return wek::bench::runInSocketDir(argc, argv);
}
