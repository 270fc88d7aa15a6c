#include "core/filtering/bank_filtering.hpp"

#include <iostream>

namespace Filtering::bank {

namespace {

void report(const char* text) {
    std::cerr << text << std::endl;
}

// Shape of the input: rows present, first row non-empty, every row as long as the first.
template <typename T>
bool inputShapeValid(const Matrix<T>& input) {
    if (input.empty() || input.front().empty()) {
        return false;
    }
    const std::size_t samples = input.front().size();
    for (const auto& row : input) {
        if (row.size() != samples) {
            return false;
        }
    }
    return true;
}

template <typename T>
bool outputShapeValid(const Matrix<T>& output, std::size_t channels, std::size_t samples) {
    if (output.size() < channels) {
        return false;
    }
    for (std::size_t c = 0; c < channels; ++c) {
        if (output[c].size() < samples) {
            return false;
        }
    }
    return true;
}

template <typename T>
bool checkSingle(const FilterSet& filters, const Matrix<T>& input, const char* countText) {
    if (!inputShapeValid(input)) {
        report(kInvalidInputText);
        return false;
    }
    if (input.size() != filters.size()) {
        report(countText);
        return false;
    }
    return true;
}

template <typename T>
bool checkMulti(const std::vector<FilterSet>& sets, bool filtersFailed, const Matrix<T>& input) {
    if (sets.empty() || filtersFailed) {
        report(kFiltersFailedText);
        return false;
    }
    for (const auto& set : sets) {
        if (set.size() != sets.front().size()) {
            report(kInvalidInputText);
            return false;
        }
    }
    if (!inputShapeValid(input)) {
        report(kInvalidInputText);
        return false;
    }
    if (input.size() != sets.front().size()) {
        report(kChannelCountText);
        return false;
    }
    return true;
}

// Writes channel c of the input through the chain into out (S samples); T rounds between stages.
template <typename T>
void runSingle(const FilterSet& filters, const Matrix<T>& input, Matrix<T>& output) {
    const std::size_t samples = input.front().size();
    for (std::size_t c = 0; c < input.size(); ++c) {
        FilterInterface* filter = filters[c].get();
        if (filter == nullptr) {
            continue;
        }
        const T* in = input[c].data();
        T* out = output[c].data();
        for (std::size_t i = 0; i < samples; ++i) {
            out[i] = static_cast<T>(filter->filterSample(static_cast<double>(in[i])));
        }
    }
}

template <typename T>
void runCascade(const std::vector<FilterSet>& sets, const Matrix<T>& input, Matrix<T>& output) {
    const std::size_t samples = input.front().size();
    for (std::size_t c = 0; c < input.size(); ++c) {
        const T* in = input[c].data();
        T* out = output[c].data();
        for (std::size_t i = 0; i < samples; ++i) {
            double value = static_cast<double>(in[i]);
            for (const auto& set : sets) {
                value = static_cast<double>(static_cast<T>(set[c]->filterSample(value)));
            }
            out[i] = static_cast<T>(value);
        }
    }
}

template <typename T>
Matrix<T> zeros(const Matrix<T>& input) {
    return Matrix<T>(input.size(), std::vector<T>(input.front().size(), T(0)));
}

}  // namespace

template <typename T>
void filterInto(const FilterSet& filters, const Matrix<T>& input, Matrix<T>& output, const char* countText) {
    if (!checkSingle(filters, input, countText)) {
        return;
    }
    if (!outputShapeValid(output, input.size(), input.front().size())) {
        report(kInvalidInputText);
        return;
    }
    runSingle(filters, input, output);
}

template <typename T>
Matrix<T> filterReturning(const FilterSet& filters, const Matrix<T>& input) {
    if (!checkSingle(filters, input, kChannelCountText)) {
        return {};
    }
    Matrix<T> output = zeros(input);
    runSingle(filters, input, output);
    return output;
}

template <typename T>
void cascadeInto(const std::vector<FilterSet>& sets, bool filtersFailed, const Matrix<T>& input, Matrix<T>& output) {
    if (!checkMulti(sets, filtersFailed, input)) {
        return;
    }
    if (!outputShapeValid(output, input.size(), input.front().size())) {
        report(kInvalidInputText);
        return;
    }
    runCascade(sets, input, output);
}

template <typename T>
Matrix<T> cascadeReturning(const std::vector<FilterSet>& sets, bool filtersFailed, const Matrix<T>& input) {
    if (!checkMulti(sets, filtersFailed, input)) {
        return {};
    }
    Matrix<T> output = zeros(input);
    runCascade(sets, input, output);
    return output;
}

bool anyFilterMissing(const std::vector<FilterSet>& sets, const char* message) {
    for (const auto& set : sets) {
        for (const auto& filter : set) {
            if (!filter) {
                report(message);
                return true;
            }
        }
    }
    return false;
}

template void filterInto<double>(const FilterSet&, const Matrix<double>&, Matrix<double>&, const char*);
template void filterInto<float>(const FilterSet&, const Matrix<float>&, Matrix<float>&, const char*);
template Matrix<double> filterReturning<double>(const FilterSet&, const Matrix<double>&);
template Matrix<float> filterReturning<float>(const FilterSet&, const Matrix<float>&);
template void cascadeInto<double>(const std::vector<FilterSet>&, bool, const Matrix<double>&, Matrix<double>&);
template void cascadeInto<float>(const std::vector<FilterSet>&, bool, const Matrix<float>&, Matrix<float>&);
template Matrix<double> cascadeReturning<double>(const std::vector<FilterSet>&, bool, const Matrix<double>&);
template Matrix<float> cascadeReturning<float>(const std::vector<FilterSet>&, bool, const Matrix<float>&);

}  // namespace Filtering::bank
