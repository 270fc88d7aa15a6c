/*
 * Turns given or designed taps into a running FIR filter. The designing constructors multiply a
 * window by a sinc, and every constructor ends in initWithVector, which stores the taps reversed
 * and sets up the delay line and, where one is planned, partitioned convolution. filterSample and
 * filterLanes then use the partition plan if there is one and the direct tap sum otherwise. Equal
 * filters may share a plan, but delay line, write position and partition state stay with each
 * filter. Design misuse is reported, not thrown, so construction carries on after it.
 */
#include "core/filtering/fir.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "core/filtering/design_problems.hpp"

#include "core/filtering/fir_design.hpp"
#include "core/filtering/fir_partitions.hpp"
#include "core/filtering/fir_tap_sum.hpp"

namespace Filtering {

namespace {

// Only reports: the calling constructor still goes on to build its window and sinc, so callers
// learn of the misuse through a DesignProblems collector.
void printKaiserMisuse(FIRWindowType window) {
    if (window == FIRWindowType::KAISER) {
        reportDesignProblem(
            "Error: Use the methods with (ripple, transWidth) parameters for KAISER window type design ");
    }
}

void printNotKaiser(FIRWindowType window) {
    if (window != FIRWindowType::KAISER) {
        reportDesignProblem("Error: Only KAISER window can be created with (ripple, transWidth) parameters ");
    }
}

void printBandTypeMisuse(FilterType type) {
    if (!isTwoTransitionType(type)) {
        reportDesignProblem(
            "Error: Only BANDPASS, BANDSTOP types are to be designed with two transition frequencies "
            "(transFreq1, transFreq1) ");
    }
}

// Tap counts above the limit are refused (the filter holds no taps) before anything is allocated.
int tapsWithinLimit(std::size_t taps) {
    // Compared as size_t before the cast, so a huge count cannot wrap into a small or negative
    // int.
    if (taps <= static_cast<std::size_t>(kMaxTransversalTaps)) {
        return static_cast<int>(taps);
    }
    reportDesignProblem("Error: Number of taps above " + std::to_string(kMaxTransversalTaps) + " is not supported ");
    return 0;
}

int tapsWithinLimit(int taps) {
    // Zero and negative counts pass through unchanged. Converted to size_t, -1 would become a huge
    // number and be reported as above the limit.
    return taps > 0 ? tapsWithinLimit(static_cast<std::size_t>(taps)) : taps;
}

}  // namespace

Fir::Fir(const std::vector<double>& coeffs) {
    initWithVector(coeffs);
}

Fir::Fir(double samplingRate, int taps, double transFreq, FIRWindowType window, FilterType type) {
    printKaiserMisuse(window);
    if (!isSingleTransitionType(type)) {
        reportDesignProblem(
            "Error: Only LOW_PASS, HIGH_PASS types can be designed with a single 'transFreq' parameter ");
    }
    std::vector<double> w;
    std::vector<double> sinc;
    // Limited before both design steps, so window and sinc get the same count and an oversized
    // request allocates nothing: 70000 taps become 0.
    taps = tapsWithinLimit(taps);
    createWindow(w, taps, window);
    create1TransSinc(sinc, taps, samplingRate, transFreq, type);
    initFromWindowAndSinc(w, sinc);
}

Fir::Fir(double samplingRate, int taps, double transFreq1, double transFreq2, FIRWindowType window,
         FilterType type) {
    printKaiserMisuse(window);
    printBandTypeMisuse(type);
    std::vector<double> w;
    std::vector<double> sinc;
    taps = tapsWithinLimit(taps);
    createWindow(w, taps, window);
    create2TransSinc(sinc, taps, samplingRate, transFreq1, transFreq2, type);
    initFromWindowAndSinc(w, sinc);
}

Fir::Fir(double samplingRate, double ripple, double transWidth, double transFreq, FIRWindowType window,
         FilterType type) {
    printNotKaiser(window);
    if (!isSingleTransitionType(type)) {
        reportDesignProblem("Error: Only LOWPASS, HIGHPASS types can be designed with a single 'transFreq' parameter ");
    }
    std::vector<double> w;
    std::vector<double> sinc;
    createKaiserWindow(w, samplingRate, ripple, transWidth);
    // The Kaiser design derives its own length from ripple and transition width, so the window
    // must come first and the sinc takes its size from it.
    create1TransSinc(sinc, static_cast<int>(w.size()), samplingRate, transFreq, type);
    initFromWindowAndSinc(w, sinc);
}

Fir::Fir(double samplingRate, double ripple, double transWidth, double transFreq1, double transFreq2,
         FIRWindowType window, FilterType type) {
    printNotKaiser(window);
    printBandTypeMisuse(type);
    std::vector<double> w;
    std::vector<double> sinc;
    createKaiserWindow(w, samplingRate, ripple, transWidth);
    create2TransSinc(sinc, static_cast<int>(w.size()), samplingRate, transFreq1, transFreq2, type);
    initFromWindowAndSinc(w, sinc);
}

void Fir::initFromWindowAndSinc(const std::vector<double>& window, const std::vector<double>& sinc) {
    std::vector<double> taps;
    VectorMultiplicationElementByElement(window, sinc, taps);
    initWithVector(taps);
}

Fir::~Fir() = default;

// Skips the leading zeros, so index 0 is the last tap and index tapCount - 1 the first. The
// pointer is writable although the method is const; coefficientsReset relies on that.
double* Fir::reversedTaps() const {
    return coefficients.get() + kTapSumPadding;
}

void Fir::initWithVector(const std::vector<double>& coeffs) {
    // A refused vector gives n = 0, and the steps below then build an empty filter that copies
    // none of the coefficients.
    const auto n = static_cast<std::uint32_t>(tapsWithinLimit(coeffs.size()));
    // The tap sum's layout: coefficients reversed between zeros, delay slots rounded up to whole vectors.
    auto newCoefficients = zeroedDoubles(n + 2 * std::size_t{kTapSumPadding});
    auto newDelayLine = zeroedDoubles(tapSumDelaySlots(n));
    // Taps 1, 2, 3 are stored as 3, 2, 1 starting at index kTapSumPadding.
    std::reverse_copy(coeffs.begin(), coeffs.begin() + n, newCoefficients.get() + kTapSumPadding);
    auto newPartitions = FirPartitions::plan(coeffs.data(), n);
    auto newState = newPartitions ? std::make_unique<FirPartitionState>(*newPartitions) : nullptr;
    // Everything that can throw has been built in locals by now, so a failed allocation leaves the
    // members as they were. The moves below then switch taps, plan and state together.
    delayLine = std::move(newDelayLine);
    coefficients = std::move(newCoefficients);
    partitions = std::move(newPartitions);
    partitionState = std::move(newState);
    tapCount = n;
    writePosition = 0;
}

double Fir::filterSample(double x) {
    const std::uint32_t n = tapCount;
    if (n == 0) {
        return 0.0;
    }
    // The partitioned path runs as a block of one sample on one lane. It gets writePosition by
    // pointer, so this branch does not advance it.
    if (partitions) {
        double y = 0.0;
        const FirLane lane{delayLine.get(), &writePosition, partitionState.get()};
        const double* in = &x;
        double* out = &y;
        filterPartitioned({partitions.get(), reversedTaps(), tapCount}, &lane, 1, &in, &out, 1);
        return y;
    }
    const std::uint32_t p = writePosition;
    const double sum = firTapSum(reversedTaps(), delayLine.get(), n, p, x);
    // Moves round the circular delay line, after the sum has used the old position: with 4 taps
    // the positions run 0, 1, 2, 3, 0.
    writePosition = p + 1 < n ? p + 1 : 0;
    return sum;
}

// Tells whether two filters can run as lanes of one filterLanes call. Equal taps are not enough:
// the positions must match too, because the direct path uses the first filter's position for all
// lanes.
bool Fir::sharesTapsWith(const Fir& other) const {
    // The count is checked first, so the memcmp below stays inside both arrays, and the null check
    // comes before the two states are dereferenced.
    if (tapCount != other.tapCount || writePosition != other.writePosition ||
        (partitionState == nullptr) != (other.partitionState == nullptr) ||
        (partitionState && partitionState->position != other.partitionState->position)) {
        return false;
    }
    // One partition plan is only ever shared by filters of equal coefficients.
    if (partitions && partitions == other.partitions) {
        return true;
    }
    // Compares bit patterns, so 0.0 and -0.0 count as different. Two filters without taps compare
    // equal.
    return std::memcmp(reversedTaps(), other.reversedTaps(), tapCount * sizeof(double)) == 0;
}

void Fir::sharePartitionsOf(const Fir& other) {
    if (partitions && other.partitions && partitions != other.partitions && tapCount == other.tapCount &&
        std::memcmp(reversedTaps(), other.reversedTaps(), tapCount * sizeof(double)) == 0) {
        // Replaces only the plan, so equal filters keep one copy of it and sharesTapsWith can
        // answer by pointer. partitionState holds this filter's own history and still fits, since
        // both plans come from the same taps.
        partitions = other.partitions;
    }
}

// Filters n samples on each lane with the taps of filters[0]. It checks nothing: lanes must be
// from 1 to kMaxTapSumLanes, and each filter must satisfy sharesTapsWith against the first.
void Fir::filterLanes(Fir* const* filters, std::size_t lanes, const double* const* x, double* const* y,
                      std::size_t n) {
    const Fir& first = *filters[0];
    if (first.partitions) {
        FirLane lane[kMaxTapSumLanes];
        for (std::size_t l = 0; l < lanes; ++l) {
            lane[l] = {filters[l]->delayLine.get(), &filters[l]->writePosition, filters[l]->partitionState.get()};
        }
        filterPartitioned({first.partitions.get(), first.reversedTaps(), first.tapCount}, lane, lanes, x, y, n);
        return;
    }
    // Without taps the output is zero, as in filterSample. Returning here also keeps the modulo
    // below from dividing by zero.
    if (first.tapCount == 0) {
        for (std::size_t l = 0; l < lanes; ++l) std::fill_n(y[l], n, 0.0);
        return;
    }
    double* delays[kMaxTapSumLanes];
    for (std::size_t l = 0; l < lanes; ++l) delays[l] = filters[l]->delayLine.get();
    firTapSumLanes(first.reversedTaps(), delays, lanes, first.tapCount, first.writePosition, x, y, n);
    // The lanes started at one position and took n samples each, so one result serves them all: 10
    // taps, position 7 and 25 samples give 32 % 10 = 2.
    const auto next = static_cast<std::uint32_t>((first.writePosition + n) % first.tapCount);
    for (std::size_t l = 0; l < lanes; ++l) filters[l]->writePosition = next;
}

void Fir::bufferReset() {
    std::fill_n(delayLine.get(), tapCount, 0.0);
    writePosition = 0;
    // The partitions keep state of their own besides the delay line, so clearing only the delay
    // line would leave earlier input in later output. The taps and the plan stay.
    if (partitionState) {
        partitionState->reset(*partitions);
    }
}

// All taps zero: the direct sum gives what a zero filter gives, non-finite inputs included.
void Fir::coefficientsReset() {
    std::fill_n(reversedTaps(), tapCount, 0.0);
    writePosition = 0;
    // The plan was made from the old taps and filterSample prefers it, so it has to go. Other
    // filters sharing it keep theirs. tapCount and the delay line's samples remain.
    partitionState.reset();
    partitions.reset();
}

std::vector<double> Fir::getCoefficients() const {
    std::vector<double> inOrder(tapCount);
    // Undoes the stored reversal, so the caller gets the taps in the order they were given to
    // initWithVector.
    std::reverse_copy(reversedTaps(), reversedTaps() + tapCount, inOrder.begin());
    return inOrder;
}

unsigned int Fir::getTaps() const {
    return tapCount;
}

double Fir::getTapInputPower() const {
    double power = 0.0;
    // A sum of squares does not depend on order, so the circular position is ignored: values 3 and
    // 4 give 25. It is recomputed over all taps on each call, so no rounding error builds up
    // between calls.
    for (std::uint32_t i = 0; i < tapCount; ++i) {
        power += delayLine[i] * delayLine[i];
    }
    return power;
}

// Only stores the value; filterSample and filterLanes do not read it, so changing it leaves the
// output as it is.
void Fir::setLearningRate(double rate) {
    learningRate = rate;
}

double Fir::getLearningRate() const {
    return learningRate;
}

}  // namespace Filtering
