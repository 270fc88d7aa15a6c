/*
 * Recomputes from a closed file's own header how long it should be and compares that with its size
 * on disk. The fixed 256-byte header gives the signal count, which locates the per-signal sample
 * counts, and these give the bytes in one data record. The first mismatch ends the check and its
 * text is returned; sample values are not read.
 */
#include "core/recording/edf_file_check.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace ws_utils {

namespace {

// An EDF header number: ASCII, left-aligned, blank-padded.
bool header_number(const std::string& header, std::size_t offset, std::size_t width, std::int64_t& out) {
    if (header.size() < offset + width) return false;
    const std::string field = header.substr(offset, width);
    char* end = nullptr;
    out = std::strtoll(field.c_str(), &end, 10);
    // A blank field leaves end at the start and fails; the padding after a number just stops the
    // parse.
    return end != field.c_str();
}

}  // namespace

std::string check_edf_file(const std::string& path, std::int64_t records) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "the file is gone after closing";
    // Decided before opening, since opening a pipe could block.
    if (!S_ISREG(st.st_mode)) return {};
    std::ifstream in(path, std::ios::binary);
    std::string header(256, '\0');
    if (!in.read(header.data(), 256)) return "the file holds no complete header";
    std::int64_t header_bytes = 0;
    std::int64_t stored_records = 0;
    std::int64_t signals = 0;
    // The 4-character count cannot exceed 9999, which keeps the allocation below under 80 KB.
    if (!header_number(header, 184, 8, header_bytes) || !header_number(header, 236, 8, stored_records) ||
        !header_number(header, 252, 4, signals) || signals < 1 || header_bytes != 256 * (signals + 1))
        return "the file's header is not what was written";
    // Each signal's samples per data record, 8 characters each after the 216 bytes of other fields.
    std::string fields(static_cast<std::size_t>(signals) * 8, '\0');
    in.seekg(256 + signals * 216);
    if (!in.read(fields.data(), static_cast<std::streamsize>(fields.size())))
        return "the file holds no complete header";
    std::int64_t record_bytes = 0;
    for (std::int64_t s = 0; s < signals; ++s) {
        std::int64_t samples = 0;
        if (!header_number(fields, static_cast<std::size_t>(s) * 8, 8, samples) || samples < 1)
            return "the file's header is not what was written";
        record_bytes += 2 * samples;
    }
    if (stored_records != records)
        return "the file's header counts " + std::to_string(stored_records) + " data records for the " +
               std::to_string(records) + " written";
    // Two signals of 250 and 57 samples make 614-byte records: with a 768-byte header, 10 records
    // need 6908 bytes.
    const std::int64_t expected = header_bytes + records * record_bytes;
    if (st.st_size != expected)
        return "the file holds " + std::to_string(st.st_size) + " bytes for the " + std::to_string(expected) +
               " written";
    return {};
}

}  // namespace ws_utils
