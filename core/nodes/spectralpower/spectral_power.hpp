#pragma once

#include "core/nodes/node.hpp"

#include <atomic>
#include <map>
#include <string>
#include <vector>

// Turns a spectrum block ("magnitudes" per channel, "frequencies" of the bins) into the power of
// the five EEG bands, averaged over the selected channels and optionally in percent of their total.
class SpectralPower : public Node {
public:
    ~SpectralPower() override;
    void onData(const Packet& packet) override;
    void onShutdown() override;
    void onStart() override;
    void onStop() override;
    void onSignal(const std::string& signal, const nlohmann::json& args) override;

    void processData(const SampleBlock& block);
    std::map<std::string, Matrix> calculateSpectralpowerFromFFT(const Matrix& channels,
                                                                const std::vector<double>& frequencies,
                                                                bool normalize);

private:
    // The rows of magnitudes the configuration selects ("channelIndices", then "channelIndex"):
    // magnitudes itself for all of them, else the rows copied into selected.
    const Matrix& selectChannels(const Matrix& magnitudes, Matrix& selected);

    std::atomic<bool> running_{false};
};
