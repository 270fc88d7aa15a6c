// A node plug-in whose exported main prints its arguments, one per line, and returns the number
// given as its last argument (0 when there is none or it is not a number).
#include <cstdio>
#include <cstdlib>

#include "core/nodes/plugin_export.hpp"

namespace {

class ProbeNode : public Node {
public:
    void onData(const Packet&) override {}
    void onShutdown() override {}
    void onStart() override {}
    void onStop() override {}
    void onSignal(const std::string&, const nlohmann::json&) override {}
};

}  // namespace

WEK_NODE_SIMPLE_PLUGIN(ProbeNode, "probe created")

WEK_NODE_EXPORT int main(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) std::printf("arg %d: %s\n", i, argv[i]);
    std::fflush(stdout);
    return argc > 1 ? std::atoi(argv[argc - 1]) : 0;
}
