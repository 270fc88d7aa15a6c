// Test-only plug-in: shares every symbol name with its twin clash_b.cpp; emits 11 on every
// packet, so a plug-in that bound to its twin's code would emit the wrong number.
#include "core/nodes/plugin_export.hpp"

#include "tests/nodes/plugins/clash_probe.hpp"

int ClashProbe::value() { return 1; }

namespace {

class ClashNode : public Node {
public:
    void onData(const Packet&) override { sendPacketToAllOutputs(Packet(std::in_place_index<0>, ClashProbe::twice())); }
    void onShutdown() override {}
    void onStart() override {}
    void onStop() override {}
    void onSignal(const std::string&, const nlohmann::json&) override {}
};

}  // namespace

WEK_NODE_SIMPLE_PLUGIN(ClashNode, "Clash node created")
WEK_NODE_SIGNAL_EXPORTS()
