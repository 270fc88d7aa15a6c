// Reads one JSON request on standard input and writes one JSON answer on standard output:
//   {"designs": [{"family", "type", "order", "fs", "cutoff", "bandwidth", "ripple"}],
//    "filters": [{<design>, "signal": [...], "blocks": [...]}],
//    "rbj":     [{"kind", "f", "p1", "p2"}],
//    "responses": [{"kind": "recursive", "fs", <RecursiveFilterConfig fields by name>} or
//                  {"kind": "transversal", "fs", <TransversalFilterConfig fields by name>}]}
// Designs answer with their sections (b0, b1, b2, 1, a1, a2 per stage, every stage of the
// capacity), filters with the output of the signal fed block by block, rbj with one section,
// responses with the bank's FilterResponses and the design's "sections" or "taps" (null when
// the design was refused).
#include <cmath>
#include <exception>
#include <iostream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "core/filtering/cascade.hpp"
#include "core/filtering/fir.hpp"
#include "core/filtering/fir_multi_channel_filter.hpp"
#include "core/filtering/iir_multi_channel_filter.hpp"
#include "core/filtering/rbj_biquads.hpp"
#include "core/filtering/recursive_filter_factory.hpp"

using nlohmann::json;
using namespace Filtering;

namespace {

IIRFamilyType familyOf(const std::string& name) {
    static const std::map<std::string, IIRFamilyType> names{{"rbj", IIRFamilyType::rbj},
                                                            {"butterworth", IIRFamilyType::butterworth},
                                                            {"chebyshev1", IIRFamilyType::chebyshev1},
                                                            {"chebyshev2", IIRFamilyType::chebyshev2}};
    return names.at(name);
}

FilterType typeOf(const std::string& name) {
    static const std::map<std::string, FilterType> names{{"lowpass", FilterType::lowpass},
                                                         {"highpass", FilterType::highpass},
                                                         {"bandpass", FilterType::bandpass},
                                                         {"bandstop", FilterType::bandstop}};
    return names.at(name);
}

FilterPtr design(const json& d) {
    return createIIRFilter(familyOf(d.at("family")), typeOf(d.at("type")), d.at("order").get<int>(),
                           d.at("fs").get<double>(), d.at("cutoff").get<double>(), d.value("ripple", 1.0),
                           d.value("bandwidth", -1.0));
}

json sectionOf(const Biquad& s) {
    return json::array({s.getB0(), s.getB1(), s.getB2(), 1.0, s.getA1(), s.getA2()});
}

json sectionsOf(const FilterPtr& filter) {
    json rows = json::array();
    if (const auto* section = dynamic_cast<const Biquad*>(filter.get())) rows.push_back(sectionOf(*section));
    const auto* stages = dynamic_cast<const CascadeStages*>(filter.get());
    if (stages == nullptr) return rows;
    for (int i = 0; i < stages->getStageCount(); ++i) rows.push_back(sectionOf(stages->getStage(i)));
    return rows;
}

RecursiveFilterConfig recursiveConfig(const json& r) {
    RecursiveFilterConfig c;
    c.isCustom = r.contains("sosCoeffs");
    c.family = familyOf(r.value("family", "butterworth"));
    c.type = typeOf(r.value("type", "lowpass"));
    c.order = r.value("order", c.order);
    c.cutOff = r.value("cutOff", c.cutOff);
    c.bandwidth = r.value("bandwidth", c.bandwidth);
    c.ripple = r.value("ripple", c.ripple);
    c.qFactor = r.value("qFactor", c.qFactor);
    c.sosCoeffs = r.value("sosCoeffs", c.sosCoeffs);
    return c;
}

TransversalFilterConfig transversalConfig(const json& r) {
    TransversalFilterConfig c;
    c.isCustom = r.contains("coeffs");
    c.numChannels = 1;
    c.windowType = static_cast<FIRWindowType>(r.value("windowType", 3));
    c.type = typeOf(r.value("type", "lowpass"));
    c.coeffs = r.value("coeffs", std::vector<double>{});
    c.numTaps = r.value("numTaps", 0);
    c.transFreq1 = r.value("transFreq1", 0.0);
    c.transFreq2 = r.value("transFreq2", 0.0);
    c.ripple = r.value("ripple", 0.0);
    c.transWidth = r.value("transWidth", 0.0);
    return c;
}

json responsesOf(const FilterResponses& r) {
    auto finite = [](const std::vector<double>& v) {
        json a = json::array();
        for (double x : v) a.push_back(std::isfinite(x) ? json(x) : json());
        return a;
    };
    return {{"magnitude", finite(r.magnitudeResponse)}, {"groupDelay", finite(r.groupDelay)},
            {"frequencies", r.frequencies}};
}

json responses(const json& r) {
    const double fs = r.at("fs");
    json answer;
    if (r.at("kind") == "recursive") {
        const RecursiveFilterConfig config = recursiveConfig(r);
        const auto filters = designRecursiveFilters(config, fs);
        if (filters.empty() || !filters.front()) return json();
        answer = responsesOf(IIRMultiChannelFilter(config, fs).getFilterDetails().responses);
        answer["sections"] = sectionsOf(filters.front());
    } else {
        const TransversalFilterConfig config = transversalConfig(r);
        const auto filters = designTransversalFilters(config, fs);
        answer = responsesOf(FIRMultiChannelFilter(config, fs).getFilterDetails().responses);
        answer["taps"] = dynamic_cast<const Fir&>(*filters.front()).getCoefficients();
    }
    return answer;
}

json rbjSection(const json& r) {
    const std::string kind = r.at("kind");
    const double f = r.at("f");
    const double p1 = r.at("p1");
    const double p2 = r.value("p2", 0.0);
    auto run = [&](auto filter) {
        if constexpr (requires { filter.setupN(f, p1, p2); }) {
            filter.setupN(f, p1, p2);
        } else {
            filter.setupN(f, p1);
        }
        return sectionOf(filter);
    };
    if (kind == "LowPass") return run(RBJ::LowPass{});
    if (kind == "HighPass") return run(RBJ::HighPass{});
    if (kind == "BandPass1") return run(RBJ::BandPass1{});
    if (kind == "BandPass2") return run(RBJ::BandPass2{});
    if (kind == "BandStop") return run(RBJ::BandStop{});
    if (kind == "IIRNotch") return run(RBJ::IIRNotch{});
    if (kind == "AllPass") return run(RBJ::AllPass{});
    if (kind == "LowShelf") return run(RBJ::LowShelf{});
    if (kind == "HighShelf") return run(RBJ::HighShelf{});
    if (kind == "BandShelf") return run(RBJ::BandShelf{});
    throw std::invalid_argument("unknown RBJ kind " + kind);
}

json filterSignal(const json& request) {
    const FilterPtr filter = design(request);
    const std::vector<double> signal = request.at("signal");
    std::vector<std::size_t> blocks = request.value("blocks", std::vector<std::size_t>{signal.size()});
    std::vector<double> out;
    std::size_t at = 0;
    std::size_t k = 0;
    while (at < signal.size()) {
        const std::size_t len = std::min(blocks[k++ % blocks.size()], signal.size() - at);
        const std::vector<double> in(signal.begin() + static_cast<std::ptrdiff_t>(at),
                                     signal.begin() + static_cast<std::ptrdiff_t>(at + len));
        std::vector<double> part;
        applyFilter2MultiSamples(filter, in, part);
        out.insert(out.end(), part.begin(), part.end());
        at += len;
    }
    return out;
}

}  // namespace

int main() {
    try {
        const json request = json::parse(std::cin);
        json answer = json::object();
        answer["designs"] = json::array();
        for (const auto& d : request.value("designs", json::array())) {
            const FilterPtr filter = design(d);
            answer["designs"].push_back(filter ? sectionsOf(filter) : json());
        }
        answer["filters"] = json::array();
        for (const auto& f : request.value("filters", json::array())) answer["filters"].push_back(filterSignal(f));
        answer["responses"] = json::array();
        for (const auto& r : request.value("responses", json::array())) answer["responses"].push_back(responses(r));
        answer["rbj"] = json::array();
        for (const auto& r : request.value("rbj", json::array())) answer["rbj"].push_back(rbjSection(r));
        std::cout << answer.dump() << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "filtering_iir_oracle: " << e.what() << std::endl;
        return 1;
    }
}
