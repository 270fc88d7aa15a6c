// The root-terminal update sequence of the firmware feature.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/device/features/firmware_feature.hpp"
#include "core/device/websocket_client.hpp"
#include "core/utils/logger.hpp"

namespace wek::device::stubs::kadrel::features {

namespace logger = wek::utils::logger;
using Clock = std::chrono::steady_clock;

namespace {

// A shorter command frame is filled up to this length with zero bytes; a longer one goes out at
// its own length.
constexpr std::size_t kFrameBytes = 64;
// The DATA command announces this size for each block, so the last block is padded to it too.
constexpr std::size_t kBlockBytes = 32768;
constexpr auto kFlashPass = std::chrono::seconds(10);

bool contains(const std::string& line, std::string_view text) { return line.find(text) != std::string::npos; }
// An acknowledgement is looked for as "TMRK:ACK", which neither refusal contains: in both, an N
// follows the colon.
bool rejected(const std::string& line) { return contains(line, "TMRK:NACK") || contains(line, "TMRK:NCK"); }

// Zero bytes count as blanks, so a reading with zero padding around it still parses.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; }

// The key's percentage in a progress line, or -1. A progress line holds only "ERAS=" and
// "FLAS=" readings separated by blanks, each a whole number from 0 to 100 of at most three
// digits (blanks may follow the "="): "ERAS=3 FLAS=10 FLAS=60" gives FLAS 60. Any other text in
// the line ("error: FLAS=100 not reached", "FLAS=100%"), a number past 100, more digits
// ("FLAS=0100") or digits running into letters makes it no progress line.
std::int32_t parsePercent(const std::string& line, const std::string& key) {
    if (line.empty() || key.empty()) return -1;
    static constexpr std::string_view kKeys[] = {"ERAS=", "FLAS="};
    // Stays -1 when the line is a proper progress line but holds only the other key's readings.
    std::int32_t found = -1;
    std::size_t i = 0;
    const std::size_t n = line.size();
    while (i < n && blank(line[i])) ++i;
    if (i == n) return -1;
    while (i < n) {
        std::string_view reading;
        for (const auto k : kKeys) {
            if (line.compare(i, k.size(), k) == 0) reading = k;
        }
        if (reading.empty()) return -1;
        i += reading.size();
        while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
        const std::size_t digitsFrom = i;
        std::int32_t value = 0;
        while (i < n && line[i] >= '0' && line[i] <= '9') {
            value = value * 10 + (line[i] - '0');
            // Tested before the digit is counted: at the fourth digit i - digitsFrom is 3, so
            // "0100" is refused although its value is 100. Stopping here also keeps value far from
            // overflow.
            if (value > 100 || i - digitsFrom >= 3) return -1;
            ++i;
        }
        if (i == digitsFrom) return -1;
        if (i < n && !blank(line[i])) return -1;
        // A later reading of the same key replaces an earlier one, so the last in the line counts.
        if (reading == key) found = value;
        while (i < n && blank(line[i])) ++i;
    }
    return found;
}

// The image file, read whole after the checks; an empty error text means success.
struct Image {
    std::string bytes;
    std::string error;
};

// A file of exactly maxBytes is still accepted. The caller must look at error first, since bytes
// stays empty when a check fails.
Image readImage(const std::string& path, std::uint32_t maxBytes) {
    Image image;
    // Non-blocking, so that a FIFO or a device cannot hold the open; checked before any read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        image.error = "Firmware image not found: " + path;
        return image;
    }
    struct stat st {};
    // The checks ask the open descriptor, not the path, so the file examined is the one read below
    // even if the path is pointed elsewhere meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        image.error = "Firmware image is not a regular file: " + path;
    } else if ((st.st_uid != ::geteuid() && st.st_uid != 0) || (st.st_mode & (S_IWOTH | S_IWGRP))) {
        // Whatever path names it: only ours or root's, and nobody else's to change (neither its
        // group's nor others'), is flashed.
        image.error = "Firmware image not trusted: " + path;
    } else if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
        image.error = "Firmware image too large: " + path;
    } else {
        image.bytes.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (got < image.bytes.size()) {
            const ssize_t n = ::read(fd, image.bytes.data() + got, image.bytes.size() - got);
            // A signal may interrupt the read before it delivers anything; that is no error, and
            // the same range is asked for again.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        image.bytes.resize(got);
        if (image.bytes.empty()) image.error = "Firmware image is empty: " + path;
    }
    ::close(fd);
    return image;
}

}  // namespace

// For "PERM" and "ROOT" the frame is "TMRK$TYPE=PERM,VAL=ROOT$", 24 characters, followed by 40
// zero bytes. True means only that the frame was sent; the terminal's answer comes later as a
// line.
bool FirmwareFeature::sendTmrk(const std::string& type, const std::string& value) {
    if (!rootTerminalClient_) return false;
    std::string frame = "TMRK$TYPE=" + type + ",VAL=" + value + "$";
    emitLog("\xE2\x86\x92 " + frame);
    if (frame.size() < kFrameBytes) frame.resize(kFrameBytes, '\0');
    return rootTerminalClient_->sendBinary(frame);
}

// Goes through the device connection, not the root terminal, and reports nothing back: without a
// device client it does nothing, and the caller learns of an effect only from the terminal's
// lines. An empty terminalCommand is sent as JSON null.
void FirmwareFeature::sendRootCommand(const std::string& command, const std::string& terminalCommand) {
    if (!deviceClient_) return;
    const nlohmann::json message = {
        {"command_type", "root"},
        {"payload",
         {{"batch_id", 1},
          {"commands",
           nlohmann::json::array({{{"cmd_id", 1},
                                   {"command", command},
                                   {"term_cmd", terminalCommand.empty() ? nlohmann::json(nullptr)
                                                                        : nlohmann::json(terminalCommand)}}})}}}};
    emitLog("\xE2\x86\x92 root: " + command);
    deviceClient_->send(message.dump());
}

// Takes lines off the queue until one matches; those before it are used up and no later step sees
// them. A refusal, the timeout or the end of the update gives false. The predicate runs with
// lineMutex_ held, so it must not lock it again.
bool FirmwareFeature::waitForLine(const std::function<bool(const std::string&)>& predicate, std::int32_t timeoutMs) {
    // The step's own timeout never outlasts the whole update: with 5000 ms allowed but 2000 ms
    // left, it waits 2000 ms.
    const auto deadline = std::min(Clock::now() + std::chrono::milliseconds(timeoutMs), updateDeadline_);
    std::unique_lock lock(lineMutex_);
    while (true) {
        if (!updateRunning_) return false;
        // Queued lines are used up before the clock is looked at, so an answer that came in just
        // before the deadline still counts.
        while (!lines_.empty()) {
            const std::string line = lines_.take();
            if (predicate(line)) return true;
            if (rejected(line)) return false;
        }
        if (Clock::now() >= deadline) return false;
        // Releases lineMutex_ while waiting, so that lines can be queued. It may also wake without
        // a reason, hence the loop around it.
        lineAvailable_.wait_until(lock, deadline);
        // If time ran out but lines are waiting, the loop goes round once more to look at them.
        if (Clock::now() >= deadline && lines_.empty()) return false;
    }
}

// The wait starts only if the frame was sent. An acknowledgement does not say which command it
// answers, so each command must be answered before the next is sent.
bool FirmwareFeature::sendAndAwaitAck(const std::string& type, const std::string& value) {
    return sendTmrk(type, value) &&
           waitForLine([](const std::string& line) { return contains(line, "TMRK:ACK"); },
                       static_cast<std::int32_t>(settings_.ackTimeoutMs));
}

bool FirmwareFeature::pastDeadline() const { return Clock::now() >= updateDeadline_; }

void FirmwareFeature::fail(const std::string& message) {
    // Once the deadline has passed, a step's timeout is often just its consequence, so the
    // deadline is named first and the step's message follows in brackets.
    const std::string said =
        pastDeadline() ? "Firmware update did not end within its deadline of " + std::to_string(settings_.deadlineMs) +
                             " ms (" + message + ")"
                       : message;
    logger::error("[FirmwareFeature] OTA failed: {}", said);
    // Released first: a client told of the end may start the next update at once.
    updateRunning_ = false;
    emitDone(false, said);
}

// Returns true once a reading of FLAS 100 arrives. On false the caller has nothing to report:
// either fail() has already done so, or updateRunning_ was cleared elsewhere.
bool FirmwareFeature::followFlash() {
    // Only a percentage above the last one of its phase is progress: a terminal that talks on
    // without getting anywhere is as stuck as a silent one.
    auto lastProgress = Clock::now();
    // Starting below 0 makes a first reading of 0 count as progress.
    std::int32_t erased = -1;
    std::int32_t flashed = -1;
    const auto quietLimit = std::chrono::milliseconds(settings_.quietLimitMs);
    // A headset that restarts (or a terminal that goes) mid-flash sends no more progress: the
    // update ends then, not at the quiet limit. A loss since FLASHIMG counts too.
    const std::uint64_t losses = flashLosses_;
    const auto lost = [&] { return terminalWatch_->losses != losses || !rootTerminalClient_->isConnected(); };
    while (updateRunning_) {
        std::string line;
        bool got = false;
        {
            // The lock covers just the wait and the taking of one line; progress and failure are
            // reported after it is released.
            std::unique_lock lock(lineMutex_);
            // Whichever limit comes first ends the pass: with 4 s of the quiet limit left, it
            // lasts 4 s instead of 10.
            const auto passEnd = std::min({Clock::now() + kFlashPass, lastProgress + quietLimit, updateDeadline_});
            lineAvailable_.wait_until(lock, passEnd, [&] { return !lines_.empty() || !updateRunning_ || lost(); });
            if (!lines_.empty()) {
                line = lines_.take();
                got = true;
            }
        }
        if (!updateRunning_) return false;
        // Loss is considered only when no line was taken, so lines already queued are worked off
        // first, and a final "FLAS=100" among them still completes the update.
        if (!got && lost()) {
            fail("Root Terminal connection lost during the flash (the headset may have restarted)");
            return false;
        }
        if (got && rejected(line)) {
            fail("Device rejected flash (NACK)");
            return false;
        }
        if (const std::int32_t erase = got ? parsePercent(line, "ERAS=") : -1; erase >= 0) {
            emitProgress("erase", erase, "Erasing partition");
            // Every reading is shown to the client, but just a higher one restarts the quiet
            // limit: of 40, 40, 35 and 41, the first and the last do.
            if (erase > erased) {
                erased = erase;
                lastProgress = Clock::now();
            }
        }
        if (const std::int32_t flash = got ? parsePercent(line, "FLAS=") : -1; flash >= 0) {
            emitProgress("flash", flash, "Flashing firmware");
            if (flash >= 100) return true;
            if (flash > flashed) {
                flashed = flash;
                lastProgress = Clock::now();
            }
        }
        // Checked after each pass, with or without a line. If the deadline is what ran out, fail()
        // words the message accordingly.
        if (pastDeadline() || Clock::now() - lastProgress >= quietLimit) {
            fail("Flash progress timed out");
            return false;
        }
    }
    return false;
}

// Runs the whole update on the calling thread, one blocking step after another: image, terminal,
// boot mode, ROOT permission, STARTOTA, blocks, ENDOFOTA, FLASHIMG, then the flash itself. The
// first step that fails ends it through fail().
void FirmwareFeature::runOtaSequence(std::string imagePath, std::string target) {
    // Set before anything else, because waitForLine, followFlash and fail all measure against it;
    // reading the image counts towards it as well.
    updateDeadline_ = Clock::now() + std::chrono::milliseconds(settings_.deadlineMs);
    const Image image = readImage(imagePath, settings_.maxImageBytes);
    if (!image.error.empty()) return fail(image.error);
    const std::string& bytes = image.bytes;
    logger::info("[FirmwareFeature] Starting OTA: {} ({} bytes) → target {}", imagePath, bytes.size(), target);
    if (!ensureTerminalConnected()) return fail("Root Terminal channel not reachable");
    {
        std::lock_guard lock(lineMutex_);
        // Lines left from before could hold an old acknowledgement, which would be taken for the
        // answer to a new command.
        lines_.clear();
    }

    emitProgress("boot", 0, "Entering boot mode");
    sendRootCommand("tamrik_boot_mode", "");
    // Missing this line is not fatal: the PERM step that follows shows whether the terminal
    // answers.
    if (!waitForLine([](const std::string& line) { return contains(line, "TMRK:POR"); },
                     static_cast<std::int32_t>(settings_.porTimeoutMs))) {
        logger::warn("[FirmwareFeature] No TMRK:POR after boot mode — proceeding anyway");
    }
    // The settling pause is cut to the time left: 3000 ms with 1000 ms to go sleeps 1000 ms, and a
    // deadline already past gives 0, not a negative time.
    std::this_thread::sleep_for(
        std::min<Clock::duration>(std::chrono::milliseconds(settings_.bootSettleMs),
                                  std::max<Clock::duration>(Clock::duration::zero(), updateDeadline_ - Clock::now())));
    emitProgress("boot", 100, "Boot mode");

    emitProgress("root", 0, "Requesting ROOT access");
    if (!sendAndAwaitAck("PERM", "ROOT")) return fail("ROOT access not granted");
    emitProgress("root", 100, "ROOT access granted");
    if (!sendAndAwaitAck("CMND", "STARTOTA")) return fail("STARTOTA not acknowledged");

    emitProgress("transfer", 0, "Transferring image");
    std::size_t sent = 0;
    // An image of 70000 bytes goes as 32768, 32768 and 4464 bytes, the last padded with 28304
    // zeros, and reports 46, 93 and 100 percent.
    while (sent < bytes.size()) {
        if (!updateRunning_) return;
        const std::size_t length = std::min(bytes.size() - sent, kBlockBytes);
        // Each block needs two acknowledgements, one for this command and one for the block's
        // bytes.
        if (!sendAndAwaitAck("DATA", std::to_string(kBlockBytes))) return fail("DATA command not acknowledged");
        std::string block = bytes.substr(sent, length);
        block.resize(kBlockBytes, '\0');
        const bool blockSent = rootTerminalClient_->sendBinary(block);
        if (!blockSent || !waitForLine([](const std::string& line) { return contains(line, "TMRK:ACK"); },
                                       static_cast<std::int32_t>(settings_.ackTimeoutMs))) {
            return fail("Image chunk not acknowledged");
        }
        sent += length;
        // Counts image bytes without the padding, so the end is exactly 100. The product is made
        // in 64 bits because sent * 100 could overflow a 32-bit size.
        emitProgress("transfer", static_cast<std::int32_t>(static_cast<std::uint64_t>(sent) * 100 / bytes.size()),
                     "Transferring image");
    }
    if (!sendAndAwaitAck("CMND", "ENDOFOTA")) return fail("ENDOFOTA not acknowledged");
    // Noted before FLASHIMG is sent, so that a connection lost while its acknowledgement is
    // awaited is seen by followFlash as a loss.
    flashLosses_ = terminalWatch_->losses;
    if (!sendAndAwaitAck("CMND", "FLASHIMG")) return fail("FLASHIMG not acknowledged");

    emitProgress("erase", 0, "Erasing partition");
    if (!followFlash()) return;
    logger::info("[FirmwareFeature] OTA complete ({} bytes flashed)", bytes.size());
    updateRunning_ = false;
    emitDone(true, "Firmware update complete");
}

}  // namespace wek::device::stubs::kadrel::features
