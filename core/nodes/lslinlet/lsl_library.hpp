#pragma once

#include <cstdint>
#include <string>

namespace wek::lsl {

// The few functions of liblsl's public C interface the inlet calls, found at run time: Debian
// packages no liblsl, and the one in pylsl's wheel is used where the system has none.
struct LslLibrary {
    using Info = void*;
    using Inlet = void*;

    int32_t (*resolve_byprop)(Info* buffer, uint32_t elements, const char* prop, const char* value,
                              int32_t minimum, double timeout);
    void (*destroy_streaminfo)(Info info);
    const char* (*get_name)(Info info);
    const char* (*get_type)(Info info);
    const char* (*get_source_id)(Info info);
    const char* (*get_hostname)(Info info);
    int32_t (*get_channel_count)(Info info);
    double (*get_nominal_srate)(Info info);
    Inlet (*create_inlet)(Info info, int32_t max_buflen, int32_t max_chunklen, int32_t recover);
    void (*destroy_inlet)(Inlet inlet);
    void (*open_stream)(Inlet inlet, double timeout, int32_t* ec);
    void (*close_stream)(Inlet inlet);
    double (*time_correction)(Inlet inlet, double timeout, int32_t* ec);
    double (*pull_sample_f)(Inlet inlet, float* buffer, int32_t elements, double timeout, int32_t* ec);
    const char* (*last_error)();  // absent before liblsl 1.14: may be null

    std::string path;  // the file that was loaded

    // Loads liblsl once per process and keeps it loaded (its threads outlive any node). Tried
    // in order: the file named by WEK_LIBLSL_PATH (alone, when set), the copy in pylsl's wheel
    // in the project's .venv, then the system's loader. Throws std::runtime_error saying how to
    // install it when none loads.
    static const LslLibrary& get();
};

// Where the project's Python environment keeps pylsl's liblsl, if it is there.
std::string pylslLibraryPath(const std::string& venv);

}  // namespace wek::lsl
