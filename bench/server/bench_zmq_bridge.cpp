// Round trip of a trivial request: DEALER -> ZmqBridge -> echo callback -> reply, next to
// a bare ZeroMQ ROUTER echo thread in the same run. Reports median and p99 per round trip.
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

void reportLatencies(benchmark::State& state, std::vector<double>& micros) {
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void roundTrips(benchmark::State& state, zmq::socket_t& client) {
    std::vector<double> micros;
    micros.reserve(100000);
    std::vector<zmq::message_t> reply;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        client.send(zmq::buffer(kRequest));
        reply.clear();
        if (!zmq::recv_multipart(client, std::back_inserter(reply))) {
            state.SkipWithError("no reply");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    reportLatencies(state, micros);
}

zmq::socket_t makeClient(zmq::context_t& ctx, const std::string& endpoint) {
    zmq::socket_t client(ctx, zmq::socket_type::dealer);
    client.set(zmq::sockopt::linger, 0);
    client.set(zmq::sockopt::rcvtimeo, 5000);
    client.connect(endpoint);
    return client;
}

void BM_BridgeEcho(benchmark::State& state) {
    const std::string endpoint = makeEndpoint("bridge");
    wek::ZmqBridge bridge(endpoint);
    std::atomic<int> refused{0};
    bridge.setMessageCallback([&](const std::string& id, const std::string& payload) {
        if (!bridge.sendResponse(id, payload)) ++refused;
    });
    if (!bridge.start()) {
        state.SkipWithError("bind failed");
        return;
    }
    zmq::context_t ctx(1);
    zmq::socket_t client = makeClient(ctx, endpoint);
    roundTrips(state, client);
    state.counters["refused"] = refused.load();
    if (refused.load() != 0) state.SkipWithError("replies were refused");
    client.close();
    bridge.stop();
}

void BM_BareRouterEcho(benchmark::State& state) {
    const std::string endpoint = makeEndpoint("bare");
    zmq::context_t ctx(1);
    zmq::socket_t router(ctx, zmq::socket_type::router);
    router.set(zmq::sockopt::linger, 0);
    router.bind(endpoint);
    std::atomic<bool> running{true};
    std::thread echo([&] {
        std::vector<zmq::message_t> frames;
        zmq::pollitem_t item{router.handle(), 0, ZMQ_POLLIN, 0};
        while (running) {
            if (zmq::poll(&item, 1, std::chrono::milliseconds(100)) <= 0) continue;
            frames.clear();
            if (!zmq::recv_multipart(router, std::back_inserter(frames), zmq::recv_flags::dontwait)) continue;
            zmq::send_multipart(router, frames);
        }
    });
    zmq::socket_t client = makeClient(ctx, endpoint);
    roundTrips(state, client);
    running = false;
    echo.join();
    client.close();
    router.close();
}

BENCHMARK(BM_BareRouterEcho)->UseRealTime();
BENCHMARK(BM_BridgeEcho)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Per-message debug lines would dominate the measurement.
    wek::utils::logger::initialize("wek", wek::utils::logger::LogLevel::Info);
    return wek::bench::runInSocketDir(argc, argv);
}
