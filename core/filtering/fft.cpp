#include "core/filtering/fft.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <numbers>
#include <utility>

namespace {

// Twiddles of one butterfly: the upper output uses angle theta*(k XOR 2h), the lower one
// theta*(m XOR 2h) (W and -W in exact arithmetic), each from its own sine and cosine.
template <typename T>
struct Twiddle {
    T upperRe;
    T upperIm;
    T lowerRe;
    T lowerIm;
};

template <typename T>
Twiddle<T> butterflyTwiddle(int d, std::size_t h, std::size_t k) {
    const T theta = static_cast<T>(d) * std::numbers::pi_v<T> / static_cast<T>(h);
    const std::size_t m = k + h;
    const T upper = theta * static_cast<T>(k ^ (2 * h));
    const T lower = theta * static_cast<T>(m ^ (2 * h));
    return {std::cos(upper), std::sin(upper), std::cos(lower), std::sin(lower)};
}

// Bit-reversal order and every butterfly's twiddles of one length and direction. Built once per
// thread and length from the same formulas as the uncached path, so results are identical.
template <typename T>
struct Plan {
    std::vector<std::uint32_t> order;
    std::vector<Twiddle<T>> twiddles;  // stage after stage, N/2 per stage in butterfly order
};

constexpr std::size_t kMaxPlannedLength = 4096;
constexpr std::size_t kMaxPlans = 8;

template <typename T>
const Plan<T>* planFor(std::size_t n, int levels, int d) {
    if (n > kMaxPlannedLength) {
        return nullptr;
    }
    thread_local std::map<std::pair<std::size_t, int>, Plan<T>> plans;
    const auto key = std::make_pair(n, d);
    if (auto it = plans.find(key); it != plans.end()) {
        return &it->second;
    }
    if (plans.size() >= kMaxPlans) {
        plans.clear();
    }
    Plan<T> plan;
    plan.order.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        plan.order[i] = bitr(static_cast<unsigned int>(i), levels);
    }
    plan.twiddles.reserve(n / 2 * static_cast<std::size_t>(levels));
    for (int t = 0; t < levels; ++t) {
        const std::size_t h = std::size_t{1} << t;
        for (std::size_t base = 0; base < n; base += 2 * h) {
            for (std::size_t r = 0; r < h; ++r) {
                plan.twiddles.push_back(butterflyTwiddle<T>(d, h, base + r));
            }
        }
    }
    return &plans.emplace(key, std::move(plan)).first->second;
}

template <typename T>
inline void butterfly(T* data, std::size_t k, std::size_t m, const Twiddle<T>& w) {
    const T ar = data[2 * k];
    const T ai = data[2 * k + 1];
    const T br = data[2 * m];
    const T bi = data[2 * m + 1];
    data[2 * k] = ar + (w.upperRe * br - w.upperIm * bi);
    data[2 * k + 1] = ai + (w.upperRe * bi + w.upperIm * br);
    data[2 * m] = ar + (w.lowerRe * br - w.lowerIm * bi);
    data[2 * m + 1] = ai + (w.lowerRe * bi + w.lowerIm * br);
}

}  // namespace

unsigned int bitr(unsigned int value, int width) {
    std::uint32_t reversed = 0;
    std::uint32_t v = value;
    for (int i = 0; i < 32; ++i) {
        reversed = (reversed << 1) | (v & 1u);
        v >>= 1;
    }
    const unsigned shift = static_cast<unsigned>(32 - width) & 31u;
    return reversed >> shift;
}

int findMSB(int value) {
    if (value < 2) {
        return 0;
    }
    int count = 0;
    while (value > 1) {
        value /= 2;
        ++count;
    }
    return count;
}

template <typename T>
std::vector<std::complex<T>> fft1d(const std::vector<std::complex<T>>& in, const fft_dir& dir) {
    const std::size_t n = in.size();
    if (n == 0 || !std::has_single_bit(n) || n > (std::size_t{1} << 31)) {
        return {};
    }
    const int levels = std::countr_zero(n);
    const int d = static_cast<int>(dir);
    const Plan<T>* plan = planFor<T>(n, levels, d);

    std::vector<std::complex<T>> out(n);
    const T scale = T(1) / std::sqrt(static_cast<T>(n));
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t from = plan ? plan->order[i] : bitr(static_cast<unsigned int>(i), levels);
        out[i] = in[from] * scale;
    }

    T* data = reinterpret_cast<T*>(out.data());
    const Twiddle<T>* table = plan ? plan->twiddles.data() : nullptr;
    for (int t = 0; t < levels; ++t) {
        const std::size_t h = std::size_t{1} << t;
        for (std::size_t base = 0; base < n; base += 2 * h) {
            for (std::size_t r = 0; r < h; ++r) {
                const std::size_t k = base + r;
                if (table) {
                    butterfly(data, k, k + h, *table++);
                } else {
                    butterfly(data, k, k + h, butterflyTwiddle<T>(d, h, k));
                }
            }
        }
    }
    return out;
}

template std::vector<std::complex<double>> fft1d<double>(const std::vector<std::complex<double>>&, const fft_dir&);

namespace Filtering {

void calculateFft(const std::vector<double>& input, std::vector<std::complex<double>>& output) {
    const std::size_t n = input.size();
    if (n == 0) {
        output.clear();
        return;
    }
    const std::size_t padded = std::bit_ceil(n);
    std::vector<std::complex<double>> buffer(padded);
    for (std::size_t i = 0; i < n; ++i) {
        buffer[i] = std::complex<double>(input[i], 0.0);
    }
    const std::vector<std::complex<double>> spectrum = fft1d(buffer, fft_dir::positive);
    const std::size_t bins = std::min(n / 2 + 1, spectrum.size());
    output.assign(spectrum.begin(), spectrum.begin() + static_cast<std::ptrdiff_t>(bins));
}

std::vector<double> unwrap(const std::vector<double>& phases) {
    constexpr double kPi = std::numbers::pi;
    constexpr double kTwoPi = 2.0 * std::numbers::pi;
    std::vector<double> out(phases.size());
    if (phases.empty()) {
        return out;
    }
    out[0] = phases[0];
    double correction = 0.0;
    for (std::size_t i = 1; i < phases.size(); ++i) {
        const double jump = phases[i] - phases[i - 1];
        if (std::abs(jump) >= kPi) {
            // Fold the jump into [-pi, pi), keeping +pi for a positive jump of exactly an odd multiple.
            double folded = std::fmod(jump + kPi, kTwoPi);
            if (folded < 0.0) {
                folded += kTwoPi;
            }
            folded -= kPi;
            if (folded == -kPi && jump > 0.0) {
                folded = kPi;
            }
            correction += folded - jump;
        }
        out[i] = phases[i] + correction;
    }
    return out;
}

}  // namespace Filtering
