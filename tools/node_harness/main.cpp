// node_harness: drives one node plug-in from a JSON-lines script (file or standard input) and
// writes steps, produced packets and log entries as JSON lines to standard output.

#include "tools/node_harness/node_harness.hpp"

#include <cstring>
#include <fstream>
#include <iostream>

namespace {

constexpr const char* kUsage = "Usage: node_harness [SCRIPT.jsonl]   (standard input when absent or '-')\n";

// Printed to standard output, after the usage line, only when help is asked for; a wrong number of
// arguments gets the usage line alone, on standard error.
constexpr const char* kHelp =
    "Drives one node plug-in from a script without a pipeline and writes what happens as JSON\n"
    "lines to standard output.\n"
    "\n"
    "Script: one JSON object per line with a command in \"cmd\"; blank lines and lines starting\n"
    "with # are skipped.\n"
    "  create    \"module\": plug-in path; optional \"config\" (the node's configuration),\n"
    "            \"identities\" (four strings), \"timeBaseUs\", \"logCallback\" and\n"
    "            \"produceCallback\" (false: no callback), \"throwOnProduce\"\n"
    "  start, stop, shutdown, destroy, destroyNull (destroy with a null node)\n"
    "  data      \"packet\": {\"type\": 0..16, \"value\": ...}; optional \"count\" (calls)\n"
    "  signal    \"name\"; optional \"args\"\n"
    "  sleep     \"ms\"\n"
    "  parallel  \"packet\"; optional \"threads\" and \"count\" (onData calls from each at once)\n"
    "  wait      \"packets\": until that many packets were produced; optional \"timeoutMs\"\n"
    "  waitLog   \"message\": until an entry with that message was logged (\"count\" times);\n"
    "            optional \"timeoutMs\" (default 10000)\n"
    "\n"
    "Output events: \"step\" (a command begins), \"packet\", \"log\", \"error\" (a node call threw,\n"
    "or a bad script line, which ends the run), \"wait\" (its result), \"done\".\n"
    "Exit status: 0 when the script ran to its end, 1 when it did but a wait or waitLog timed\n"
    "out (its \"wait\" event has \"ok\": false), 2 after a bad script line or usage.\n"
    "\n"
    "Example (type 13 is a sample block):\n"
    "  {\"cmd\": \"create\", \"module\": \"build/lib/librepeater.so\"}\n"
    "  {\"cmd\": \"start\"}\n"
    "  {\"cmd\": \"data\", \"packet\": {\"type\": 13, \"value\": {\"values\": [[1, 2]], \"timestamps\": [[0, 1000]]}}}\n"
    "  {\"cmd\": \"wait\", \"packets\": 1}\n"
    "  {\"cmd\": \"stop\"}\n";

// Turns a run into the exit status. A bad line is looked at first, so a script with a missed wait
// and a bad line after it gives 2, not 1.
int exitStatus(wek::tools::NodeHarness& harness, std::istream& script) {
    if (!harness.run(script)) return 2;
    return harness.waitsMet() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Help counts only as the sole argument: "--help x" makes argc 3 and ends in the usage error
    // below.
    if (argc == 2 && (!std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "--help"))) {
        std::cout << kUsage << '\n' << kHelp;
        return 0;
    }
    if (argc > 2) {
        std::cerr << kUsage;
        return 2;
    }
    // Lives until main returns, so a node that a bad line left behind is destroyed after the
    // status is worked out; what it emits while going down still reaches standard output.
    wek::tools::NodeHarness harness(std::cout);
    // No argument and "-" both skip this branch and read standard input.
    if (argc == 2 && std::strcmp(argv[1], "-") != 0) {
        std::ifstream script(argv[1]);
        // Caught before any event is written: an unreadable path gives status 2 with nothing on
        // standard output, unlike a bad script line, which leaves an "error" event there.
        if (!script) {
            std::cerr << "node_harness: cannot open " << argv[1] << "\n";
            return 2;
        }
        return exitStatus(harness, script);
    }
    return exitStatus(harness, std::cin);
}
