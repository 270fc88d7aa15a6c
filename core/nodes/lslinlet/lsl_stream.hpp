#pragma once

#include "core/nodes/lslinlet/lsl_library.hpp"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace wek::lsl {

// liblsl's errors, by the codes of its C interface.
class LslError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
class TimeoutError : public LslError {
public:
    using LslError::LslError;
};
// The stream's source is gone and cannot be recovered.
class LostError : public LslError {
public:
    using LslError::LslError;
};

// One stream description (owns its liblsl object).
class StreamInfo {
public:
    StreamInfo(const LslLibrary& lib, LslLibrary::Info info) : lib_(&lib), info_(info, Deleter{&lib}) {}

    std::string name() const { return text(lib_->get_name(info_.get())); }
    std::string type() const { return text(lib_->get_type(info_.get())); }
    std::string sourceId() const { return text(lib_->get_source_id(info_.get())); }
    std::string hostname() const { return text(lib_->get_hostname(info_.get())); }
    int32_t channelCount() const { return lib_->get_channel_count(info_.get()); }
    double nominalSrate() const { return lib_->get_nominal_srate(info_.get()); }
    LslLibrary::Info handle() const { return info_.get(); }

private:
    struct Deleter {
        const LslLibrary* lib;
        void operator()(LslLibrary::Info info) const { lib->destroy_streaminfo(info); }
    };
    static std::string text(const char* s) { return s ? s : ""; }

    const LslLibrary* lib_;
    std::unique_ptr<void, Deleter> info_;
};

// The streams whose `prop` equals `value`, waiting until at least `minimum` answered or
// `timeout` seconds passed.
std::vector<StreamInfo> resolve_stream(const LslLibrary& lib, const std::string& prop, const std::string& value,
                                       int32_t minimum, double timeout);

// An inlet on one stream (owns its liblsl object).
class StreamInlet {
public:
    // Recovery on: a source that comes back under its source id is reconnected by liblsl.
    StreamInlet(const LslLibrary& lib, const StreamInfo& info, int32_t maxBufferLength, int32_t maxChunkLength);
    ~StreamInlet();
    StreamInlet(const StreamInlet&) = delete;
    StreamInlet& operator=(const StreamInlet&) = delete;

    void open_stream(double timeout);
    // One sample into `buffer` (`elements` floats); its LSL time, or 0.0 when none arrived in time.
    double pull_sample(float* buffer, int32_t elements, double timeout);
    // Seconds to add to the stream's times to map them onto the local clock.
    double time_correction(double timeout);
    // Safe while another thread pulls: that pull ends.
    void close_stream();

private:
    const LslLibrary& lib_;
    LslLibrary::Inlet inlet_;
};

// Throws the error that an error code of liblsl's C interface stands for; 0 does nothing.
void throwOnError(const LslLibrary& lib, int32_t code);

}  // namespace wek::lsl
