/*
 * Turns signals into requests to the recording service and emits the returned samples from a
 * separate thread, in chunks timed by sample rate and speed. PLAY, PAUSE, STOP and SEEK join that
 * thread before they touch the session id or the held batch, which is why those fields have no
 * lock. Both threads use the service client, under service_mutex_. A pause keeps the session and
 * the undelivered rest of a batch, while STOP forgets both. The requests of one signal share a
 * single time budget, started by beginCall.
 */
#include "core/nodes/playback/playback_node.hpp"

#include "core/service_messages/service_request.hpp"
#include "core/utils/log_excerpt.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

using executor::LogLevel;
using nlohmann::json;
using wek::nodes::BatchReply;

namespace {

// The result refers to the argument itself or to the static object, so the argument must outlive
// it. Callers can then use value(), which throws on anything but an object.
const json& objectOrEmpty(const json& value) {
    static const json empty = json::object();
    return value.is_object() ? value : empty;
}

bool succeeded(const json& reply) { return reply.is_object() && reply.value("success", json()) == json(true); }

// Invalid UTF-8 is replaced, because dump() would otherwise throw and a log line would end the
// seek.
std::string compactText(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Why a reply failed, in a few words: its "message" (quoted only in part), or what it lacks.
std::string replyMessage(const json& reply) {
    if (!reply.is_object()) return "non-object response";
    const auto it = reply.find("message");
    if (it != reply.end() && it->is_string()) return wek::utils::logExcerpt(it->get<std::string>());
    return "reply without \"success\": true";
}

// A setting from the PLAY arguments, else from the node configuration, else the default; a
// value of the wrong type throws the JSON type error.
template <typename T>
T setting(const json& args, const json& config, const char* key, T fallback) {
    // A key present with null is not taken as absent: it throws and does not fall through to the
    // configuration.
    if (args.contains(key)) return args[key].get<T>();
    if (config.contains(key)) return config[key].get<T>();
    return fallback;
}

int32_t clampToInt32(double value) {
    // The negated test also turns NaN into 0. The upper bound is tested before the cast, since
    // converting a double outside the int32_t range is undefined.
    if (!(value > 0)) return 0;
    return value >= std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                        : static_cast<int32_t>(value);
}

// The service's reported rate, whole Hz; anything that is not a positive number counts as unknown (0).
double reportedRate(const json& data) {
    const auto it = data.find("sampleRate");
    if (it == data.end() || !it->is_number()) return 0;
    // 250.7 becomes 250, while 0.4 becomes 0 and so counts as unknown.
    const double rate = std::trunc(it->get<double>());
    return rate >= 1 ? rate : 0;  // inf stays, to be refused as out of range
}

}  // namespace

PlaybackNode::PlaybackNode()
    : client_([this](LogLevel level, const std::string& message, const json& context) { log(level, message, context); }) {}

PlaybackNode::~PlaybackNode() {
    beginCall();
    log(LogLevel::INFO, "PlaybackNode destructor");
    onShutdown();
    // onShutdown returns at once if it has run before, so the thread is joined here as well:
    // destroying a std::thread that is still joinable terminates the process.
    stopPlaybackThread();
}

void PlaybackNode::onData(const Packet&) {}

void PlaybackNode::onStart() {
    log(LogLevel::INFO, "PlaybackNode started");
    // The loop runs only while this is set, so a PLAY before onStart starts a thread that leaves
    // its loop at once.
    started_ = true;
}

void PlaybackNode::onStop() {
    beginCall();
    log(LogLevel::INFO, "PlaybackNode stopped");
    stopPlayback();
    started_ = false;
}

void PlaybackNode::onShutdown() {
    // Only the first call gets through, so the destructor can call this again after the runner
    // did.
    if (shutdown_.exchange(true)) return;
    beginCall();
    log(LogLevel::INFO, "PlaybackNode shutdown");
    // Comes before the disconnect because stop_playback is sent only while the client is
    // connected, and before the lock because endSession takes service_mutex_ itself.
    stopPlayback();
    started_ = false;
    std::lock_guard<std::mutex> lock(service_mutex_);
    disconnectZmqLocked();
}

void PlaybackNode::onSignal(const std::string& signal, const json& args) {
    // One budget covers the whole signal: if a first request takes 700 ms of the 2200, those after
    // it share the remaining 1500.
    beginCall();
    log(LogLevel::INFO, "Signal received", {{"signal", signal}});
    // A misspelled argument would otherwise fall back to its default unsaid ("PLAY"'s are passed
    // on to the service as they are).
    const auto arguments = [&](const std::vector<std::string>& known) {
        wek::nodes::warnUnknownSignalArguments(*this, signal, args, known);
    };
    // A playback the service ended is told to the next signal, which would otherwise act on a
    // playback that is no more (a PLAY starts a new one, and says its own failures).
    const std::string ended = takeEndingFailure();
    if (!ended.empty() && signal != "PLAY") {
        log(LogLevel::ERROR, "Playback had ended: get_next_batch failed", {{"error", ended}});
    }
    if (signal == "PLAY") {
        arguments({"recordingId", "serviceEndpoint", "sampleRate", "streamIntervalMs"});
        startPlayback(args);
    } else if (signal == "PAUSE") {
        arguments({});
        pausePlayback();
    } else if (signal == "STOP") {
        arguments({});
        stopPlayback();
    } else if (signal == "SEEK") {
        arguments({"timestampUs", "halfWindowSec"});
        seekPlayback(args);
    } else if (signal == "SET_SPEED") {
        arguments({"speed"});
        setSpeed(args);
    } else {
        log(LogLevel::WARNING, "Unknown signal", {{"signal", signal}});
    }
}

bool PlaybackNode::connectZmq() {
    std::lock_guard<std::mutex> lock(service_mutex_);
    return client_.connect(service_endpoint_);
}

// Unsent requests may hold the close only for what is left of the call.
void PlaybackNode::disconnectZmqLocked() { client_.disconnect(callTimeLeft()); }

bool PlaybackNode::sendZmqRequestLocked(const json& request) { return client_.send(request); }

json PlaybackNode::sendZmqRequestWithReplyLocked(const json& request) {
    return client_.exchange(request, callTimeLeft());
}

json PlaybackNode::sendZmqRequestWithReplyLocked(const json& request, std::chrono::milliseconds timeout) {
    return client_.exchange(request, timeout);
}

void PlaybackNode::beginCall() { call_deadline_ = Clock::now() + kCallBudget; }

// A spent budget gives 0 and not a negative wait. The cast cuts towards zero, so 0.9 ms left also
// counts as 0.
std::chrono::milliseconds PlaybackNode::callTimeLeft() const {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(call_deadline_ - Clock::now()));
}

// offset counts the samples already emitted: a batch of 100 paused after two chunks of 25 is held
// with offset 50, and the resumed loop starts at column 50.
void PlaybackNode::hold(BatchReply batch, std::size_t offset) {
    held_ = std::move(batch);
    held_offset_ = offset;
}

// The fresh BatchReply has kind Empty, which playbackLoop reads as nothing held.
void PlaybackNode::dropHeld() {
    held_ = BatchReply{};
    held_offset_ = 0;
}

json PlaybackNode::request(const std::string& operation, const std::string& requestId, const json& payload) {
    wek::services::ServiceRequest r;
    r.feature = "recording";
    r.operation = operation;
    r.requestId = requestId;
    r.payload = payload;
    return r.toJson();
}

// Must not be called with service_mutex_ held: the mutex is not recursive.
json PlaybackNode::exchange(const std::string& operation, const std::string& requestId, const json& payload) {
    std::lock_guard<std::mutex> lock(service_mutex_);
    return sendZmqRequestWithReplyLocked(request(operation, requestId, payload));
}

// The payload is only the playback id, so the pause and stop requests use it too.
json PlaybackNode::nextBatchRequest() const { return json{{"playbackId", playback_id_}}; }

// The flag is cleared under pace_mutex_ so that waitUntil cannot test it, miss the notify and
// sleep on to its deadline. The join also waits for a batch request in progress. No caller may
// hold service_mutex_ here, because the loop may need it to reach its end.
void PlaybackNode::stopPlaybackThread() {
    {
        std::lock_guard<std::mutex> lock(pace_mutex_);
        playing_ = false;
    }
    pace_cv_.notify_all();
    if (playback_thread_.joinable()) playback_thread_.join();
}

std::size_t PlaybackNode::chunkSamples() const {
    // 250 Hz at 50 ms gives 12500 / 1000 = 12.5, so 12 samples. 10 Hz gives 0.5, which is raised
    // to 1, as is an interval of zero or less; a chunk of 0 would never advance the loop. The
    // product is taken in 64 bits, where two int32_t values cannot overflow.
    const double product = static_cast<double>(int64_t{sample_rate_} * stream_interval_ms_);
    return static_cast<std::size_t>(std::max(1.0, std::trunc(product / 1000.0)));
}

// A chunk of 12 samples at 250 Hz lasts 48 ms at speed 1, raised to the 100 ms minimum; at speed
// 0.25 it lasts 192 ms and stands. A quotient that is not finite, or is 60 s or more, becomes 60 s
// before the cast.
PlaybackNode::Clock::duration PlaybackNode::emptyReplyWait() const {
    const double us = std::trunc(static_cast<double>(chunkSamples()) * 1000000.0 / (speed_.load() * sample_rate_));
    const auto chunk = std::chrono::microseconds(std::isfinite(us) && us < 6.0e7 ? static_cast<int64_t>(us) : 60000000);
    return std::max<Clock::duration>(chunk, kEmptyReplyMinWait);
}

// A malformed batch counts in the run as well as in its own warning. If reports fall due at the
// first and the ninth reply of a run, the second says 9 empty replies, 8 since the last report.
void PlaybackNode::noteSamplelessReply(const BatchReply& batch) {
    if (batch.kind == BatchReply::Kind::Malformed) warnMalformed(batch);
    ++empty_run_;
    if (!empty_reports_.due()) return;
    log(LogLevel::WARNING, "Recording service sent no samples",
        {{"emptyReplies", empty_run_}, {"sinceLastReport", empty_run_ - empty_run_reported_}});
    empty_run_reported_ = empty_run_;
}

// The throttle is not reset, so short runs in quick succession still share its limit on warnings.
void PlaybackNode::endSamplelessRun() {
    empty_run_ = 0;
    empty_run_reported_ = 0;
}

bool PlaybackNode::waitUntil(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(pace_mutex_);
    // The predicate form of wait_until returns the predicate's last value, hence the negation:
    // true means the time passed, also when the deadline was already behind, and false means
    // playback was stopped. A spurious wakeup does not end the wait.
    return !pace_cv_.wait_until(lock, deadline, [this] { return !playing_; });
}

void PlaybackNode::startPlayback(const json& rawArgs) {
    // The loop reads the fields set below without a lock, and assigning to a std::thread that is
    // still joinable would terminate the process, so the old thread is joined first.
    stopPlaybackThread();
    const json& args = objectOrEmpty(rawArgs);
    const json& config = objectOrEmpty(config_);
    recording_id_ = args.value("recordingId", std::string());
    if (recording_id_.empty()) {
        log(LogLevel::ERROR, "recordingId is required for PLAY");
        return;
    }
    const auto endpoint = setting<std::string>(args, config, "serviceEndpoint", kDefaultEndpoint);
    // 0 stands for no rate given. The setting matters only when the service reports no rate.
    sample_rate_ = setting<int32_t>(args, config, "sampleRate", 0);
    stream_interval_ms_ = setting<int32_t>(args, config, "streamIntervalMs", 50);

    // One session at a time: a PLAY of another recording (or at another service) ends the one held.
    const bool otherService = endpoint != service_endpoint_;
    // Runs before the endpoint changes, so that stop_playback still goes to the service that holds
    // the session.
    if (!playback_id_.empty() && (session_recording_ != recording_id_ || otherService)) endSession();

    bool wasConnected;
    {
        std::lock_guard<std::mutex> lock(service_mutex_);
        // A connection to the service named before is no connection to this one.
        if (otherService) disconnectZmqLocked();
        service_endpoint_ = endpoint;
        // Read after the disconnect, so a change of service counts as a fresh connection and gets
        // the short sleep below.
        wasConnected = client_.connected();
    }
    if (!connectZmq()) {
        log(LogLevel::ERROR, "Failed to connect to recording service");
        return;
    }
    // Connecting is asynchronous: give a fresh connection a moment before the first request.
    if (!wasConnected) {
        // The sleep is charged to the call: of a full 2200 ms it leaves at most 2000 for the
        // request.
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(std::chrono::milliseconds(200), callTimeLeft()));
    }

    json reply;
    bool answered = false;
    {
        std::lock_guard<std::mutex> lock(service_mutex_);
        reply = sendZmqRequestWithReplyLocked(request("start_playback", recording_id_ + "_play", args));
        answered = client_.lastAnswered();
    }
    if (!succeeded(reply)) {
        std::string message = "non-object response";
        if (reply.is_object()) {
            const auto it = reply.find("message");
            message = it != reply.end() && it->is_string() ? it->get<std::string>() : "";
        }
        // The service's text is quoted only in part: a log line and the signal's reply stay bounded.
        log(LogLevel::ERROR, "start_playback failed: " + wek::utils::logExcerpt(message));
        // The session held for this recording is not resumed: a service that answers ends it,
        // one that does not cannot be told, and the node forgets it either way.
        if (answered) {
            // endSession takes service_mutex_ itself, so it has to come before the lock below.
            endSession();
        } else {
            playback_id_.clear();
            dropHeld();
        }
        std::lock_guard<std::mutex> lock(service_mutex_);
        disconnectZmqLocked();
        return;
    }
    // Copied on purpose: value() returns a temporary, and objectOrEmpty may hand back a reference
    // to it.
    const json data = objectOrEmpty(reply.value("data", json()));
    const auto idIt = data.find("playbackId");
    const std::string previousId = playback_id_;
    // Without a string id in the reply the recording id is used, because an empty playback_id_
    // means "no session" to the other methods.
    playback_id_ = idIt != data.end() && idIt->is_string() ? idIt->get<std::string>() : recording_id_;
    session_recording_ = recording_id_;
    // What a pause held back belongs to the session resumed, and to no other.
    if (playback_id_ != previousId) dropHeld();

    // Rates outside 1-20000 Hz are refused: a rate of 1e9 would ask for batches without pausing.
    const double reported = reportedRate(data);
    const bool fromService = reported >= 1;
    // The reported rate wins: with 250 from the service and 500 in the settings, playback runs at
    // 250.
    const double rate = fromService ? reported : sample_rate_;
    if (!fromService && sample_rate_ <= 0) {
        log(LogLevel::ERROR,
            "Cannot play: sampleRate unknown (recording metadata is missing or 0). Re-record after the latest "
            "fixes to repair.");
        // start_playback has already succeeded, so the service holds a session that must be ended
        // before giving up.
        endSession();
        return;
    }
    // Compared as a double, so an infinite or huge reported rate is refused before the cast to
    // int32_t.
    if (rate < kMinSampleRate || rate > kMaxSampleRate) {
        log(LogLevel::ERROR, "Cannot play: sampleRate outside the range 1-20000 Hz",
            {{"sampleRate", rate}, {"from", fromService ? "recording service" : "setting"}});
        endSession();
        return;
    }
    sample_rate_ = static_cast<int32_t>(rate);
    // Set before the thread exists: the loop tests it first, and a later store could overwrite the
    // false written by a loop that ended at once.
    playing_ = true;
    playback_thread_ = std::thread(&PlaybackNode::playbackLoop, this);
    log(LogLevel::INFO, "Playback started",
        {{"recordingId", recording_id_}, {"sampleRate", sample_rate_}, {"streamIntervalMs", stream_interval_ms_}});
}

// Needs the playback thread stopped and service_mutex_ free. The reply is ignored: the node
// forgets the session even if the service refuses or stays silent.
void PlaybackNode::endSession() {
    if (playback_id_.empty()) return;
    {
        std::lock_guard<std::mutex> lock(service_mutex_);
        if (client_.connected())
            (void)sendZmqRequestWithReplyLocked(request("stop_playback", playback_id_ + "_stop", nextBatchRequest()));
    }
    playback_id_.clear();
    session_recording_.clear();
    dropHeld();
}

void PlaybackNode::endPlayback(const char* operation, const char* suffix, const char* message) {
    // Joining first means no get_next_batch can follow the request. Unlike endSession, this keeps
    // playback_id_ and the held batch, so a PLAY of the same recording can go on from there.
    stopPlaybackThread();
    if (!playback_id_.empty()) {
        std::lock_guard<std::mutex> lock(service_mutex_);
        if (client_.connected()) {
            (void)sendZmqRequestWithReplyLocked(request(operation, playback_id_ + suffix, nextBatchRequest()));
        }
    }
    log(LogLevel::INFO, message);
}

void PlaybackNode::pausePlayback() { endPlayback("pause_playback", "_pause", "Playback paused"); }

void PlaybackNode::stopPlayback() {
    // endSession clears the id and the held batch, both of which a running loop uses.
    stopPlaybackThread();
    endSession();
    log(LogLevel::INFO, "Playback stopped");
}

// The playback thread is not stopped: it reads the atomic speed_ for each chunk, so the new speed
// applies from the next chunk on. A request of 8 becomes 4.0, 0.1 becomes 0.25, and no argument
// means 1.0.
void PlaybackNode::setSpeed(const json& rawArgs) {
    const json& args = objectOrEmpty(rawArgs);
    const double asked = args.contains("speed") ? args["speed"].get<double>() : 1.0;
    const double speed = std::max(std::min(asked, 4.0), 0.25);
    if (asked < 0.25 || asked > 4.0) {
        log(LogLevel::WARNING, "Speed outside the range 0.25-4.0, clamped",
            {{"requested", asked}, {"speed", speed}, {"range", "0.25-4.0"}});
    }
    speed_ = speed;
    {
        std::lock_guard<std::mutex> lock(service_mutex_);
        if (client_.connected()) {
            (void)sendZmqRequestWithReplyLocked(
                request("set_speed", playback_id_ + "_speed", {{"playbackId", playback_id_}, {"speed", speed}}));
        }
    }
    log(LogLevel::INFO, "Speed set", {{"speed", speed}});
}

// Moves the session to the start of a window before the target, emits the samples up to the target
// at once, then seeks to the target itself and pauses the service. A target of 12000000 us with a
// half window of 5 s starts at 7000000; at 250 Hz that is 1250 samples. The node stays stopped
// until the next PLAY.
void PlaybackNode::seekPlayback(const json& rawArgs) {
    const json& args = objectOrEmpty(rawArgs);
    const auto target = args.value("timestampUs", int64_t{0});
    // Kept within 1 to 30 s: 0 becomes 1 and 100 becomes 30.
    const auto half = std::max<int64_t>(std::min<int64_t>(args.value("halfWindowSec", int64_t{5}), 30), 1);
    log(LogLevel::INFO, "SEEK received", {{"timestampUs", target}, {"halfWindowSec", half}});
    stopPlaybackThread();
    dropHeld();  // the session moves: what a pause held back is no longer next
    if (playback_id_.empty()) {
        log(LogLevel::WARNING, "Seek: no playback session");
        return;
    }
    const int64_t halfUs = half * 1000000;
    // Near the start the window is cut at 0: a target of 2000000 us with 5 s gives a span of 2 s,
    // or 500 samples at 250 Hz.
    const int64_t windowStart = target > halfUs ? target - halfUs : 0;
    {
        std::lock_guard<std::mutex> lock(service_mutex_);
        if (!client_.connected()) {
            log(LogLevel::WARNING, "Seek: ZMQ not connected");
            return;
        }
        const json reply = sendZmqRequestWithReplyLocked(request(
            "start_playback", playback_id_ + "_burst_start", {{"recordingId", recording_id_}, {"playbackId", playback_id_}}));
        if (!succeeded(reply)) log(LogLevel::WARNING, "Burst start_playback failed, continuing without burst");
    }
    // Outside the block above, since exchange takes service_mutex_ itself. A failure here ends the
    // seek, because a burst would then start from the wrong position.
    const json seekReply =
        exchange("seek", playback_id_ + "_seek", {{"playbackId", playback_id_}, {"timestampUs", windowStart}});
    if (!succeeded(seekReply)) {
        log(LogLevel::WARNING, "Seek failed", {{"response", compactText(seekReply)}});
        return;
    }
    const double span = target > windowStart ? static_cast<double>(target - windowStart) : 0.0;
    // Computed in double and clamped, so a long span at a high rate cannot overflow the count. A
    // target of 0 or less gives 0, which skips the burst but not the second seek.
    const int32_t count = clampToInt32(std::trunc(span * sample_rate_ / 1000000.0));
    if (count >= 1) burstOutputBatches(count);

    // The burst can leave the service past the target: if 1250 samples are wanted and batches hold
    // 100, the thirteenth batch is emitted only in half, yet the service has moved on by all of
    // it.
    const json realign = exchange("seek", playback_id_ + "_realign", {{"playbackId", playback_id_}, {"timestampUs", target}});
    if (!succeeded(realign)) {
        log(LogLevel::WARNING, "Burst realign-seek failed; play-after-seek may show a small gap",
            {{"response", compactText(realign)}});
    }
    log(LogLevel::INFO, "Seek burst complete",
        {{"requestedUs", target}, {"windowStartUs", windowStart}, {"halfWindowSec", half}, {"targetSamples", count}});
    std::lock_guard<std::mutex> lock(service_mutex_);
    if (client_.connected()) {
        (void)sendZmqRequestWithReplyLocked(request("pause_playback", playback_id_ + "_burst_pause", nextBatchRequest()));
    }
}

// Runs on the signal's thread after the playback thread was joined, so it can share the counters
// of sampleless replies without a lock. Batches go out whole and unpaced until count is reached,
// the service fails or ends, time runs out, or too many replies bring no samples.
void PlaybackNode::burstOutputBatches(int32_t count) {
    int32_t samples = 0;
    int32_t batches = 0;
    int emptyInRow = 0;
    auto lastSample = Clock::now();
    while (samples < count) {
        if (callTimeLeft() <= kBurstReserve) {
            log(LogLevel::WARNING, "Seek burst cut short: the signal's time ran out",
                {{"samplesOutput", samples}, {"maxSamples", count}});
            break;
        }
        json reply;
        {
            std::lock_guard<std::mutex> lock(service_mutex_);
            reply = sendZmqRequestWithReplyLocked(request("get_next_batch", "", nextBatchRequest()),
                                                  std::min(kBatchTimeout, callTimeLeft() - kBurstReserve));
        }
        const BatchReply batch = BatchReply::fromReply(reply);
        if (batch.kind == BatchReply::Kind::Failed || batch.kind == BatchReply::Kind::Ended) break;
        if (batch.kind != BatchReply::Kind::Samples) {
            noteSamplelessReply(batch);
            // emptyInRow belongs to this burst alone; empty_run_ serves the log and may still hold
            // a run from before the seek.
            if (++emptyInRow >= kBurstEmptyRepliesLimit || Clock::now() - lastSample >= kBurstIdleLimit) {
                log(LogLevel::WARNING, "Seek burst ended early: the recording service sends no samples",
                    {{"emptyReplies", emptyInRow}, {"samplesOutput", samples}, {"maxSamples", count}});
                break;
            }
            // No busy loop against a service that has nothing: ask again a chunk's time later.
            std::this_thread::sleep_for(std::min<Clock::duration>(emptyReplyWait(), callTimeLeft()));
            continue;
        }
        endSamplelessRun();
        emptyInRow = 0;
        lastSample = Clock::now();
        // The last batch is cut to fit: with 1200 of 1250 samples sent, a batch of 100 gives 50.
        // samples therefore never passes count.
        const auto kept = std::min<std::size_t>(batch.timestamps.size(), static_cast<std::size_t>(count - samples));
        emit(batch, 0, kept);
        ++batches;
        samples += static_cast<int32_t>(kept);
    }
    flushMalformedWarnings();
    log(LogLevel::INFO, "Burst output complete",
        {{"batchesOutput", batches}, {"samplesOutput", samples}, {"maxSamples", count}});
}

// Called on the playback thread while playing and on the signal's thread in a burst, in both cases
// with no lock of this class held. Without a callback nothing is built, but the caller's pacing
// and counting go on.
void PlaybackNode::emit(const BatchReply& batch, std::size_t begin, std::size_t count) {
    if (!produce_callback_) return;
    const Packet packet = batch.block(begin, count, sample_rate_);
    produce_callback_(packet, std::nullopt);
}

void PlaybackNode::warnMalformed(const BatchReply& batch) {
    std::lock_guard<std::mutex> lock(warn_mutex_);
    // Stored even when the throttle keeps this warning back, so that the flush can name the latest
    // problem.
    last_malformed_problem_ = batch.problem;
    const auto since = malformed_.count();
    if (!since) return;
    malformed_reported_ = malformed_.total();
    log(LogLevel::WARNING, "Malformed batch ignored", {{"problem", batch.problem}, {"count", *since}});
}

void PlaybackNode::flushMalformedWarnings() {
    std::lock_guard<std::mutex> lock(warn_mutex_);
    // If 5 batches were malformed and the last warning came at the first, this reports the other
    // 4; with none outstanding it says nothing.
    const auto total = malformed_.total();
    if (total == malformed_reported_) return;
    log(LogLevel::WARNING, "Malformed batch ignored",
        {{"problem", last_malformed_problem_}, {"count", total - malformed_reported_}});
    malformed_reported_ = total;
}

void PlaybackNode::endWithFailure(const std::string& reason) {
    // No lock or notify is needed: this runs on the playback thread, the only one that waits on
    // pace_cv_. The thread stays joinable until the next stopPlaybackThread.
    playing_ = false;
    // An ERROR: the runner counts it in the node's errors; the next signal says it again.
    log(LogLevel::ERROR, "get_next_batch failed, stopping playback", {{"error", reason}});
    std::lock_guard<std::mutex> lock(ended_mutex_);
    ended_by_failure_ = reason;
}

std::string PlaybackNode::takeEndingFailure() {
    std::lock_guard<std::mutex> lock(ended_mutex_);
    // The exchange leaves an empty string, so a failure is told to one signal only.
    return std::exchange(ended_by_failure_, std::string());
}

// Each pass takes one batch, held or newly requested, deals with the kinds that carry no samples,
// and emits the rest chunk by chunk. Stopping clears playing_, which ends the current wait; what
// is left of the batch is then held for a resume.
void PlaybackNode::playbackLoop() {
    log(LogLevel::INFO, "Playback loop started", {{"streamIntervalMs", stream_interval_ms_}, {"sampleRate", sample_rate_}});
    lost_run_ = 0;
    try {
        const std::size_t chunk = chunkSamples();
        // Deadlines are added to this time and not measured from each wakeup, so small delays do
        // not add up.
        auto next = Clock::now();
        while (playing_ && started_) {
            BatchReply batch;
            json reply;
            std::size_t offset = 0;
            if (held_.kind == BatchReply::Kind::Samples) {
                // The rest of the batch a pause interrupted comes before anything the service sends next.
                batch = std::move(held_);
                offset = held_offset_;
                dropHeld();
            } else {
                bool madeUp = false;
                {
                    std::lock_guard<std::mutex> lock(service_mutex_);
                    // The lock is held while waiting for the reply, up to 750 ms, so a SET_SPEED
                    // arriving meanwhile has to wait for it.
                    reply = sendZmqRequestWithReplyLocked(request("get_next_batch", "", nextBatchRequest()),
                                                          kBatchTimeout);
                    // Read under the same lock, before a request from the signal's thread can
                    // replace what the client last saw.
                    madeUp = client_.lastMadeUp();
                }
                batch = BatchReply::fromReply(reply);
                if (madeUp) {
                    // No reply in time, or an empty or unparsable one: skipped and asked again, as a
                    // malformed batch is, until too many come in a row.
                    batch.kind = BatchReply::Kind::Malformed;
                    batch.problem = "no usable reply: " + replyMessage(reply);
                    // Nine lost replies in a row are survived and the tenth ends the playback. A
                    // usable reply, even one without samples, sets the count back to 0.
                    if (++lost_run_ >= kLostRepliesLimit) {
                        endWithFailure("no usable reply to " + std::to_string(lost_run_) +
                                       " requests in a row (the last: " + replyMessage(reply) + ")");
                        break;
                    }
                } else {
                    lost_run_ = 0;
                }
            }
            // A reply that did arrive but reports no success ends the playback at once, without
            // another try.
            if (batch.kind == BatchReply::Kind::Failed) {
                endWithFailure(replyMessage(reply));
                break;
            }
            if (batch.kind == BatchReply::Kind::Ended) {
                log(LogLevel::INFO, "Playback completed");
                // playback_id_ stays, so a SEEK after the end still has a session to work with.
                playing_ = false;
                break;
            }
            if (batch.kind != BatchReply::Kind::Samples) {
                noteSamplelessReply(batch);
                // No busy loop against a service that has nothing: ask again when the next chunk is due.
                next = std::max(next, Clock::now() + emptyReplyWait());
                waitUntil(next);
                continue;
            }
            endSamplelessRun();
            const std::size_t n = batch.timestamps.size();
            // The service's cursor is past this batch: whatever a pause leaves of it is kept.
            bool interrupted = !playing_;
            while (!interrupted && offset < n) {
                // The last chunk may be shorter: 100 samples in chunks of 12 give eight full ones
                // and one of 4.
                const std::size_t k = std::min(n - offset, chunk);
                emit(batch, offset, k);
                // 12 samples at 250 Hz and speed 2 last 24000 us. The speed is read again for each
                // chunk.
                const double us = std::trunc(static_cast<double>(k) * 1000000.0 / (speed_.load() * sample_rate_));
                next += std::chrono::microseconds(static_cast<int64_t>(us));
                const auto now = Clock::now();
                // A lag of 150 ms is made up by shorter waits; one of 250 ms is dropped and the
                // schedule starts again from now.
                if (next + std::chrono::milliseconds(200) < now) next = now;  // no catching up on long lags
                offset += k;
                // Leaves before the wait, so a batch that is fully emitted never counts as
                // interrupted; its last chunk is timed by the wait after the hold check.
                if (offset >= n) break;
                interrupted = !waitUntil(next) || !playing_;
            }
            // Reached with samples left only when playing_ was cleared. Storing them before the
            // thread ends lets the next loop find them after the join.
            if (offset < n) {
                hold(std::move(batch), offset);
                break;
            }
            waitUntil(next);
        }
    } catch (const std::exception& e) {
        // An exception that left the thread's function would terminate the process, so a JSON
        // error or a throwing callback ends only the playback.
        playing_ = false;
        log(LogLevel::ERROR, "Playback loop failed", {{"error", e.what()}});
    }
    // Runs after a normal end and after a caught exception alike, so warnings held back by the
    // throttle are still counted.
    flushMalformedWarnings();
    log(LogLevel::INFO, "Playback loop ended");
}
