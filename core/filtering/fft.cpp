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

// Bit-reversal order and twiddles of one length and direction: twiddles[j] = exp(i d 2 pi j / N)
// for j < N/2, each from its own angle reduced to one period, so the rounding error of a
// transform does not grow with N. Stage h (butterflies h apart) uses every (N / 2h)-th entry.
template <typename T>
struct Plan {
    std::vector<std::uint32_t> order;
    std::vector<T> re;
    std::vector<T> im;
};

constexpr std::size_t kMaxPlannedLength = std::size_t{1} << 16;
constexpr std::size_t kMaxPlans = 8;

template <typename T>
Plan<T> makePlan(std::size_t n, int d) {
    Plan<T> plan;
    const int levels = std::countr_zero(n);
    plan.order.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        plan.order[i] = bitr(static_cast<unsigned int>(i), levels);
    }
    plan.re.resize(n / 2);
    plan.im.resize(n / 2);
    for (std::size_t j = 0; j < n / 2; ++j) {
        const T angle = static_cast<T>(d) * 2 * std::numbers::pi_v<T> * static_cast<T>(j) / static_cast<T>(n);
        plan.re[j] = std::cos(angle);
        plan.im[j] = std::sin(angle);
    }
    return plan;
}

// Plans are kept per thread for the common lengths; longer ones are built for the one call.
template <typename T>
const Plan<T>& planFor(std::size_t n, int d, Plan<T>& scratch) {
    if (n > kMaxPlannedLength) {
        scratch = makePlan<T>(n, d);
        return scratch;
    }
    thread_local std::map<std::pair<std::size_t, int>, Plan<T>> plans;
    const auto key = std::make_pair(n, d);
    if (auto it = plans.find(key); it != plans.end()) {
        return it->second;
    }
    if (plans.size() >= kMaxPlans) {
        plans.clear();
    }
    return plans.emplace(key, makePlan<T>(n, d)).first->second;
}

// Unitary radix-2 decimation-in-time transform of n = 2^k interleaved values (re, im) from in to
// out (distinct arrays).
template <typename T>
void transform(const T* in, T* out, std::size_t n, int d) {
    Plan<T> scratch;
    const Plan<T>& plan = planFor<T>(n, d, scratch);
    const T scale = T(1) / std::sqrt(static_cast<T>(n));
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t from = plan.order[i];
        out[2 * i] = in[2 * from] * scale;
        out[2 * i + 1] = in[2 * from + 1] * scale;
    }
    for (std::size_t h = 1; h < n; h *= 2) {
        const std::size_t stride = n / (2 * h);
        for (std::size_t base = 0; base < n; base += 2 * h) {
            for (std::size_t r = 0; r < h; ++r) {
                const T wr = plan.re[r * stride];
                const T wi = plan.im[r * stride];
                T* a = out + 2 * (base + r);
                T* b = a + 2 * h;
                const T tr = wr * b[0] - wi * b[1];
                const T ti = wr * b[1] + wi * b[0];
                b[0] = a[0] - tr;
                b[1] = a[1] - ti;
                a[0] += tr;
                a[1] += ti;
            }
        }
    }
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
    std::vector<std::complex<T>> out(n);
    transform(reinterpret_cast<const T*>(in.data()), reinterpret_cast<T*>(out.data()), n, static_cast<int>(dir));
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
    const std::size_t bins = n / 2 + 1;
    const std::size_t padded = std::bit_ceil(n);
    if (padded == 1) {
        output.assign(1, std::complex<double>(input[0], 0.0));
        return;
    }
    // A real signal of N samples through one transform of N/2 complex values: even samples as the
    // real parts, odd ones as the imaginary parts, then the two half spectra are separated and
    // combined with the twiddles exp(+i 2 pi k / N).
    const std::size_t half = padded / 2;
    std::vector<double> packed(2 * half, 0.0);
    std::copy(input.begin(), input.end(), packed.begin());
    std::vector<double> z(2 * half);
    transform(packed.data(), z.data(), half, 1);
    Plan<double> scratch;
    const Plan<double>& twiddles = planFor<double>(padded, 1, scratch);
    output.resize(bins);
    const double rootHalf = std::sqrt(0.5);
    for (std::size_t k = 0; k < bins; ++k) {
        const std::size_t j = k < half ? k : 0;  // bin N/2 is bin 0 of the half-length transform
        const std::size_t mirror = j == 0 ? 0 : half - j;
        const double zr = z[2 * j];
        const double zi = z[2 * j + 1];
        const double mr = z[2 * mirror];
        const double mi = -z[2 * mirror + 1];
        const double er = 0.5 * (zr + mr);  // even half spectrum
        const double ei = 0.5 * (zi + mi);
        const double odr = 0.5 * (zi - mi);  // odd half spectrum: (z - m) / 2i
        const double odi = -0.5 * (zr - mr);
        const double wr = k < half ? twiddles.re[k] : -1.0;
        const double wi = k < half ? twiddles.im[k] : 0.0;
        output[k] = std::complex<double>(rootHalf * (er + wr * odr - wi * odi), rootHalf * (ei + wr * odi + wi * odr));
    }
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
