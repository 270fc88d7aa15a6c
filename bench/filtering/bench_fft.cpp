// 1024-point transforms: ours and, in the same run on the same data, numpy's.
#ifdef WEK_BENCH_WITH_NUMPY
#include <Python.h>
#endif

#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <vector>

#include "core/filtering/fft.hpp"

namespace {

constexpr std::size_t kLength = 1024;

std::vector<std::complex<double>> complexData() {
    std::vector<std::complex<double>> x(kLength);
    for (std::size_t i = 0; i < kLength; ++i) {
        x[i] = {std::sin(0.05 * i) + 0.1 * std::cos(3.1 * i), 0.0};
    }
    return x;
}

void BM_Fft1d(benchmark::State& state) {
    const auto x = complexData();
    for (auto _ : state) {
        auto y = fft1d(x, fft_dir::positive);
        benchmark::DoNotOptimize(y.data());
    }
}

void BM_CalculateFft(benchmark::State& state) {
    std::vector<double> x;
    for (const auto& v : complexData()) {
        x.push_back(v.real());
    }
    std::vector<std::complex<double>> out;
    for (auto _ : state) {
        Filtering::calculateFft(x, out);
        benchmark::DoNotOptimize(out.data());
    }
}

#ifdef WEK_BENCH_WITH_NUMPY
// numpy.fft.fft on the same complex data, called through the interpreter (call overhead included).
void BM_NumpyFft(benchmark::State& state) {
    PyObject* numpy = PyImport_ImportModule("numpy");
    if (numpy == nullptr) {
        PyErr_Clear();
        state.SkipWithError("numpy is not importable");
        return;
    }
    PyObject* fftModule = PyObject_GetAttrString(numpy, "fft");
    PyObject* fft = PyObject_GetAttrString(fftModule, "fft");
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(kLength));
    const auto x = complexData();
    for (std::size_t i = 0; i < kLength; ++i) {
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), PyComplex_FromDoubles(x[i].real(), x[i].imag()));
    }
    PyObject* array = PyObject_CallMethod(numpy, "asarray", "O", list);
    for (auto _ : state) {
        PyObject* y = PyObject_CallOneArg(fft, array);
        benchmark::DoNotOptimize(y);
        Py_XDECREF(y);
    }
    Py_XDECREF(array);
    Py_XDECREF(list);
    Py_XDECREF(fft);
    Py_XDECREF(fftModule);
    Py_XDECREF(numpy);
}
#endif

}  // namespace

BENCHMARK(BM_Fft1d);
BENCHMARK(BM_CalculateFft);
#ifdef WEK_BENCH_WITH_NUMPY
BENCHMARK(BM_NumpyFft);
#endif

int main(int argc, char** argv) {
#ifdef WEK_BENCH_WITH_NUMPY
    Py_Initialize();
#endif
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
