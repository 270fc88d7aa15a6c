#pragma once

#include <spdlog/sinks/base_sink.h>

#include "core/utils/report_throttle.hpp"

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

namespace wek::utils {

// File sink that refuses to follow a symbolic link or write into anything but a regular
// file, since its fixed path lies in a world-writable folder. Several of our programs share
// the file: each writer holds a shared flock on it for as long as it is open, and a sink
// empties the file on open only when it gets the exclusive lock, that is when no live writer
// has it open, and the file is still the one at the path (not the backup of a rotation made
// meanwhile, which it then leaves for the new file); otherwise it appends.
//
// The file rotates: a line that would take it past maxBytes first renames it to the backup
// (the path with ".1" before its extension, replacing an older backup) and starts a new file,
// so the log and its backup hold about twice maxBytes (three times at most). A writer whose file another program
// has rotated away reopens the path. A rotation happens only under an exclusive flock on the
// path with ".lock" appended, so no backup is renamed over by a second rotation; a writer that
// cannot have that lock at once (another program holds it, or it cannot be opened) does not
// wait for it: it appends and tries again with a later line, up to twice maxBytes; there it
// waits a few ms at most, then drops the line.
// A file at the path that is not ours (a link, a FIFO, another user's file) is never written:
// the constructor throws, and a writer that finds one after a rotation drops its lines. Drops
// are said on standard error, and their count is told (there and in the log) once lines are
// written again, each at most once a second.
class SafeFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    static constexpr std::size_t kDefaultMaxBytes = 10 * 1024 * 1024;

    enum class Opening {
        Shared,           // the shared log: emptied by the first of our programs to open it
        StandardStreams,  // a daemon's own log: appended to, and kept as standard output and error
    };

    explicit SafeFileSink(const std::string& path, std::size_t maxBytes = kDefaultMaxBytes,
                          Opening opening = Opening::Shared);
    ~SafeFileSink() override;
    SafeFileSink(const SafeFileSink&) = delete;
    SafeFileSink& operator=(const SafeFileSink&) = delete;

    // "dir/name.ext" -> "dir/name.1.ext" (as spdlog's rotating sink names its first backup).
    static std::string backupPath(const std::string& path);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    // Makes room for a line of this many bytes; false when there is no file to write to.
    bool makeRoom(std::size_t incoming);
    // Empties the opened file on a first start, or joins the writers that hold it.
    void claimOrJoin();
    void reopen();
    void ontoStandardStreams();
    // Tells on standard error, once until a line is written again, why lines are dropped.
    void sayDropping(const std::string& why);

    std::string path_;
    std::string backup_;
    std::string lockPath_;  // the path with ".lock" appended: held while a rotation runs
    std::size_t maxBytes_;
    Opening opening_;
    int fd_ = -1;
    bool shared_ = false;        // our shared lock on fd_ is held
    // Lines dropped and not yet told of, why, and whether the dropping was said; each is said
    // on standard error at most once a second.
    std::size_t dropped_ = 0;
    std::string dropping_;
    bool dropSaid_ = false;
    ReportThrottle dropReports_;
    ReportThrottle resumeReports_;
};

namespace testHooks {
// Called by the constructor of a shared log between opening the path and locking it, where
// another program may rotate the opened file away.
inline std::function<void()> afterSharedLogOpened;
}  // namespace testHooks

// Opens path for writing without following links; throws std::runtime_error, in words naming
// the path, when it is a link, not a regular file, or another user's file. Shared with the PID
// file and the daemon's log.
int openRegularFileNoFollow(const std::string& path, int extraFlags, int mode);

}  // namespace wek::utils
