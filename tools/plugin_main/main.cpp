// plugin_main <plugin.so> [arguments...]: loads a node plug-in and runs the `main` it exports,
// with the command that runs it ("plugin_main <plugin.so>") as argument 0 and the remaining
// arguments after it; the exit status is the plug-in's. Status 2: no plug-in named; 127: the
// plug-in cannot be loaded or exports no main.
#include "core/utils/file_size_limit.hpp"
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "tools/plugin_main/plugin_entry.hpp"

namespace {

constexpr const char* kUsage = "Usage: plugin_main <plugin.so> [arguments...]\n";

constexpr const char* kHelp =
    "Loads a node plug-in and runs the main function it exports, with the command that runs it\n"
    "(plugin_main and the plug-in's path) as argument 0 and the remaining arguments after it.\n"
    "The exit status is the plug-in's; 2 when no plug-in is named, 127 when it cannot be loaded\n"
    "or exports no main of its own.\n"
    "\n"
    "The filter plug-ins export one: their offline runner, for example\n"
    "  plugin_main build/lib/librecursivefilter.so config.json input.json [output.json]\n"
    "runs one node of the configuration on the input block ({\"values\": rows}). With output.json\n"
    "it writes each block the node emits there as indented JSON; without it, it prints only\n"
    "\"Output received\" per block. It exits 1 with the node's first ERROR.\n"
    "libpythonhost.so exports a self-test of the embedded interpreter instead (no arguments).\n"
    "\n"
    "Options:\n"
    "  -h, --help   Show this help\n";

}  // namespace

int main(int argc, char** argv) {
    wek::utils::treatFileSizeLimitAsWriteError();
    if (argc == 2 && (!std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "--help"))) {
        std::cout << kUsage << kHelp;
        return 0;
    }
    if (argc < 2) {
        std::cerr << kUsage;
        return 2;
    }
    std::string error;
    const wek::tools::PluginMainFunction entry = wek::tools::loadPluginMain(argv[1], error);
    if (entry == nullptr) {
        std::cerr << "plugin_main: " << error << std::endl;
        return 127;
    }
    std::cout.flush();
    // A usage line the plug-in prints from argument 0 then names what the user has to type:
    // the plug-in is no program of its own.
    std::string command = std::string(argv[0]) + " " + argv[1];
    std::vector<char*> args(argv + 1, argv + argc + 1);
    args[0] = command.data();
    return entry(argc - 1, args.data());
}
