#pragma once

#include <mutex>
#include <string>

// State that every recording writer in a process shares. It lives in one shared object
// (libwek_recording_process.so) so that every plug-in linking the writers sees one copy.
#define WEK_RECORDING_PROCESS_API __attribute__((visibility("default")))

namespace ws_utils {

// Guards EDFlib's table of open files, which is one per process and unguarded.
WEK_RECORDING_PROCESS_API std::mutex& edflib_files_mutex();

// Marks a data file as written by one writer; false when another writer holds it.
WEK_RECORDING_PROCESS_API bool claim_recording_path(const std::string& key);
WEK_RECORDING_PROCESS_API void release_recording_path(const std::string& key);

}  // namespace ws_utils
