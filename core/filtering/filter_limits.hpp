#pragma once

namespace Filtering {

// The largest sizes the designs accept. Larger ones are refused with a message before anything is
// allocated for them (a size is multiplied by the channel count, and orders by two for band
// designs, so unbounded values would exhaust memory or overflow).
inline constexpr int kMaxChannels = 1024;
inline constexpr int kMaxRecursiveOrder = 64;
inline constexpr int kMaxCustomSections = 128;
inline constexpr int kMaxTransversalTaps = 65535;  // windowed, Kaiser and custom taps alike
// Coefficients plus delay-line values (one each per tap and channel) that the transversal node's
// banks may hold in all: 64 Mi values, 512 MiB of doubles. Filters long enough for partitioned
// convolution (fir_partitions.hpp) hold about as much again in input spectra.
inline constexpr long long kMaxTransversalBankValues = 64LL * 1024 * 1024;

}  // namespace Filtering
