/*
 * Loads liblsl at run time and fills a table of function pointers from it, so this code needs no
 * link to the library. The first get() builds a list of candidate files, tries them in order and
 * keeps the first that has the required symbols; later calls return the same table. The reason
 * each candidate failed is gathered in one string, which ends up in the exception when none loads.
 */
#include "core/nodes/lslinlet/lsl_library.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace wek::lsl {

namespace {

constexpr const char* kPathVariable = "WEK_LIBLSL_PATH";

// dlsym returns an untyped address and the cast takes its type from the slot, so the signatures
// declared in LslLibrary must match liblsl's. With `required` false, a missing symbol leaves the
// slot null and the caller has to test it.
template <typename F>
void bind(void* handle, F& slot, const char* symbol, bool required = true) {
    slot = reinterpret_cast<F>(dlsym(handle, symbol));
    if (!slot && required) throw std::runtime_error(std::string("liblsl lacks ") + symbol);
}

std::unique_ptr<LslLibrary> open(const std::string& file, std::string& why) {
    // RTLD_NOW resolves the library's undefined functions here, so an unusable file fails now and
    // not at a later call.
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror() clears its message once read, so the result is taken a single time.
        const char* text = dlerror();
        why += std::string(why.empty() ? "" : "; ") + (text ? text : file + ": cannot be loaded");
        return nullptr;
    }
    auto lib = std::make_unique<LslLibrary>();
    try {
        bind(handle, lib->resolve_byprop, "lsl_resolve_byprop");
        bind(handle, lib->destroy_streaminfo, "lsl_destroy_streaminfo");
        bind(handle, lib->get_name, "lsl_get_name");
        bind(handle, lib->get_type, "lsl_get_type");
        bind(handle, lib->get_source_id, "lsl_get_source_id");
        bind(handle, lib->get_hostname, "lsl_get_hostname");
        bind(handle, lib->get_channel_count, "lsl_get_channel_count");
        bind(handle, lib->get_nominal_srate, "lsl_get_nominal_srate");
        bind(handle, lib->create_inlet, "lsl_create_inlet");
        bind(handle, lib->destroy_inlet, "lsl_destroy_inlet");
        bind(handle, lib->open_stream, "lsl_open_stream");
        bind(handle, lib->close_stream, "lsl_close_stream");
        bind(handle, lib->time_correction, "lsl_time_correction");
        bind(handle, lib->pull_sample_f, "lsl_pull_sample_f");
        bind(handle, lib->last_error, "lsl_last_error", false);
    } catch (const std::exception& e) {
        why += std::string(why.empty() ? "" : "; ") + file + ": " + e.what();
        // The table is dropped on this return, so no pointer into the closed library stays in use.
        dlclose(handle);
        return nullptr;
    }
    lib->path = file;
    return lib;  // the handle is never closed
}

std::unique_ptr<LslLibrary> load() {
    std::vector<std::string> candidates;
    const char* setting = std::getenv(kPathVariable);
    // An empty variable counts as unset. A set one is the sole candidate, so a wrong path ends in
    // an error instead of quietly loading another copy.
    if (setting && *setting) {
        candidates.push_back(setting);
    } else {
        if (auto wheel = pylslLibraryPath(WEK_PROJECT_VENV); !wheel.empty()) candidates.push_back(wheel);
        // Names without a slash make dlopen search the system's library paths.
        candidates.push_back("liblsl.so");
        candidates.push_back("liblsl.so.2");
    }
    std::string why;
    for (const auto& file : candidates) {
        if (auto lib = open(file, why)) return lib;
    }
    throw std::runtime_error(
        "liblsl could not be loaded (" + why + "). Install pylsl into the project's Python environment (" +
        std::string(WEK_PROJECT_VENV) + "; scripts/setup.sh does, or run: " + WEK_PROJECT_VENV +
        "/bin/pip install pylsl), or set " + kPathVariable + " to the path of liblsl.so");
}

}  // namespace

std::string pylslLibraryPath(const std::string& venv) {
    std::error_code ec;
    // With `ec`, a missing lib directory gives an empty range instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(venv) / "lib", ec)) {
        if (entry.path().filename().string().rfind("python", 0) != 0) continue;
        const auto file = entry.path() / "site-packages" / "pylsl" / "lib" / "liblsl.so";
        if (std::filesystem::exists(file, ec)) return file.string();
    }
    return {};
}

const LslLibrary& LslLibrary::get() {
    static std::mutex mutex;
    static std::unique_ptr<LslLibrary> loaded;
    std::lock_guard<std::mutex> lock(mutex);
    if (!loaded) loaded = load();  // a failure is retried at the next start
    return *loaded;
}

}  // namespace wek::lsl
