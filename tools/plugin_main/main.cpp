// plugin_main <plugin.so> [arguments...]: loads a node plug-in and runs the `main` it exports,
// with the plug-in's path as argument 0 and the remaining arguments after it; the exit status is
// the plug-in's. Status 2: no plug-in named; 127: the plug-in cannot be loaded or exports no main.
#include <iostream>
#include <string>

#include "tools/plugin_main/plugin_entry.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "Usage: " << (argc > 0 ? argv[0] : "plugin_main") << " <plugin.so> [arguments...]" << std::endl;
        return 2;
    }
    std::string error;
    const wek::tools::PluginMainFunction entry = wek::tools::loadPluginMain(argv[1], error);
    if (entry == nullptr) {
        std::cerr << "plugin_main: " << error << std::endl;
        return 127;
    }
    std::cout.flush();
    return entry(argc - 1, argv + 1);
}
