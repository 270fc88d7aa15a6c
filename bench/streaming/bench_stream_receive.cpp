// Stream receive path: a C++ headset stand-in sends numbered, time-stamped payloads over UDP
// (64 KB ones framed as "_UDPHDR_"/"UDPCHUNK"); the project's path (UdpClient, reassembly,
// subscription fan-out, the stub's state record, StreamNotification encoding, ZmqBridge) hands
// them to a DEALER client. Beside it, in the same iteration, a bare relay: one UDP socket read
// in a loop, framed messages joined, each payload sent raw from a plain ROUTER.
//
// Rates, each named by what it is: as fast as the sender can; 100x a headset (a headset is 32
// channels x 250 Hz x 3 bytes = 24 kB/s, so 2.4 MB/s); 12.8 MB/s (32 channels x 500 Hz x 8 bytes,
// 100 times over); 25,000 payloads of 1 kB a second; one headset's 24 kB/s with the subscriber
// stalling 40 ms every 200 ms (the receive buffer must hold).
// Counters: payloads per second received, loss (payloads), p50/p99 send-to-receipt latency.
// System calls a payload: run it under `perf stat -e raw_syscalls:sys_enter --per-thread -p PID`
// and divide by the payloads sent (count x iterations). The project's path is "wek-udp-rx", the
// bridge's thread and the bridge's own ZeroMQ I/O thread (the first "ZMQbg/IO"); the relay's is
// "bare-relay" and its share of the other I/O thread, which it shares with the DEALER readers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/device/stream_manager.hpp"
#include "core/device/streaming/stream_subscription_feature_base.hpp"
#include "core/device/streaming/udp_client.hpp"
#include "core/device/websocket_client.hpp"
#include "core/server/stream_notification_encoder.hpp"
#include "core/server/zmq_bridge.hpp"
#include "core/utils/logger.hpp"
#include "bench/common/socket_dir.hpp"
#include "tests/streaming/udp_peer.hpp"

namespace {

using wek::bench::makeEndpoint;

using Clock = std::chrono::steady_clock;
using namespace wek::device::stubs::kadrel;

constexpr double kHeadsetBytesPerSecond = 32 * 250 * 3;  // 32 channels, 250 Hz, 24-bit samples
constexpr std::size_t kChunk = 16384;
constexpr auto kBurst = std::chrono::milliseconds(400);

std::uint64_t nowNs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

void put32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The headset stand-in: payloads of `size` bytes, sequence and send time in the first 16.
class Sender {
public:
    Sender(int port, std::size_t size) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)), size_(size), payload_(size, 'p') {
        to_.sin_family = AF_INET;
        to_.sin_port = htons(static_cast<std::uint16_t>(port));
        to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int buffer = 4 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    }
    ~Sender() { ::close(fd_); }

    // count payloads at bytesPerSecond (0: unpaced).
    void run(std::uint64_t first, std::size_t count, double bytesPerSecond) {
        const auto start = Clock::now();
        for (std::size_t i = 0; i < count; ++i) {
            if (bytesPerSecond > 0) {
                std::this_thread::sleep_until(start + std::chrono::nanoseconds(static_cast<std::int64_t>(
                                                          1e9 * static_cast<double>(i * size_) / bytesPerSecond)));
            }
            const std::uint64_t seq = first + i;
            const std::uint64_t sent = nowNs();
            std::memcpy(payload_.data(), &seq, 8);
            std::memcpy(payload_.data() + 8, &sent, 8);
            if (size_ <= kChunk) {
                send(payload_);
                continue;
            }
            const auto chunks = static_cast<std::uint32_t>((size_ + kChunk - 1) / kChunk);
            std::string header = "_UDPHDR_";
            put32(header, static_cast<std::uint32_t>(seq));
            put32(header, static_cast<std::uint32_t>(size_));
            put32(header, 0);
            put32(header, chunks);
            put32(header, 0);
            put32(header, 0);
            send(header);
            for (std::uint32_t c = 0; c < chunks; ++c) {
                const std::size_t n = std::min(kChunk, size_ - c * kChunk);
                std::string chunk = "UDPCHUNK";
                put32(chunk, static_cast<std::uint32_t>(seq));
                put32(chunk, c);
                put32(chunk, static_cast<std::uint32_t>(n));
                put32(chunk, 0);
                chunk.append(payload_, c * kChunk, n);
                send(chunk);
            }
        }
    }

private:
    void send(const std::string& d) {
        while (::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_) < 0 &&
               errno == ENOBUFS) {
        }
    }
    int fd_;
    std::size_t size_;
    std::string payload_;
    sockaddr_in to_{};
};

// A DEALER reading frames whose last `size` bytes are the payload; records latencies.
class Reader {
public:
    Reader(zmq::context_t& ctx, const std::string& endpoint, std::size_t size)
        : socket_(ctx, zmq::socket_type::dealer), size_(size) {
        socket_.set(zmq::sockopt::linger, 0);
        socket_.set(zmq::sockopt::rcvhwm, 0);
        socket_.connect(endpoint);
    }
    zmq::socket_t& socket() { return socket_; }

    // Reads until `expected` payloads from `first` arrived or nothing came for 1 s.
    void collect(std::uint64_t first, std::size_t expected, std::vector<double>& micros, std::size_t& received) {
        received = 0;
        std::vector<zmq::message_t> frames;
        socket_.set(zmq::sockopt::rcvtimeo, 1000);
        while (received < expected) {
            frames.clear();
            if (!zmq::recv_multipart(socket_, std::back_inserter(frames))) break;
            const zmq::message_t& last = frames.back();
            if (last.size() < size_) continue;
            const char* payload = static_cast<const char*>(last.data()) + (last.size() - size_);
            std::uint64_t seq = 0, sent = 0;
            std::memcpy(&seq, payload, 8);
            std::memcpy(&sent, payload + 8, 8);
            if (seq < first) continue;
            ++received;
            micros.push_back(static_cast<double>(nowNs() - sent) / 1000.0);
        }
    }

private:
    zmq::socket_t socket_;
    std::size_t size_;
};

// The project's path, as wek-interface-server runs it for one subscribed client.
class ProjectPath {
public:
    ProjectPath(zmq::context_t& ctx, std::size_t size, bool stall)
        : endpoint_(makeEndpoint("path")), bridge_(endpoint_), reader_(ctx, endpoint_, size), port_(wek::streamtest::freeUdpPort()) {
        bridge_.setMessageCallback([this](const std::string& id, const std::string&) { clientId_ = id; });
        bridge_.start();
        reader_.socket().send(zmq::str_buffer("hello"));
        while (clientId_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        feature_.setCommandExecutor([](const DeviceCommandRequest& request) {
            DeviceCommandResponse ok;
            ok.command_type = request.command_type;
            ok.communication_results = {{1, "", CommandStatus::Success, 0, {}, {}, {}, {}}};
            return ok;
        });
        feature_.executeOperation("add_stream", {{"stream_id", "1"}, {"port", std::to_string(port_)}}, "t", "c");
        const std::string id = clientId_;
        auto lastStall = Clock::now();
        feature_.routeSubscribe(
            "stream",
            [this, id, stall, lastStall](const wek::device::DeviceStateData& s) mutable {
                if (stall && Clock::now() - lastStall > std::chrono::milliseconds(200)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(40));
                    lastStall = Clock::now();
                }
                // As the server's subscription callback: one encoding, one send.
                bridge_.sendResponse(id, wek::encodeStreamNotification({"sub", "eeg", "stream", s.details.at("stream_id"),
                                                                         s.details.at("featureName"),
                                                                         s.details.at("payload")}));
            },
            {{"stream_id", "1"}}, "sub", id);
    }
    int port() const { return port_; }
    Reader& reader() { return reader_; }

private:
    std::string endpoint_;
    wek::ZmqBridge bridge_;
    Reader reader_;
    std::string clientId_;
    int port_;
    wek::WebSocketClient device_{"ws://127.0.0.1:9"};
    internal::StreamManager manager_;
    features::StreamSubscriptionFeatureBase feature_{&device_, &manager_, "eeg", [] { return true; }};
};

// The baseline: read, join framed messages in arrival order, forward raw.
class BareRelay {
public:
    BareRelay(zmq::context_t& ctx, std::size_t size, bool stall)
        : endpoint_(makeEndpoint("bare")), router_(ctx, zmq::socket_type::router), reader_(ctx, endpoint_, size),
          fd_(::socket(AF_INET, SOCK_DGRAM, 0)), port_(wek::streamtest::freeUdpPort()) {
        // The bridge's queue limits, so that both paths drop alike when the reader falls behind.
        router_.set(zmq::sockopt::linger, 0);
        router_.set(zmq::sockopt::sndhwm, 1000);
        router_.bind(endpoint_);
        reader_.socket().send(zmq::str_buffer("hello"));
        zmq::message_t id, hello;
        (void)router_.recv(id);
        (void)router_.recv(hello);
        id_ = id.to_string();
        const int buffer = 8 << 20;
        if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        }
        timeval tv{0, 100000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port_));
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        thread_ = std::thread([this, stall] { loop(stall); });
    }
    ~BareRelay() {
        running_ = false;
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    Reader& reader() { return reader_; }

private:
    void loop(bool stall) {
        // Named, so a per-thread count of system calls (perf stat --per-thread) tells it apart.
        pthread_setname_np(pthread_self(), "bare-relay");
        std::vector<char> buffer(65536);
        std::string message;
        std::uint32_t missing = 0;
        auto lastStall = Clock::now();
        while (running_) {
            const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (n <= 0) continue;
            const std::string_view d(buffer.data(), static_cast<std::size_t>(n));
            if (d.size() >= 32 && d.substr(0, 8) == "_UDPHDR_") {
                std::memcpy(&missing, d.data() + 20, 4);
                message.clear();
                continue;
            }
            if (d.size() >= 24 && d.substr(0, 8) == "UDPCHUNK") {
                message.append(d.substr(24));
                if (missing == 0 || --missing != 0) continue;
                forward(message, stall, lastStall);
                continue;
            }
            std::string raw(d);
            forward(raw, stall, lastStall);
        }
    }
    void forward(const std::string& payload, bool stall, Clock::time_point& lastStall) {
        if (stall && Clock::now() - lastStall > std::chrono::milliseconds(200)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            lastStall = Clock::now();
        }
        router_.send(zmq::buffer(id_), zmq::send_flags::sndmore);
        router_.send(zmq::message_t(), zmq::send_flags::sndmore);
        router_.send(zmq::buffer(payload));
    }

    std::string endpoint_;
    zmq::socket_t router_;
    Reader reader_;
    std::string id_;
    int fd_;
    int port_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

struct Tally {
    std::vector<double> micros;
    std::size_t sent = 0;
    std::size_t received = 0;
    double seconds = 0;

    void report(benchmark::State& state, const std::string& prefix) {
        std::sort(micros.begin(), micros.end());
        state.counters[prefix + "payloads_per_s"] = seconds > 0 ? static_cast<double>(received) / seconds : 0;
        state.counters[prefix + "lost"] = static_cast<double>(sent - received);
        if (micros.empty()) return;
        state.counters[prefix + "p50_us"] = micros[micros.size() / 2];
        state.counters[prefix + "p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    }
};

template <typename Path>
void burst(Path& path, std::size_t size, std::uint64_t& seq, std::size_t count, double rate, Tally& tally) {
    Sender sender(path.port(), size);
    const auto start = Clock::now();
    std::size_t received = 0;
    std::thread reading([&] { path.reader().collect(seq, count, tally.micros, received); });
    sender.run(seq, count, rate);
    reading.join();
    tally.seconds += std::chrono::duration<double>(Clock::now() - start).count();
    tally.sent += count;
    tally.received += received;
    seq += count;
}

// rate: bytes per second, 0 for as fast as the sender can.
void BM_StreamReceive(benchmark::State& state, double rate, bool stall) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const double paced = rate > 0 ? rate : 200e6;  // sizes the bursts of the unpaced run
    const auto count = std::max<std::size_t>(
        20, static_cast<std::size_t>(paced * std::chrono::duration<double>(kBurst).count() / static_cast<double>(size)));
    zmq::context_t ctx(1);
    ProjectPath ours(ctx, size, stall);
    BareRelay bare(ctx, size, stall);
    Tally project, baseline;
    std::uint64_t seqOurs = 0, seqBare = 0;
    for (auto _ : state) {
        burst(ours, size, seqOurs, count, rate, project);
        burst(bare, size, seqBare, count, rate, baseline);
    }
    project.report(state, "");
    baseline.report(state, "bare_");
}

BENCHMARK_CAPTURE(BM_StreamReceive, flat_out, 0.0, false)
    ->ArgName("bytes")
    ->Arg(1024)->Arg(8192)->Arg(65536)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StreamReceive, headset_x100_2400kBps, 100 * kHeadsetBytesPerSecond, false)
    ->ArgName("bytes")
    ->Arg(1024)->Arg(8192)->Arg(65536)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StreamReceive, rate_12800kBps, 12.8e6, false)
    ->ArgName("bytes")
    ->Arg(1024)->Arg(8192)->Arg(65536)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StreamReceive, payloads_25000_per_s, 25000.0 * 1024, false)
    ->ArgName("bytes")
    ->Arg(1024)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StreamReceive, payloads_50000_per_s, 50000.0 * 1024, false)
    ->ArgName("bytes")
    ->Arg(1024)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StreamReceive, headset_x1_24kBps_stalling, kHeadsetBytesPerSecond, true)
    ->ArgName("bytes")
    ->Arg(1024)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    ::setenv("WEK_STREAM_SENDER_FILTER", "0", 1);
    wek::utils::logger::initialize("wek", wek::utils::logger::LogLevel::Warn);
    return wek::bench::runInSocketDir(argc, argv);
}
