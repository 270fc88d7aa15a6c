#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/filtering/aligned_doubles.hpp"
#include "core/filtering/filter_interface.hpp"
#include "core/filtering/filter_types.hpp"

namespace Filtering {

class FirPartitions;
struct FirPartitionState;

// Transversal filter over a circular delay line. Coefficient j weights the input that is j samples
// old. The design constructors print their problems to standard output and always build a filter;
// a filter with no taps outputs 0.0. Long filters (see FirPartitions) take the taps past their first
// partition through a partitioned fast convolution; the delay line still holds every input.
class Fir final : public FilterInterface {
public:
    explicit Fir(const std::vector<double>& coeffs);
    // Windowed low-pass / high-pass.
    Fir(double samplingRate, int taps, double transFreq, FIRWindowType window, FilterType type);
    // Windowed band-pass / band-stop.
    Fir(double samplingRate, int taps, double transFreq1, double transFreq2, FIRWindowType window, FilterType type);
    // Kaiser low-pass / high-pass; the length follows from ripple (linear ratio) and transWidth (Hz).
    Fir(double samplingRate, double ripple, double transWidth, double transFreq, FIRWindowType window,
        FilterType type);
    // Kaiser band-pass / band-stop.
    Fir(double samplingRate, double ripple, double transWidth, double transFreq1, double transFreq2,
        FIRWindowType window, FilterType type);
    ~Fir() override;

    Fir(const Fir&) = delete;
    Fir& operator=(const Fir&) = delete;

    void initWithVector(const std::vector<double>& coeffs);
    double filterSample(double x) override;
    void bufferReset();
    void coefficientsReset();
    std::vector<double> getCoefficients() const;
    unsigned int getTaps() const;
    double getTapInputPower() const;
    void setLearningRate(double rate);
    double getLearningRate() const;

    // Same tap count, write position and coefficients (bit for bit), and for long filters the same
    // place in the partition: the two can be filtered side by side by filterLanes.
    bool sharesTapsWith(const Fir& other) const;
    // A long filter with the same coefficients as other takes over other's partition spectra
    // (read only) instead of holding its own copy; its state is untouched.
    void sharePartitionsOf(const Fir& other);
    // filterSample over n samples of each of `lanes` (1 to kMaxTapSumLanes) filters that share
    // taps with filters[0]: sample i of filter l is read from x[l][i] and its output written to
    // y[l][i] (the rows may be the same), to the same bits as separate filterSample calls.
    static void filterLanes(Fir* const* filters, std::size_t lanes, const double* const* x, double* const* y,
                            std::size_t n);

    // 32-byte aligned, so the tap sum's lanes group the taps the same way in every filter: equal
    // filters fed equal input give equal output to the last bit.
    using AlignedDoubles = Filtering::AlignedDoubles;

    AlignedDoubles coefficients;  // reversed taps between zeros (see reversedTaps)
    AlignedDoubles delayLine;
    std::uint32_t tapCount = 0;
    std::uint32_t writePosition = 0;  // slot that receives the next input
    double learningRate = 0.0;
    // Long filters only: the spectra of the partitions (shared by filters of one design) and this
    // filter's own state of the partitioned convolution.
    std::shared_ptr<const FirPartitions> partitions;
    std::unique_ptr<FirPartitionState> partitionState;

    // Element k holds tap tapCount - 1 - k.
    double* reversedTaps() const;

private:
    void initFromWindowAndSinc(const std::vector<double>& window, const std::vector<double>& sinc);
};

}  // namespace Filtering
