#include "core/nodes/lslinlet/lsl_inlet.hpp"

#include "core/nodes/unknown_settings.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

using executor::LogLevel;
using nlohmann::json;
using wek::lsl::LostError;

LslInlet::~LslInlet() { LslInlet::onShutdown(); }

void LslInlet::onData(const Packet&) {}

void LslInlet::onSignal(const std::string& signal, const json&) {
    log(LogLevel::INFO, "LslInlet signal", {{"signal", signal}});
    wek::nodes::warnUnknownSignal(*this, signal);
}

void LslInlet::joinEndedThread() {
    if (running_ || !pull_thread_.joinable()) return;
    pull_thread_.join();
    inlet_.reset();
}

void LslInlet::readSettings() {
    // value() throws the JSON library's type error for a non-object or a mistyped setting.
    stream_name_ = config_.value("streamName", std::string());
    stream_type_ = config_.value("streamType", std::string("EEG"));
    source_id_ = config_.value("sourceId", std::string());
    resolve_timeout_s_ = config_.value("resolveTimeoutS", 5.0);
    scale_ = config_.value("scaleUv", 1.0);
    buffer_samples_ = config_.value("bufferSamples", int32_t{360});
    pull_timeout_s_ = config_.value("pullTimeoutS", 0.02);
    chunk_samples_ = config_.value("chunkSamples", int32_t{0});
    resolve_timeout_set_ = config_.contains("resolveTimeoutS");
}

void LslInlet::onStart() {
    if (running_) return;
    joinEndedThread();
    readSettings();
    log(LogLevel::INFO, "LslInlet starting",
        {{"streamName", stream_name_},
         {"streamType", stream_type_},
         {"sourceId", source_id_},
         {"resolveTimeout", resolve_timeout_s_},
         {"scaleUv", scale_}});
    try {
        openStream();
        time_correction_ = 0.0;
        correction_known_ = false;
        running_ = true;
        pull_thread_ = std::thread(&LslInlet::pullLoop, this);
        log(LogLevel::INFO, "LslInlet running");
    } catch (const std::exception& e) {
        log(LogLevel::ERROR, "LslInlet onStart failed", {{"error", e.what()}});
        running_ = false;
        if (inlet_) {
            inlet_->close_stream();
            inlet_.reset();
        }
        throw;
    }
}

std::pair<std::string, std::string> LslInlet::selector() const {
    if (!source_id_.empty()) return {"source_id", source_id_};
    if (!stream_name_.empty()) return {"name", stream_name_};
    return {"type", stream_type_};
}

void LslInlet::openStream() {
    const auto& lib = wek::lsl::LslLibrary::get();
    const auto [prop, value] = selector();
    if (prop == "source_id") {
        log(LogLevel::INFO, "Resolving LSL stream by source_id", {{"sourceId", source_id_}});
    } else if (prop == "name") {
        log(LogLevel::INFO, "Resolving LSL stream by name", {{"streamName", stream_name_}});
    } else {
        log(LogLevel::INFO, "Resolving any LSL stream", {{"streamType", stream_type_}});
    }

    // Both waits come out of one budget that ends before the runner's bound for onStart.
    const auto began = std::chrono::steady_clock::now();
    const double wanted = std::max(resolve_timeout_s_, 0.0);
    const double resolveWait = std::min(wanted, kResolveShareS);
    // Only a value the configuration gave is worth a warning: the default is always cut.
    if (resolve_timeout_set_ && wanted * 2 > kStartWaitBudgetS) {
        log(LogLevel::WARNING, "LSL waits clamped to the start time limit",
            {{"resolveTimeoutS", resolve_timeout_s_},
             {"resolveWaitS", resolveWait},
             {"resolveAndOpenWaitS", kStartWaitBudgetS}});
    }

    auto streams = wek::lsl::resolve_stream(lib, prop, value, 1, resolveWait);
    if (streams.empty()) {
        throw std::runtime_error("No LSL stream found (name=" + stream_name_ + " type=" + stream_type_ +
                                 " source_id=" + source_id_ + ")");
    }
    description_.emplace(std::move(streams.front()));
    nominal_rate_ = description_->nominalSrate();
    channel_count_ = description_->channelCount();
    log(LogLevel::INFO, "LSL stream resolved",
        {{"name", description_->name()},
         {"type", description_->type()},
         {"source_id", description_->sourceId()},
         {"channel_count", channel_count_},
         {"nominal_srate", nominal_rate_},
         {"hostname", description_->hostname()}});

    inlet_.reset();
    inlet_ = std::make_unique<wek::lsl::StreamInlet>(lib, *description_, buffer_samples_, chunk_samples_);
    const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    inlet_->open_stream(std::clamp(kStartWaitBudgetS - spent, 0.0, wanted));
    log(LogLevel::INFO, "LSL inlet opened");
}

void LslInlet::warnPull(const std::string& error) {
    const auto since = pull_warnings_.count();
    if (!since) return;
    json context = {{"error", error}};
    if (*since > 1) context["suppressed"] = *since - 1;  // held back since the last warning
    log(LogLevel::WARNING, "LSL pull error (non-fatal)", context);
}

double LslInlet::pullFirst(std::vector<float>& sample) {
    // liblsl's close_stream does not end a waiting pull: wait in slices, so that onStop never
    // waits a whole long pull timeout.
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration<double>(std::max(pull_timeout_s_, 0.0));
    double t = 0.0;
    do {
        const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
        t = inlet_->pull_sample(sample.data(), channel_count_, std::clamp(left, 0.0, kStopCheckS));
    } while (t == 0.0 && running_ && Clock::now() < deadline);
    return t;
}

namespace {

// A try at finding a lost stream again, made on a thread of its own: liblsl may take far longer
// than the wait it is given, and a stop waits for none of it.
struct Retry {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::optional<wek::lsl::StreamInfo> info;
    std::unique_ptr<wek::lsl::StreamInlet> inlet;
    std::string problem = "no stream answered";
};

// A try a stop gave up on still runs code of this library: it stays loaded to the end of the process.
void keepLoaded() {
    static std::once_flag once;
    std::call_once(once, [] {
        Dl_info self{};
        if (dladdr(reinterpret_cast<void*>(&keepLoaded), &self) != 0 && self.dli_fname != nullptr)
            (void)dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    });
}

}  // namespace

bool LslInlet::reopenLost() {
    const auto& lib = wek::lsl::LslLibrary::get();
    const auto [prop, value] = selector();
    // An outlet that restarts again and again is told of at most once a second, with the count.
    if (const auto losses = lost_reports_.count())
        log(LogLevel::WARNING, kLost,
            {{"by", prop}, {"value", value}, {"losses", *losses}, {"totalLosses", lost_reports_.total()}});
    keepLoaded();
    // The lost inlet goes with the first try: destroying it can wait inside liblsl too.
    std::unique_ptr<wek::lsl::StreamInlet> lost;
    {
        std::lock_guard<std::mutex> lock(inlet_mutex_);
        lost = std::move(inlet_);
    }
    while (running_) {
        auto retry = std::make_shared<Retry>();
        std::thread([retry, &lib, prop = prop, value = value, buffer = buffer_samples_, chunk = chunk_samples_,
                     lost = std::move(lost)]() mutable {
            lost.reset();
            std::optional<wek::lsl::StreamInfo> info;
            std::unique_ptr<wek::lsl::StreamInlet> inlet;
            std::string problem = "no stream answered";
            try {
                auto streams = wek::lsl::resolve_stream(lib, prop, value, 1, kReresolveWaitS);
                if (!streams.empty()) {
                    info.emplace(std::move(streams.front()));
                    inlet = std::make_unique<wek::lsl::StreamInlet>(lib, *info, buffer, chunk);
                    inlet->open_stream(kReresolveWaitS);
                }
            } catch (const std::exception& e) {
                inlet.reset();
                problem = e.what();
            }
            std::lock_guard<std::mutex> lock(retry->mutex);
            retry->info = std::move(info);
            retry->inlet = std::move(inlet);
            retry->problem = std::move(problem);
            retry->done = true;
            retry->done_cv.notify_all();
        }).detach();
        std::unique_lock<std::mutex> wait(retry->mutex);
        while (!retry->done && running_)
            retry->done_cv.wait_for(wait, std::chrono::duration<double>(kStopCheckS));
        // A stop leaves an unfinished try to end on its own thread, which then frees what it found.
        if (!retry->done) return false;
        if (retry->inlet && running_) {
            {
                std::lock_guard<std::mutex> lock(inlet_mutex_);
                inlet_ = std::move(retry->inlet);
            }
            description_ = std::move(retry->info);
            nominal_rate_ = description_->nominalSrate();
            channel_count_ = description_->channelCount();
            time_correction_ = 0.0;
            correction_known_ = false;
            if (const auto found = found_reports_.count()) {
                log(LogLevel::INFO, kFoundAgain,
                    {{"times", *found},
                     {"name", description_->name()},
                     {"type", description_->type()},
                     {"source_id", description_->sourceId()},
                     {"channel_count", channel_count_},
                     {"nominal_srate", nominal_rate_},
                     {"hostname", description_->hostname()}});
            }
            return running_;
        }
        const std::string problem = retry->problem;
        wait.unlock();
        if (!running_) break;
        if (const auto tries = not_found_again_.count())
            log(LogLevel::WARNING, kNotFoundAgain,
                {{"by", prop}, {"value", value}, {"tries", *tries}, {"totalTries", not_found_again_.total()},
                 {"error", problem}});
        // Each try waits kReresolveWaitS in liblsl; one that ends sooner is not repeated at once.
        std::unique_lock<std::mutex> pause(retry->mutex);
        retry->done_cv.wait_for(pause, std::chrono::duration<double>(kStopCheckS));
    }
    return false;
}

void LslInlet::pullLoop() {
    auto channels = static_cast<std::size_t>(std::max(channel_count_, 0));
    std::vector<float> sample(channels);
    std::vector<float> kept;
    std::vector<double> times;
    while (running_) {
        kept.clear();
        times.clear();
        bool lost = false;
        try {
            double t = pullFirst(sample);
            if (t == 0.0) continue;
            try {
                while (t != 0.0) {
                    kept.insert(kept.end(), sample.begin(), sample.end());
                    times.push_back(t);
                    t = inlet_->pull_sample(sample.data(), channel_count_, 0.0);
                }
            } catch (const LostError&) {
                lost = true;  // liblsl reports it once the buffer is empty: what was pulled still goes out
            }
            double correction = time_correction_;
            try {
                correction = inlet_->time_correction(0.0);
                time_correction_ = correction;
                correction_known_ = true;
            } catch (const LostError&) {
                lost = true;
            } catch (const wek::lsl::TimeoutError& e) {
                // liblsl has no estimate until a while after opening: normal while the first
                // samples come, not a warning; the last good one serves.
                if (running_ && correction_known_) warnPull(e.what());
            } catch (const std::exception& e) {
                // No estimate yet (just after opening): the last good one serves.
                if (running_) warnPull(e.what());
            }

            const std::size_t n = times.size();
            Matrix values(channels, std::vector<double>(n));
            for (std::size_t i = 0; i < n; ++i) {
                for (std::size_t c = 0; c < channels; ++c) values[c][i] = scale_ * kept[i * channels + c];
            }
            std::vector<double> stamps(n);
            for (std::size_t i = 0; i < n; ++i) stamps[i] = (times[i] + correction) * 1'000'000.0;
            SampleBlock block;
            block.emplace("values", std::move(values));
            block.emplace("timestamps", Matrix{std::move(stamps)});
            block.emplace("lslTimestamps", Matrix{times});
            block.emplace("sampleRateHz", Matrix{{nominal_rate_}});
            samples_emitted_ += n;
            sendPacketToAllOutputs(Packet(std::move(block)));
        } catch (const LostError&) {
            lost = true;
        } catch (const std::exception& e) {
            if (running_) warnPull(e.what());
        }
        if (lost) {
            // liblsl recovers a source with a source id itself; one without is found again by
            // the configured selector, and its samples read on.
            if (!reopenLost()) return;
            channels = static_cast<std::size_t>(std::max(channel_count_, 0));
            sample.assign(channels, 0.0f);
        }
    }
}

void LslInlet::onStop() {
    if (!running_.exchange(false)) {
        joinEndedThread();
        return;
    }
    if (pull_thread_.joinable()) {
        try {
            std::lock_guard<std::mutex> lock(inlet_mutex_);
            if (inlet_) inlet_->close_stream();
        } catch (...) {
            // A failed close never fails the stop.
        }
        pull_thread_.join();
    }
    inlet_.reset();
    log(LogLevel::INFO, "LslInlet stopped", {{"samplesEmitted", samples_emitted_.load()}});
}

void LslInlet::onShutdown() {
    joinEndedThread();
    if (running_) onStop();
    log(LogLevel::INFO, "LslInlet shutdown complete");
}
