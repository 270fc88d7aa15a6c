// node_harness: drives one node plug-in from a JSON-lines script (file or standard input) and
// writes steps, produced packets and log entries as JSON lines to standard output.

#include "tools/node_harness/node_harness.hpp"

#include <cstring>
#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
    if (argc > 2 || (argc == 2 && (!std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "--help")))) {
        std::cerr << "Usage: node_harness [SCRIPT.jsonl]   (standard input when absent or '-')\n";
        return argc == 2 ? 0 : 2;
    }
    wek::tools::NodeHarness harness(std::cout);
    if (argc == 2 && std::strcmp(argv[1], "-") != 0) {
        std::ifstream script(argv[1]);
        if (!script) {
            std::cerr << "node_harness: cannot open " << argv[1] << "\n";
            return 2;
        }
        return harness.run(script) ? 0 : 2;
    }
    return harness.run(std::cin) ? 0 : 2;
}
