/*
 * Sorts a service reply into one of five kinds and cuts accepted samples into blocks. fromReply
 * starts from the default kind Empty and returns at the first check that settles the matter, so
 * Samples is set only once every number has been copied. block relies on the equal lengths this
 * gives and checks no bounds itself.
 */
#include "core/nodes/playback/batch_reply.hpp"

using nlohmann::json;

namespace wek::nodes {

namespace {

BatchReply malformed(const std::string& problem) {
    BatchReply batch;
    batch.kind = BatchReply::Kind::Malformed;
    batch.problem = problem;
    return batch;
}

// A missing key and an empty array both count as empty; null or another type does not, and is left
// to the array check in fromReply.
bool isEmptyMember(const json& data, const char* key) {
    const auto it = data.find(key);
    return it == data.end() || (it->is_array() && it->empty());
}

}  // namespace

BatchReply BatchReply::fromReply(const json& reply) {
    BatchReply batch;
    // Only JSON true passes: a "success" of 1 or "true" gives Failed.
    if (!reply.is_object() || reply.value("success", json()) != json(true)) {
        batch.kind = Kind::Failed;
        return batch;
    }
    const auto dataIt = reply.find("data");
    if (dataIt == reply.end()) return batch;
    const json& data = *dataIt;
    if (!data.is_object()) return malformed("data is not an object");
    const auto stateIt = data.find("state");
    if (stateIt != data.end() && stateIt->is_string()) {
        const auto& state = stateIt->get_ref<const std::string&>();
        if (state == "completed" || state == "not_playing") {
            batch.kind = Kind::Ended;
            return batch;
        }
    }
    if (isEmptyMember(data, "values") || isEmptyMember(data, "timestamps")) return batch;
    const json& values = data["values"];
    const json& timestamps = data["timestamps"];
    if (!values.is_array() || !timestamps.is_array()) return malformed("values or timestamps is not an array");

    batch.timestamps.reserve(timestamps.size());
    for (const auto& t : timestamps) {
        if (!t.is_number()) return malformed("timestamps hold a non-number");
        batch.timestamps.push_back(t.get<double>());
    }
    const std::size_t n = batch.timestamps.size();
    batch.values.reserve(values.size());
    for (const auto& row : values) {
        if (!row.is_array()) return malformed("values is not a matrix");
        // A longer row is accepted and cut: with 3 timestamps, a row of 5 keeps its first 3.
        if (row.size() < n) return malformed("a values row is shorter than timestamps");
        std::vector<double> out;
        out.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            if (!row[i].is_number()) return malformed("values hold a non-number");
            out.push_back(row[i].get<double>());
        }
        batch.values.push_back(std::move(out));
    }
    batch.kind = Kind::Samples;
    return batch;
}

// begin + count must not exceed timestamps.size(). With 2 rows, begin 100 and count 50, columns
// 100 to 149 are copied and their timestamps appear twice.
SampleBlock BatchReply::block(std::size_t begin, std::size_t count, int32_t sampleRate) const {
    const auto first = static_cast<std::ptrdiff_t>(begin);
    const auto last = static_cast<std::ptrdiff_t>(begin + count);
    SampleBlock out;
    Matrix& rows = out["values"];
    rows.reserve(values.size());
    for (const auto& row : values) rows.emplace_back(row.begin() + first, row.begin() + last);
    out["timestamps"].assign(values.size(), std::vector<double>(timestamps.begin() + first, timestamps.begin() + last));
    out["sampleRateHz"] = {{static_cast<double>(sampleRate)}};
    return out;
}

}  // namespace wek::nodes
