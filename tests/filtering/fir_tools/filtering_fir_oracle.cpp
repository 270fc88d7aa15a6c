// Reads a JSON array of requests on standard input and prints a JSON array of results: one result
// per request, with whatever the library printed while serving it under "out" and "err".
#include <complex>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/filtering/fft.hpp"
#include "core/filtering/filter_configs.hpp"
#include "core/filtering/fir.hpp"
#include "core/filtering/fir_design.hpp"
#include "core/filtering/fir_multi_channel_filter.hpp"

using nlohmann::json;
using namespace Filtering;

namespace {

// The request carries the enumerator's integer value, so renumbering FIRWindowType changes what an
// existing request asks for. A missing or non-numeric field throws from the JSON library and ends
// up as this request's error entry.
FIRWindowType windowOf(const json& r) {
    return static_cast<FIRWindowType>(r.at("window").get<int>());
}

FilterType typeOf(const json& r) {
    return static_cast<FilterType>(r.at("type").get<int>());
}

// Picks one library call by "op" and copies its outputs into a fresh object. Nothing is caught
// here: an exception drops the partly filled object and main reports the message instead.
json serve(const json& r) {
    const std::string op = r.at("op").get<std::string>();
    json result = json::object();
    if (op == "window") {
        std::vector<double> w;
        createWindow(w, r.at("n").get<int>(), windowOf(r));
        result["values"] = w;
    } else if (op == "design") {
        const double fs = r.at("fs").get<double>();
        // Has to stay an int. The two-frequency call below and the one-frequency Kaiser call
        // further down both pass six arguments, and their argument types differ only in this
        // second position.
        const int taps = r.at("taps").get<int>();
        if (r.contains("f2")) {
            Fir fir(fs, taps, r.at("f1").get<double>(), r.at("f2").get<double>(), windowOf(r), typeOf(r));
            result["taps"] = fir.getCoefficients();
        } else {
            Fir fir(fs, taps, r.at("f1").get<double>(), windowOf(r), typeOf(r));
            result["taps"] = fir.getCoefficients();
        }
    } else if (op == "kaiser_params") {
        // Both outputs start at -1, so a call that leaves one unwritten shows up as -1 in the
        // result and not as an indeterminate value.
        int taps = -1;
        double beta = -1.0;
        calculateKaiserParams(r.at("fs").get<double>(), r.at("ripple").get<double>(), r.at("tw").get<double>(), &taps,
                              &beta);
        result["taps"] = taps;
        result["beta"] = beta;
    } else if (op == "kaiser_window") {
        std::vector<double> w;
        createKaiserWindow(w, r.at("fs").get<double>(), r.at("ripple").get<double>(), r.at("tw").get<double>());
        result["values"] = w;
    } else if (op == "kaiser_design") {
        const double fs = r.at("fs").get<double>();
        const double ripple = r.at("ripple").get<double>();
        const double tw = r.at("tw").get<double>();
        if (r.contains("f2")) {
            // The request gives no tap count for this op; the constructor receives ripple and
            // transition width in its place, and the length can be read from the size of the
            // returned taps.
            Fir fir(fs, ripple, tw, r.at("f1").get<double>(), r.at("f2").get<double>(), FIRWindowType::KAISER,
                    typeOf(r));
            result["taps"] = fir.getCoefficients();
        } else {
            Fir fir(fs, ripple, tw, r.at("f1").get<double>(), FIRWindowType::KAISER, typeOf(r));
            result["taps"] = fir.getCoefficients();
        }
    } else if (op == "filter") {
        // Custom taps over every channel, fed in blocks of "block" samples.
        const auto x = r.at("x").get<std::vector<std::vector<double>>>();
        const auto block = r.at("block").get<std::size_t>();
        TransversalFilterConfig config;
        config.isCustom = true;
        config.numChannels = static_cast<int>(x.size());
        config.coeffs = r.at("coeffs").get<std::vector<double>>();
        // One bank serves all the blocks of a request, so whatever history it keeps carries over
        // the block boundaries. Building it inside the loop would restart the filter at each
        // block.
        FIRMultiChannelFilter bank(config, r.value("fs", 250.0));
        std::vector<std::vector<double>> y(x.size());
        const std::size_t total = x.empty() ? 0 : x.front().size();
        for (std::size_t start = 0; start < total; start += block) {
            // The last block may be shorter: 10 samples with a block of 4 are fed as 0 to 4, 4 to
            // 8 and 8 to 10.
            const std::size_t end = std::min(total, start + block);
            std::vector<std::vector<double>> part;
            for (const auto& row : x) {
                part.emplace_back(row.begin() + static_cast<std::ptrdiff_t>(start),
                                  row.begin() + static_cast<std::ptrdiff_t>(end));
            }
            const auto out = bank.filterSamples(part);
            for (std::size_t c = 0; c < out.size(); ++c) {
                y[c].insert(y[c].end(), out[c].begin(), out[c].end());
            }
        }
        result["y"] = y;
    } else if (op == "fft") {
        std::vector<std::complex<double>> bins;
        calculateFft(r.at("x").get<std::vector<double>>(), bins);
        std::vector<double> re;
        std::vector<double> im;
        // JSON has no complex number type, so the bins travel as two parallel arrays in which
        // equal indices belong together.
        for (const auto& b : bins) {
            re.push_back(b.real());
            im.push_back(b.imag());
        }
        result["re"] = re;
        result["im"] = im;
    } else if (op == "fft1d") {
        const auto re = r.at("re").get<std::vector<double>>();
        const auto im = r.at("im").get<std::vector<double>>();
        std::vector<std::complex<double>> in;
        for (std::size_t i = 0; i < re.size(); ++i) {
            in.emplace_back(re[i], im[i]);
        }
        const auto out = fft1d(in, static_cast<fft_dir>(r.at("dir").get<int>()));
        std::vector<double> ore;
        std::vector<double> oim;
        for (const auto& b : out) {
            ore.push_back(b.real());
            oim.push_back(b.imag());
        }
        result["re"] = ore;
        result["im"] = oim;
    } else if (op == "unwrap") {
        result["values"] = unwrap(r.at("p").get<std::vector<double>>());
    } else {
        throw std::invalid_argument("unknown op " + op);
    }
    return result;
}

}  // namespace

int main() {
    // Parsed outside the try block below, so malformed input ends the program without a result
    // array, while a request that fails later costs only its own entry.
    const json requests = json::parse(std::cin);
    json results = json::array();
    for (const auto& request : requests) {
        std::ostringstream out;
        std::ostringstream err;
        // The library prints to the standard streams, which would corrupt the JSON on standard
        // output. Buffers made anew for each request keep its text apart from the others'.
        auto* oldOut = std::cout.rdbuf(out.rdbuf());
        auto* oldErr = std::cerr.rdbuf(err.rdbuf());
        json result;
        try {
            result = serve(request);
        } catch (const std::exception& e) {
            // Must be an object, as the captured text is added to it by key below, on success and
            // failure alike.
            result = {{"error", e.what()}};
        }
        // Restored after the try block so that both paths reach it, and before the string streams
        // go out of scope, since the global streams would otherwise point at destroyed buffers.
        std::cout.rdbuf(oldOut);
        std::cerr.rdbuf(oldErr);
        result["out"] = out.str();
        result["err"] = err.str();
        results.push_back(std::move(result));
    }
    std::cout << results.dump() << '\n';
    return 0;
}
