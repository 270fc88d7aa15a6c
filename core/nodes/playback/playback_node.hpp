#pragma once

#include "core/nodes/node.hpp"
#include "core/nodes/playback/batch_reply.hpp"
#include "core/nodes/playback/recording_client.hpp"
#include "core/nodes/unknown_settings.hpp"
#include "core/utils/counted_report.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

// Source that replays a recorded session served by the recording service, paced in real time
// at an adjustable speed; driven by the signals PLAY, PAUSE, STOP, SEEK and SET_SPEED.
class PlaybackNode : public Node {
public:
    static constexpr const char* kDefaultEndpoint = "ipc:///tmp/wek-recording.sock";
    // A seek burst against a service that has no samples gives up after this many empty
    // replies in a row, or this long without a sample.
    static constexpr int kBurstEmptyRepliesLimit = 10;
    static constexpr std::chrono::seconds kBurstIdleLimit{10};
    // What one node call (a signal, onStop, onShutdown) may spend waiting for the service, so
    // that it ends within the runner's 3 s bound per call with room to spare.
    static constexpr std::chrono::milliseconds kCallBudget{2200};
    // The playback thread's wait for one batch: a call that ends the thread waits at most this.
    static constexpr std::chrono::milliseconds kBatchTimeout{750};
    // Replies lost (none in time, empty or unparsable) in a row after which the playback ends.
    static constexpr int kLostRepliesLimit = 10;
    // A seek's burst leaves this much of its call for the realigning seek and the pause.
    static constexpr std::chrono::milliseconds kBurstReserve{500};
    // After a reply without samples the next request waits one chunk's time, and at least this.
    static constexpr std::chrono::milliseconds kEmptyReplyMinWait{100};
    // Sampling rates the node plays (reported by the service or configured), Hz: a higher one
    // would make the paced loop ask for batches without ever waiting.
    static constexpr int32_t kMinSampleRate = 1;
    static constexpr int32_t kMaxSampleRate = 20000;

    PlaybackNode();
    ~PlaybackNode() override;
    void onData(const Packet& packet) override;
    void onShutdown() override;
    void onStart() override;
    void onStop() override;
    void onSignal(const std::string& signal, const nlohmann::json& args) override;

    // Body of the playback thread.
    __attribute__((visibility("default"))) void playbackLoop();

    // The recording-service client; Locked: the caller holds the service lock.
    bool connectZmq();
    void disconnectZmqLocked();
    bool sendZmqRequestLocked(const nlohmann::json& request);
    // Waits for the reply at most what is left of the current node call.
    nlohmann::json sendZmqRequestWithReplyLocked(const nlohmann::json& request);
    nlohmann::json sendZmqRequestWithReplyLocked(const nlohmann::json& request, std::chrono::milliseconds timeout);

private:
    using Clock = std::chrono::steady_clock;

    void startPlayback(const nlohmann::json& args);
    void pausePlayback();
    void stopPlayback();
    void seekPlayback(const nlohmann::json& args);
    void setSpeed(const nlohmann::json& args);
    void burstOutputBatches(int32_t count);

    // Starts the budget of a node call made by the runner.
    void beginCall();
    std::chrono::milliseconds callTimeLeft() const;
    void stopPlaybackThread();
    // The undelivered rest of a batch that a pause interrupted: played first on resume.
    void hold(wek::nodes::BatchReply batch, std::size_t offset);
    void dropHeld();
    // Ends the service session the node holds (stop_playback when connected) and forgets it.
    void endSession();
    // Pause or stop: ends the thread, tells a connected service, logs message.
    void endPlayback(const char* operation, const char* suffix, const char* message);
    static nlohmann::json request(const std::string& operation, const std::string& requestId,
                                  const nlohmann::json& payload);
    // One exchange under the service lock, within what is left of the current node call.
    nlohmann::json exchange(const std::string& operation, const std::string& requestId, const nlohmann::json& payload);
    nlohmann::json nextBatchRequest() const;
    void emit(const wek::nodes::BatchReply& batch, std::size_t begin, std::size_t count);
    void warnMalformed(const wek::nodes::BatchReply& batch);
    // Reports the malformed batches not warned of yet (at the end of a loop or burst).
    void flushMalformedWarnings();
    // False when the playing flag was cleared before the deadline.
    bool waitUntil(Clock::time_point deadline);
    // Samples per emitted chunk, and the wait after a reply without samples: one chunk's time
    // at the current speed, at least kEmptyReplyMinWait.
    std::size_t chunkSamples() const;
    Clock::duration emptyReplyWait() const;
    // A reply without samples (empty or malformed): counted in the run, warned of at most once a
    // second; a reply with samples ends the run.
    void noteSamplelessReply(const wek::nodes::BatchReply& batch);
    void endSamplelessRun();
    // Ends the playback loop on a failed "get_next_batch": an ERROR, kept for the next signal.
    void endWithFailure(const std::string& reason);
    std::string takeEndingFailure();

    std::atomic<bool> playing_{false};
    std::atomic<bool> started_{false};
    std::atomic<bool> shutdown_{false};
    std::atomic<double> speed_{1.0};
    std::thread playback_thread_;
    std::string recording_id_;
    std::string playback_id_;        // the session held at the service; empty when none
    std::string session_recording_;  // the recording of that session
    int32_t sample_rate_ = 0;
    int32_t stream_interval_ms_ = 50;
    // Written by the playback thread as it ends, read by the runner's thread after the join.
    wek::nodes::BatchReply held_;
    std::size_t held_offset_ = 0;
    // End of the current node call's budget (the runner's thread alone uses it).
    Clock::time_point call_deadline_{};

    std::mutex service_mutex_;
    std::string service_endpoint_ = kDefaultEndpoint;
    wek::nodes::RecordingClient client_;

    // Lets a stop end the wait between chunks at once.
    std::mutex pace_mutex_;
    std::condition_variable pace_cv_;

    // Malformed batches are warned of at most once a second, with the count since the last warning.
    std::mutex warn_mutex_;
    wek::CountedReport malformed_;
    uint64_t malformed_reported_ = 0;  // the total at the last warning
    std::string last_malformed_problem_;
    // The current run of replies without samples (one thread asks at a time).
    int64_t empty_run_ = 0;
    int64_t empty_run_reported_ = 0;
    wek::ReportThrottle empty_reports_;
    int lost_run_ = 0;  // the playback thread's run of lost replies
    std::mutex ended_mutex_;
    std::string ended_by_failure_;  // why the last playback loop failed, until a signal told it
};
