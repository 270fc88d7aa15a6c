#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/recording/i_writer.hpp"
#include "core/recording/loss_tally.hpp"
#include "core/recording/path_claim.hpp"
#include "core/recording/write_loss.hpp"
#include "core/recording/writer_log.hpp"

namespace ws_utils {

// Writes an EDF+ file through EDFlib. The metadata document describes the
// signals ("signals"), the patient and technician ("file") and the annotations;
// samples are buffered per signal and written in whole 1 s data records. A block that cannot be
// recorded (channels that do not match the signals, a record EDFlib refused) is reported through
// log (an ERROR at most once a second) and named by failure().
class EDFFileWriter : public IWriter {
public:
    // clock: where the once-a-second reports read the time (a test moves its own).
    explicit EDFFileWriter(WriterLog log = {}, wek::ReportClock clock = {})
        : log_(log), loss_(std::move(log), clock), clipped_(std::move(clock)) {}
    ~EDFFileWriter() override;
    EDFFileWriter(const EDFFileWriter&) = delete;
    EDFFileWriter& operator=(const EDFFileWriter&) = delete;

    // Throws std::filesystem::filesystem_error when the folder cannot be created, and
    // std::runtime_error when another writer (of any process) has the same file open.
    bool open(const std::string& directory, const std::string& subdirectory,
              const std::string& base_name, const std::string& metadata_json) override;
    void write(const std::vector<std::vector<double>>& channels,
               const std::vector<std::vector<double>>& timestamps) override;
    // EDF labels come from the metadata only.
    void write_header(const std::vector<std::string>& column_names) override;
    void close() override;
    bool is_open() const override;
    std::string data_path() const override;
    std::string failure() const override;
    // True once EDFlib refused a data record: nothing more is written to this file (the
    // failure is reported as lost blocks). Cleared by the next successful open. Takes no lock.
    bool failed() const { return failed_; }

    // Text of the EDF+ annotation that marks where the samples end when the last data record
    // had to be padded to its full second: onset the end, duration the padding.
    static constexpr const char* kEndAnnotation = "Recording ends; padding follows";

    // Samples outside their signal's physical range are clipped by EDFlib: a WARNING at most once
    // a second while recording, and an ERROR with the total when the file is closed.
    static constexpr const char* kClipping = "EDFFileWriter - samples outside their signal's physical range clipped";
    // Annotations that one record of annotation signals cannot hold get records of padding.
    static constexpr const char* kAnnotationPadding = "EDFFileWriter - records of padding added to hold every annotation";
    std::uint64_t samples_clipped() const { return clipped_.total(); }

    // Largest data record EDFlib writes for EDF+ (10 MB), in bytes.
    static constexpr std::int64_t kMaxRecordBytes = 10'000'000;

private:
    void close_locked();
    // Writes what the buffers hold as whole records, each signal padded with its last value,
    // and marks the real end with kEndAnnotation; also a first record for a file without any,
    // so that every file opens in a reader.
    void complete_last_record_locked();
    void warn(const std::string& message) const;
    // Counts the samples of one block outside each signal's range (writer lock held).
    // Appends the block to the buffers, each value outside its signal's physical range as the
    // nearest edge of it, and counts those.
    void append_clamped_locked(const std::vector<std::vector<double>>& channels);
    void report_clipping_locked(bool final_report);

    std::int32_t handle_ = -1;
    std::int32_t channel_count_ = 0;
    std::string data_path_;
    std::mutex mutex_;
    std::int32_t record_duration_ = 100000;  // EDFlib's unit is 10 us: 1 s records
    std::vector<std::int32_t> samples_per_record_;
    std::vector<std::vector<double>> buffers_;
    std::vector<double> pad_values_;  // per signal: its last sample, else 0 within its range
    std::int64_t records_written_ = 0;  // data records handed to EDFlib since open
    std::vector<std::pair<double, double>> ranges_;  // per signal: its physical minimum and maximum
    int annotation_signals_ = 1;        // annotations one data record holds
    std::int64_t annotations_kept_ = 0; // annotations EDFlib took at open
    PathClaim claim_;
    WriterLog log_;
    WriteLoss loss_;
    LossTally clipped_;  // samples; after loss_: both take the clock, and loss_ takes a copy
    std::atomic<bool> failed_{false};
};

}  // namespace ws_utils
