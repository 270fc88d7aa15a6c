#include "core/recording/edf_file_writer.hpp"

#include <edflib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/recording/edf_file_check.hpp"
#include "core/recording/process_registry.hpp"
#include "core/utils/json_limits.hpp"
#include "core/utils/logger.hpp"

namespace ws_utils {

namespace {

using nlohmann::json;

struct SignalSpec {
    std::string label;
    std::string dimension = "uV";
    double physical_min = -100.0;
    double physical_max = 100.0;
    int digital_min = -32768;
    int digital_max = 32767;
    int sample_rate = 250;
};

// Reads member `key` when present; false when it has the wrong type.
bool read_string(const json& entry, const char* key, std::string& out) {
    const auto it = entry.find(key);
    if (it == entry.end()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

bool read_number(const json& entry, const char* key, double& out) {
    const auto it = entry.find(key);
    if (it == entry.end()) return true;
    if (!it->is_number()) return false;
    out = it->get<double>();
    return std::isfinite(out);
}

// Integer members are truncated toward zero; lo..hi bounds the result.
bool read_int(const json& entry, const char* key, int lo, int hi, int& out) {
    const auto it = entry.find(key);
    if (it == entry.end()) return true;
    if (!it->is_number()) return false;
    const double v = std::trunc(it->get<double>());
    if (!(v >= lo && v <= hi)) return false;
    out = static_cast<int>(v);
    return true;
}

// Why `text` cannot stand in an EDF header field of `limit` characters (EDF headers are
// printable ASCII: EDFlib would cut a longer text and write another byte for any other).
std::optional<std::string> header_text_problem(const std::string& text, std::size_t limit) {
    for (const char c : text) {
        if (c < 0x20 || c > 0x7e) return fmt::format("is not printable ASCII, which EDF headers are");
    }
    if (text.size() > limit) return fmt::format("holds {} characters, EDF holds {}", text.size(), limit);
    return std::nullopt;
}

constexpr std::size_t kLabelChars = 16;
constexpr std::size_t kDimensionChars = 8;
// What EDFlib keeps of each in the 80-character EDF+ patient and recording fields; beyond, it
// cuts the text or runs it into the next subfield, and strict readers refuse the file.
constexpr std::size_t kPatientNameChars = 72;
constexpr std::size_t kTechnicianChars = 40;

const std::vector<std::string> kSignalKeys = {"label",       "dimension",   "physical_min", "physical_max",
                                              "digital_min", "digital_max", "sample_rate"};

// Everything EDFlib would refuse at the first sample write, or would write into a header that
// strict readers refuse, is refused here, before any file exists.
std::optional<std::string> parse_signal(const json& entry, std::size_t index, SignalSpec& spec) {
    if (!entry.is_object()) return "is not an object";
    spec.label = "ch" + std::to_string(index + 1);
    if (!read_string(entry, "label", spec.label)) return "has a \"label\" that is not a string";
    if (const auto problem = header_text_problem(spec.label, kLabelChars))
        return fmt::format("has a \"label\" that {}", *problem);
    if (!read_string(entry, "dimension", spec.dimension)) return "has a \"dimension\" that is not a string";
    if (const auto problem = header_text_problem(spec.dimension, kDimensionChars))
        return fmt::format("has a \"dimension\" that {}", *problem);
    if (!read_number(entry, "physical_min", spec.physical_min)) return "has an unusable \"physical_min\"";
    if (!read_number(entry, "physical_max", spec.physical_max)) return "has an unusable \"physical_max\"";
    if (!read_int(entry, "digital_min", -32768, 32767, spec.digital_min))
        return "has a \"digital_min\" that is not a 16-bit integer";
    if (!read_int(entry, "digital_max", -32768, 32767, spec.digital_max))
        return "has a \"digital_max\" that is not a 16-bit integer";
    if (!read_int(entry, "sample_rate", 1, std::numeric_limits<int>::max(), spec.sample_rate))
        return "has a \"sample_rate\" that is not a number of at least 1";
    if (spec.physical_min == spec.physical_max) return "has equal physical minimum and maximum";
    if (spec.digital_min >= spec.digital_max) return "has a digital minimum not below its maximum";
    return std::nullopt;
}

// Room left in a data record for EDFlib's annotation signal.
constexpr std::int64_t kAnnotationReserve = 4096;
// Room each further annotation signal takes in a data record (EDFlib's is under 128 bytes).
constexpr std::int64_t kAnnotationSignalBytes = 128;

// Seconds -> EDFlib's annotation unit of 100 us, to the nearest: a time a whole number of
// samples long must not lose one to the product's rounding.
bool to_annotation_units(double seconds, long long& out) {
    const double units = std::round(seconds * 10000.0);
    if (!std::isfinite(units) || std::fabs(units) > 9.0e18) return false;
    out = static_cast<long long>(units);
    return true;
}

// Annotations a file records: beyond, the padding that makes room for them would grow without
// bound (64 per 1 s record: 100000 take about 26 minutes of records).
constexpr std::int64_t kMaxAnnotations = 100000;
// Bytes of a description EDFlib writes.
constexpr std::size_t kAnnotationTextBytes = 40;

// The number of annotations EDFlib took.
std::int64_t write_annotations(int handle, const json& annotations, const WriterLog& writer_log) {
    std::int64_t kept = 0;
    std::int64_t index = -1;
    for (const auto& entry : annotations) {
        ++index;
        if (!entry.is_object()) continue;
        double onset = 0.0;
        double duration = 0.0;
        std::string description;
        long long onset_units = 0;
        long long duration_units = 0;
        if (!read_number(entry, "onset", onset) || !read_number(entry, "duration", duration) ||
            !read_string(entry, "description", description) || !to_annotation_units(onset, onset_units) ||
            !to_annotation_units(duration, duration_units)) {
            send_writer_log(writer_log, WriterLogLevel::Warning, "EDFFileWriter - annotation not recorded",
                            fmt::format("annotation {} is not an object of a finite \"onset\" and \"duration\" "
                                        "and a string \"description\"",
                                        index));
            continue;
        }
        if (kept == kMaxAnnotations) {
            send_writer_log(writer_log, WriterLogLevel::Warning, "EDFFileWriter - annotation not recorded",
                            fmt::format("annotations from {} on not recorded: a file holds at most {}", index,
                                        kMaxAnnotations));
            break;
        }
        // EDFlib keeps 40 bytes of a description: cut here, at a whole UTF-8 character, and said.
        if (description.size() > kAnnotationTextBytes) {
            std::size_t end = kAnnotationTextBytes;
            while (end > 0 && (static_cast<unsigned char>(description[end]) & 0xC0) == 0x80) --end;
            send_writer_log(writer_log, WriterLogLevel::Warning, "EDFFileWriter - annotation description cut",
                            fmt::format("annotation {}: {} of its {} bytes kept", index, end, description.size()));
            description.resize(end);
        }
        // EDFlib refuses a negative onset.
        if (edfwrite_annotation_utf8(handle, onset_units, duration_units, description.c_str()) != 0) {
            send_writer_log(writer_log, WriterLogLevel::Warning, "EDFFileWriter - annotation not recorded",
                            fmt::format("annotation {} at {} s refused by EDFlib", index, onset));
            continue;
        }
        ++kept;
    }
    return kept;
}

// The patient name and technician the metadata gives, each a string or absent.
struct FileInfo {
    std::optional<std::string> patient_name;
    std::optional<std::string> technician;
};

// Reads "file"."patient"."name" and "file"."recording"."technician"; why the file cannot hold
// one, naming it. A member of the wrong type is warned of and ends the reading: what follows it
// is not used either.
std::optional<std::string> read_file_info(const json& meta, FileInfo& info, const WriterLog& writer_log) {
    const auto file = meta.find("file");
    if (file == meta.end() || !file->is_object()) return std::nullopt;
    bool stopped = false;
    const auto text = [&](const char* group, const char* key, std::size_t limit,
                          std::optional<std::string>& out) -> std::optional<std::string> {
        if (stopped) return std::nullopt;
        const auto outer = file->find(group);
        if (outer == file->end() || !outer->is_object()) return std::nullopt;
        const auto it = outer->find(key);
        if (it == outer->end()) return std::nullopt;
        const std::string name = fmt::format("file.{}.{}", group, key);
        if (!it->is_string()) {
            send_writer_log(writer_log, WriterLogLevel::Warning, "EDFFileWriter - header setting ignored",
                            fmt::format("\"{}\" is not a string", name));
            stopped = true;
            return std::nullopt;
        }
        if (const auto problem = header_text_problem(it->get_ref<const std::string&>(), limit))
            return fmt::format("\"{}\" {}", name, *problem);
        out = it->get<std::string>();
        return std::nullopt;
    };
    if (auto problem = text("patient", "name", kPatientNameChars, info.patient_name)) return problem;
    return text("recording", "technician", kTechnicianChars, info.technician);
}

// A key of a "signals" entry the writer does not know (a misspelt "phys_min") is said, not
// taken in silence for the default.
void warn_unknown_signal_keys(const json& entry, std::size_t index, const WriterLog& writer_log) {
    if (!entry.is_object()) return;
    for (const auto& [key, value] : entry.items()) {
        if (std::find(kSignalKeys.begin(), kSignalKeys.end(), key) != kSignalKeys.end()) continue;
        std::string known;
        for (const auto& k : kSignalKeys) known += (known.empty() ? "" : ", ") + k;
        send_writer_log(writer_log, WriterLogLevel::Warning, "EDFFileWriter - unknown signal setting ignored",
                        fmt::format("signals[{}] has \"{}\", which is not one of {}", index,
                                    key.size() > 64 ? key.substr(0, 64) + "..." : key, known));
    }
}

bool apply_file_info(int handle, const FileInfo& info) {
    if (info.patient_name && edf_set_patientname(handle, info.patient_name->c_str()) != 0) return false;
    if (info.technician && edf_set_technician(handle, info.technician->c_str()) != 0) return false;
    return true;
}

}  // namespace

EDFFileWriter::~EDFFileWriter() {
    std::lock_guard lock(mutex_);
    close_locked();
    claim_.release();
}

bool EDFFileWriter::open(const std::string& directory, const std::string& subdirectory,
                         const std::string& base_name, const std::string& metadata_json) {
    std::lock_guard lock(mutex_);
    if (handle_ >= 0) return true;

    const std::filesystem::path folder = std::filesystem::path(directory) / subdirectory;
    std::filesystem::create_directories(folder);  // throws filesystem_error
    data_path_ = (folder / (base_name + ".edf")).string();

    json meta = wek::utils::parseJsonLimitedOrDiscarded(metadata_json);
    if (meta.is_discarded()) meta = json::object();

    const json* signals = nullptr;
    if (meta.is_object()) {
        const auto it = meta.find("signals");
        if (it != meta.end() && it->is_array()) signals = &*it;
    }
    channel_count_ = signals ? static_cast<std::int32_t>(signals->size()) : 0;
    if (channel_count_ == 0) {
        warn(fmt::format("EDFFileWriter - no signals in the metadata for {}", data_path_));
        return false;
    }

    std::vector<SignalSpec> specs(static_cast<std::size_t>(channel_count_));
    std::int64_t record_bytes = 0;  // 2 bytes per EDF sample
    for (std::size_t i = 0; i < specs.size(); ++i) {
        if (const auto problem = parse_signal((*signals)[i], i, specs[i])) {
            warn(fmt::format("EDFFileWriter - signal {} {}; {} not created", i, *problem, data_path_));
            return false;
        }
        warn_unknown_signal_keys((*signals)[i], i, log_);
        record_bytes += 2 * static_cast<std::int64_t>(specs[i].sample_rate);
    }
    // EDFlib accepts such a header and then refuses every record: every sample would be lost.
    const auto annotations = meta.find("annotations");
    const bool has_annotations = annotations != meta.end() && annotations->is_array();
    // Each data record holds one annotation per annotation signal: room for every given
    // annotation and the end mark even in a file of one record.
    const auto annotation_count = has_annotations ? annotations->size() : std::size_t{0};
    const int annotation_signals = static_cast<int>(std::min<std::size_t>(annotation_count + 1, 64));
    record_bytes += kAnnotationSignalBytes * (annotation_signals - 1);
    if (record_bytes + kAnnotationReserve > kMaxRecordBytes) {
        warn(fmt::format("EDFFileWriter - a 1 s data record of {} bytes exceeds EDFlib's limit of {}; {} not created",
                         record_bytes, kMaxRecordBytes, data_path_));
        return false;
    }

    FileInfo file_info;
    if (const auto problem = read_file_info(meta, file_info, log_)) {
        warn(fmt::format("EDFFileWriter - {}; {} not created", *problem, data_path_));
        return false;
    }

    // Claimed before EDFlib truncates it; throws while another writer has this file.
    if (!claim_.acquire(data_path_)) {
        warn(fmt::format("EDFFileWriter - cannot create {} ({})", data_path_, claim_.failure()));
        return false;
    }
    {
        std::lock_guard files(edflib_files_mutex());
        handle_ = edfopen_file_writeonly(data_path_.c_str(), EDFLIB_FILETYPE_EDFPLUS, channel_count_);
    }
    if (handle_ < 0) {
        warn(fmt::format("EDFFileWriter - cannot create {} (EDFlib error {})", data_path_, handle_));
        handle_ = -1;
        claim_.abandon();
        return false;
    }

    bool ok = edf_set_datarecord_duration(handle_, record_duration_) == 0 &&
              edf_set_number_of_annotation_signals(handle_, annotation_signals) == 0;
    ok = ok && apply_file_info(handle_, file_info);

    samples_per_record_.assign(specs.size(), 0);
    buffers_.assign(specs.size(), {});
    pad_values_.assign(specs.size(), 0.0);
    for (std::size_t i = 0; ok && i < specs.size(); ++i) {
        const int s = static_cast<int>(i);
        const SignalSpec& spec = specs[i];
        ok = edf_set_label(handle_, s, spec.label.c_str()) == 0 &&
             edf_set_physical_dimension(handle_, s, spec.dimension.c_str()) == 0 &&
             edf_set_physical_minimum(handle_, s, spec.physical_min) == 0 &&
             edf_set_physical_maximum(handle_, s, spec.physical_max) == 0 &&
             edf_set_digital_minimum(handle_, s, spec.digital_min) == 0 &&
             edf_set_digital_maximum(handle_, s, spec.digital_max) == 0 &&
             edf_set_samplefrequency(handle_, s, spec.sample_rate) == 0;
        samples_per_record_[i] = spec.sample_rate;
        pad_values_[i] = std::clamp(0.0, std::min(spec.physical_min, spec.physical_max),
                                    std::max(spec.physical_min, spec.physical_max));
    }
    if (!ok) {
        // A header EDFlib refused would fail every later write: leave no file behind.
        warn(fmt::format("EDFFileWriter - EDFlib refused the header of {}", data_path_));
        close_locked();
        claim_.abandon(/*emptied=*/true);
        return false;
    }

    ranges_.clear();
    for (const SignalSpec& spec : specs) {
        ranges_.emplace_back(std::min(spec.physical_min, spec.physical_max), std::max(spec.physical_min, spec.physical_max));
    }
    annotation_signals_ = annotation_signals;
    annotations_kept_ = has_annotations ? write_annotations(handle_, *annotations, log_) : 0;
    clipped_.reset();
    failed_ = false;
    records_written_ = 0;
    loss_.reset(data_path_);
    return true;
}

void EDFFileWriter::write(const std::vector<std::vector<double>>& channels,
                          const std::vector<std::vector<double>>& /*timestamps*/) {
    std::lock_guard lock(mutex_);
    if (handle_ < 0 || channels.empty()) return;
    if (failed_) {
        loss_.lost(1, "EDFlib refused a data record");
        return;
    }
    if (channels.size() != static_cast<std::size_t>(channel_count_)) {
        loss_.lost(1, fmt::format("a block of {} channels does not match the file's {} signals", channels.size(),
                                  channel_count_));
        return;
    }

    append_clamped_locked(channels);

    // Whole records only; the consumed prefix is dropped once at the end. EDFlib writes the
    // header with the first record through process-wide C library state: one writer at a time.
    std::lock_guard files(edflib_files_mutex());
    std::size_t records = 0;
    for (;;) {
        bool complete = true;
        for (std::size_t c = 0; c < buffers_.size(); ++c) {
            const auto need = (records + 1) * static_cast<std::size_t>(samples_per_record_[c]);
            if (buffers_[c].size() < need) {
                complete = false;
                break;
            }
        }
        if (!complete) break;
        for (std::size_t c = 0; c < buffers_.size(); ++c) {
            const int result = edfwrite_physical_samples(handle_, buffers_[c].data() + records * samples_per_record_[c]);
            if (result != 0) {
                // The record is incomplete and so is everything after it: stop here, visibly.
                failed_ = true;
                loss_.lost(1, "EDFlib refused a data record");
                for (auto& buffer : buffers_) buffer.clear();
                return;
            }
        }
        ++records;
    }
    records_written_ += static_cast<std::int64_t>(records);
    if (records == 0) return;
    for (std::size_t c = 0; c < buffers_.size(); ++c) {
        const auto used = static_cast<std::ptrdiff_t>(records * static_cast<std::size_t>(samples_per_record_[c]));
        buffers_[c].erase(buffers_[c].begin(), buffers_[c].begin() + used);
    }
}

void EDFFileWriter::write_header(const std::vector<std::string>& /*column_names*/) {}

void EDFFileWriter::close() {
    std::lock_guard lock(mutex_);
    close_locked();
    claim_.release();
}

void EDFFileWriter::complete_last_record_locked() {
    std::size_t records = records_written_ == 0 ? 1 : 0;
    double end_seconds = 0.0;  // where the longest signal's samples end
    for (std::size_t c = 0; c < buffers_.size(); ++c) {
        const auto per_record = static_cast<std::size_t>(samples_per_record_[c]);
        records = std::max(records, (buffers_[c].size() + per_record - 1) / per_record);
        const double samples = static_cast<double>(records_written_) * static_cast<double>(per_record) +
                               static_cast<double>(buffers_[c].size());
        end_seconds = std::max(end_seconds, samples / static_cast<double>(per_record));
    }
    // Each data record holds one annotation per annotation signal: a file too short for its
    // annotations and the end mark gets records of padding, and the mark says where they begin.
    const auto padded = [&](std::size_t more) {
        return end_seconds < static_cast<double>(records_written_ + static_cast<std::int64_t>(more));
    };
    std::size_t extra = 0;
    for (;;) {
        const std::int64_t total = records_written_ + static_cast<std::int64_t>(records + extra);
        const std::int64_t wanted = annotations_kept_ + (padded(records + extra) ? 1 : 0);
        if (wanted <= total * annotation_signals_) break;
        extra = static_cast<std::size_t>((wanted + annotation_signals_ - 1) / annotation_signals_ - records_written_) -
                records;
    }
    if (extra > 0) {
        send_writer_log(log_, WriterLogLevel::Warning, kAnnotationPadding,
                        fmt::format("{} records of padding added to {} to hold its {} annotations", extra, data_path_,
                                    annotations_kept_));
        records += extra;
    }
    if (records == 0) return;  // the samples end with a whole record

    const double total_seconds = static_cast<double>(records_written_ + static_cast<std::int64_t>(records));
    long long onset = 0;
    long long duration = 0;
    // No mark when the longest signal fills the file: only shorter ones were padded.
    if (to_annotation_units(end_seconds, onset) && to_annotation_units(total_seconds - end_seconds, duration) &&
        duration > 0)
        edfwrite_annotation_utf8(handle_, onset, duration, kEndAnnotation);

    std::lock_guard files(edflib_files_mutex());
    std::vector<double> record;
    for (std::size_t r = 0; r < records; ++r) {
        for (std::size_t c = 0; c < buffers_.size(); ++c) {
            const auto per_record = static_cast<std::size_t>(samples_per_record_[c]);
            const std::size_t from = std::min(buffers_[c].size(), r * per_record);
            const std::size_t to = std::min(buffers_[c].size(), from + per_record);
            record.assign(buffers_[c].begin() + static_cast<std::ptrdiff_t>(from),
                          buffers_[c].begin() + static_cast<std::ptrdiff_t>(to));
            record.resize(per_record, pad_values_[c]);
            if (edfwrite_physical_samples(handle_, record.data()) != 0) {
                failed_ = true;
                loss_.lost(1, "EDFlib refused a data record");
                for (auto& buffer : buffers_) buffer.clear();
                return;
            }
        }
        ++records_written_;
    }
    for (auto& buffer : buffers_) buffer.clear();
}

void EDFFileWriter::append_clamped_locked(const std::vector<std::vector<double>>& channels) {
    std::uint64_t clipped = 0;
    for (std::size_t c = 0; c < channels.size(); ++c) {
        const auto [lo, hi] = ranges_[c];
        auto& buffer = buffers_[c];
        double last = pad_values_[c];
        for (const double v : channels[c]) {
            if (v >= lo && v <= hi) {
                last = v;
            } else {
                // EDFlib's conversion of a value far outside wraps round to the other edge: the
                // nearest edge is written here; NaN, which has none, as the signal's last value.
                ++clipped;
                if (!std::isnan(v)) last = v < lo ? lo : hi;
            }
            buffer.push_back(last);
        }
        pad_values_[c] = last;
    }
    if (clipped == 0) return;
    clipped_.add(clipped);
    if (clipped_.due()) report_clipping_locked(false);
}

void EDFFileWriter::report_clipping_locked(bool final_report) {
    const std::string detail = clipped_.report("samples clipped", data_path_) +
                               "; widen \"physical_min\" and \"physical_max\" of the signals to keep them";
    send_writer_log(log_, final_report ? WriterLogLevel::Error : WriterLogLevel::Warning, kClipping, detail);
}

void EDFFileWriter::close_locked() {
    if (handle_ < 0) return;
    if (!failed_) complete_last_record_locked();
    // The file holds other values than it was given: its closing says so with the total.
    if (clipped_.total() > 0) report_clipping_locked(true);
    int closed = 0;
    {
        std::lock_guard files(edflib_files_mutex());
        closed = edfclose_file(handle_);
    }
    handle_ = -1;
    if (closed != 0) {
        loss_.finish_failed("EDFlib could not finish the file");
        return;
    }
    const std::string problem = check_edf_file(data_path_, records_written_);
    if (!problem.empty()) loss_.finish_failed(problem);
}

void EDFFileWriter::warn(const std::string& message) const {
    send_writer_log(log_, WriterLogLevel::Warning, message);
}

std::string EDFFileWriter::failure() const { return loss_.failure(); }

bool EDFFileWriter::is_open() const { return handle_ >= 0; }

std::string EDFFileWriter::data_path() const { return data_path_; }

}  // namespace ws_utils
