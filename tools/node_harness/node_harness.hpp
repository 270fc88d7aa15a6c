#pragma once

#include "core/nodes/plugin_api.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <string>

namespace wek::tools {

// Drives one node plug-in from a JSON-lines script and writes every step, produced packet and
// log entry as one JSON line. Commands ("cmd"):
//   create   {"module", "config"?, "identities"? [4 strings], "timeBaseUs"?, "logCallback"? bool,
//             "produceCallback"? bool, "throwOnProduce"? bool}
//   start | stop | shutdown | destroy | destroyNull
//   data     {"packet": {"type": 0..16, "value": ...}, "count"? n}
//   signal   {"name", "args"?}
//   sleep    {"ms"}
//   parallel {"threads", "count", "packet"}: threads calling onData at once, count calls each
//   wait     {"packets", "timeoutMs"?}: until that many packets were produced in all
//   waitLog  {"message", "count"? n, "timeoutMs"?}: until n entries (1 unless given) with that
//            message were logged
// Output events: "step", "packet", "log", "error" (a node call threw), "wait", "done".
class NodeHarness {
public:
    explicit NodeHarness(std::ostream& out);
    ~NodeHarness();

    // Runs every line; false after a line that is not a valid command (reported as an error event
    // naming the line number and what is missing or wrong).
    bool run(std::istream& script);

    // Whether every "wait" and "waitLog" of the script saw its condition before its time-out.
    bool waitsMet() const { return waits_missed_ == 0; }

private:
    // Runs one checked command; a node call that throws becomes an error event.
    void execute(const nlohmann::json& command, std::size_t index);
    void emitLine(const nlohmann::json& line);
    void create(const nlohmann::json& command);
    void destroyNode();
    void closeModule();

    std::ostream& out_;
    std::mutex out_mutex_;
    void* handle_ = nullptr;
    NodeCreateFunction create_ = nullptr;
    NodeDestroyFunction destroy_ = nullptr;
    Node* node_ = nullptr;
    bool throw_on_produce_ = false;
    std::mutex progress_mutex_;
    std::condition_variable progress_;
    uint64_t packets_ = 0;
    uint64_t logs_ = 0;
    uint64_t waits_missed_ = 0;
    std::vector<std::string> messages_;
};

}  // namespace wek::tools
