#pragma once

#include <cstdint>
#include <string>

namespace ws_utils {

// EDFlib reports no failed write or close of its own file. After closing, the file is read back:
// empty when a regular file holds its header and exactly `records` data records (or when the
// file is no regular file, which cannot be checked), else what is wrong with it.
std::string check_edf_file(const std::string& path, std::int64_t records);

}  // namespace ws_utils
