/*
 * Wraps liblsl's C calls in owning C++ objects and turns their error codes into exceptions.
 * resolve_stream yields StreamInfo objects, one of which is then given to a StreamInlet to open,
 * pull from and close. Both keep a reference or pointer to the function table, so the table must
 * outlive them.
 */
#include "core/nodes/lslinlet/lsl_stream.hpp"

#include <algorithm>

namespace wek::lsl {

namespace {

// Codes of liblsl's C interface.
constexpr int32_t kTimeoutError = -1;
constexpr int32_t kLostError = -2;
constexpr int32_t kArgumentError = -3;

// The symbol is optional and its text may be null or empty; each of these cases gives the
// fallback.
std::string lastError(const LslLibrary& lib, const char* fallback) {
    const char* text = lib.last_error ? lib.last_error() : nullptr;
    return text && *text ? text : fallback;
}

}  // namespace

void throwOnError(const LslLibrary& lib, int32_t code) {
    switch (code) {
        case 0:
            return;
        // liblsl leaves its last-error text alone for these two, so it can be stale.
        case kTimeoutError:
            throw TimeoutError("the LSL operation timed out");
        case kLostError:
            throw LostError("the LSL stream has been lost");
        case kArgumentError:
            throw LslError(lastError(lib, "an argument to liblsl was incorrectly specified"));
        default:
            throw LslError(lastError(lib, "liblsl reported an internal error"));
    }
}

std::vector<StreamInfo> resolve_stream(const LslLibrary& lib, const std::string& prop, const std::string& value,
                                       int32_t minimum, double timeout) {
    std::vector<LslLibrary::Info> buffer(64, nullptr);
    const int32_t found = lib.resolve_byprop(buffer.data(), static_cast<uint32_t>(buffer.size()), prop.c_str(),
                                             value.c_str(), minimum, timeout);
    // A negative count is an error code, and throwOnError throws for every nonzero code, so the
    // cast below never sees a negative number.
    if (found < 0) throwOnError(lib, found);
    std::vector<StreamInfo> streams;
    // The buffer holds 64 handles, so at most 64 streams are returned; the clamp keeps the loop
    // inside it.
    const auto count = std::min<std::size_t>(static_cast<std::size_t>(found), buffer.size());
    // Each handle gets its owner here and is destroyed with its StreamInfo.
    for (std::size_t i = 0; i < count; ++i) streams.emplace_back(lib, buffer[i]);
    return streams;
}

StreamInlet::StreamInlet(const LslLibrary& lib, const StreamInfo& info, int32_t maxBufferLength,
                         int32_t maxChunkLength)
    : lib_(lib), inlet_(lib.create_inlet(info.handle(), maxBufferLength, maxChunkLength, 1)) {
    // Throwing in the constructor means the destructor does not run, so destroy_inlet is never
    // given this null handle.
    if (!inlet_) throw LslError(lastError(lib, "liblsl could not create the inlet"));
}

StreamInlet::~StreamInlet() { lib_.destroy_inlet(inlet_); }

void StreamInlet::open_stream(double timeout) {
    int32_t ec = 0;
    lib_.open_stream(inlet_, timeout, &ec);
    throwOnError(lib_, ec);
}

double StreamInlet::pull_sample(float* buffer, int32_t elements, double timeout) {
    int32_t ec = 0;
    const double t = lib_.pull_sample_f(inlet_, buffer, elements, timeout, &ec);
    // Checked before returning, so a failed pull cannot pass for a 0.0 that means no sample.
    throwOnError(lib_, ec);
    return t;
}

double StreamInlet::time_correction(double timeout) {
    int32_t ec = 0;
    const double correction = lib_.time_correction(inlet_, timeout, &ec);
    throwOnError(lib_, ec);
    return correction;
}

void StreamInlet::close_stream() { lib_.close_stream(inlet_); }

}  // namespace wek::lsl
