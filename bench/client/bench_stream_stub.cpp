// Stub library for the stream-path benchmark: a "stream" subscription emits payloads of a
// given size at a given rate from a thread of its own. The first 8 bytes of each payload
// carry the steady-clock emit time in nanoseconds and the next 8 its sequence number (both
// little-endian), so a reader on the same machine can measure emit-to-receipt latency
// against CLOCK_MONOTONIC and see which payloads were lost.
#include "core/device/i_device_stub.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

using namespace wek::device;

namespace {

// A loadable device stub whose real work is in subscriptions: each one creates an Emitter with its
// own thread, which calls the subscriber's callback until its count is reached or it is stopped.
// The stub keeps emitters in a map by subscription id, and one mutex guards the map and the id
// counter. The remaining device calls do nothing or give fixed answers, except auth, which throws.
// intParam reads the emitter's settings: an absent key gives the fallback, "1e3" gives 1000
// because the text goes through stod, and text that is not a number throws.
int intParam(const StringMap& p, const char* key, int fallback) {
    auto it = p.find(key);
    return it == p.end() ? fallback : static_cast<int>(std::stod(it->second));
}

class Emitter {
public:
    Emitter(DeviceStateCallback cb, size_t size, int rateHz, int count)
        : thread([this, cb = std::move(cb), size, rateHz, count] {
              DeviceStateData d;
              d.state = DeviceState::Connected;
              // The payload is at least 16 bytes long, so both 8-byte stamps fit even when a
              // smaller size is asked for.
              d.details = {{"payload", std::string(size < 16 ? 16 : size, '\0')}, {"stream_id", "1"}, {"featureName", "eeg"}};
              // A reference into d, so the stamps written in the loop go straight into the data
              // handed to the callback, and the rest of the payload is filled only once.
              std::string& payload = d.details["payload"];
              for (size_t i = 16; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
              // A rate of 1000 gives a period of 1 ms; a rate of zero or less gives no period, and
              // the payloads then go out back to back.
              const auto period = rateHz > 0 ? std::chrono::nanoseconds(1000000000LL / rateHz) : std::chrono::nanoseconds(0);
              auto next = std::chrono::steady_clock::now();
              for (int i = 0; i < count && !stopped; ++i) {
                  // Taken just before the callback, so the time spent in the callback counts
                  // towards the measured latency.
                  const uint64_t ns = static_cast<uint64_t>(
                      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                          .count());
                  for (int b = 0; b < 8; ++b) payload[b] = static_cast<char>((ns >> (8 * b)) & 0xFF);
                  for (int b = 0; b < 8; ++b) payload[8 + b] = static_cast<char>((static_cast<uint64_t>(i) >> (8 * b)) & 0xFF);
                  cb(d);
                  if (period.count() > 0) {
                      // The deadline moves on from the previous deadline, not from the current
                      // time, so a slow callback does not lower the average rate: late payloads go
                      // out without sleeping until the schedule is caught up.
                      next += period;
                      std::this_thread::sleep_until(next);
                  }
              }
          }) {}
    // When another thread destroys the emitter, this waits for a running callback or the current
    // sleep to end, so at a low rate it can take up to a whole period.
    ~Emitter() {
        stopped = true;
        if (thread.get_id() == std::this_thread::get_id()) thread.detach();
        else thread.join();
    }

private:
    // Must stay declared before thread: members are initialized in this order, and the new thread
    // reads the flag at once.
    std::atomic<bool> stopped{false};
    std::thread thread;
};

class BenchStreamStub final : public IDeviceStub {
public:
    DeviceInfo getDeviceInfo() const override { return {"bench", "bench-stream", "1.0", "bench", "bench", {}}; }
    nlohmann::json getCapabilities() const override { return nlohmann::json::object(); }
    void initialize() override {}
    void connect() override {}
    void disconnect() override {}
    void reset() override {}
    bool isConnected() const override { return true; }
    IAuth* auth() override { throw std::runtime_error("Auth feature not initialized"); }
    OperationResult executeOperation(const std::string&, const std::string&, const StringMap&, const std::string& tid,
                                     const std::string&) override {
        OperationResult r;
        r.success = true;
        r.transactionId = tid;
        return r;
    }
    Subscription subscribeToOperation(const std::string&, const std::string&, DeviceStateCallback cb,
                                      const StringMap& p, const std::string&, const std::string&) override {
        std::lock_guard<std::mutex> lock(mutex);
        // Ids start at 1 and are not reused. The emitter starts on construction, so the callback
        // may run before the caller has the id.
        const uint64_t id = ++nextId;
        emitters[id] = std::make_unique<Emitter>(std::move(cb), static_cast<size_t>(intParam(p, "size", 1024)),
                                                 intParam(p, "rateHz", 1000), intParam(p, "count", 1000));
        return {id, true};
    }
    void unsubscribeFromOperation(const std::string&, const std::string&, Subscription s, const std::string&) override {
        // Declared before the lock so that it is destroyed after the lock is released. The join
        // then happens without the mutex, and a callback that is waiting for the mutex can finish.
        std::unique_ptr<Emitter> gone;
        std::lock_guard<std::mutex> lock(mutex);
        auto it = emitters.find(s.id);
        // An unknown id, such as a second unsubscribe, is ignored.
        if (it == emitters.end()) return;
        gone = std::move(it->second);
        emitters.erase(it);
    }
    void onClientDisconnected(const std::string&) override {}
    void setErrorCallback(StubErrorCallback) override {}
    HealthStatus getHealthStatus() const override { return {true, 100, "ok", {}}; }
    DiagnosticReport runDiagnostics() override { return {}; }
    void setLogger(std::shared_ptr<DeviceLogger>) override {}

private:
    std::mutex mutex;
    std::map<uint64_t, std::unique_ptr<Emitter>> emitters;
    uint64_t nextId = 0;
};

}  // namespace

extern "C" IDeviceStub* createDeviceStub() { return new BenchStreamStub(); }
// Deleting the stub also destroys the emitters still in the map, which stops their threads.
extern "C" void destroyDeviceStub(IDeviceStub* stub) { delete stub; }
