// The work of a pipeline waveform source -> recursive filter -> CSV sink as one bare loop, the
// baseline of bench_recording_pipeline.py: every period it makes a batch of 24 sine channels,
// filters each channel through the same second-order sections (direct form II transposed,
// state carried), formats the values and the sample counter as the CSV sink does (fixed, six
// decimals) into one buffer and writes it out once 64 KiB are buffered. Prints the CPU time of
// the loop in nanoseconds and the lines written.
//
// Run: bench_bare_recording_loop RATE PACKETS FILE b0,b1,b2,a0,a1,a2 [b0,...]
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kChannels = 24;
constexpr int kBatch = 30;
constexpr std::size_t kFlushBytes = 64 * 1024;

struct Section {
    double b0, b1, b2, a1, a2;
};

int64_t cpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void writeAll(int fd, const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n <= 0) {
            std::perror("write");
            std::exit(1);
        }
        at += static_cast<std::size_t>(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s RATE PACKETS FILE b0,b1,b2,a0,a1,a2 ...\n", argv[0]);
        return 2;
    }
    const int rate = std::atoi(argv[1]);
    const long packets = std::atol(argv[2]);
    std::vector<Section> sections;
    for (int i = 4; i < argc; ++i) {
        double c[6];
        const char* p = argv[i];
        for (double& v : c) {
            char* end = nullptr;
            v = std::strtod(p, &end);
            p = *end == ',' ? end + 1 : end;
        }
        sections.push_back({c[0] / c[3], c[1] / c[3], c[2] / c[3], c[4] / c[3], c[5] / c[3]});
    }
    const int fd = ::open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        std::perror("open");
        return 1;
    }
    // The waveform source's period for a batch, in whole milliseconds.
    const auto period = std::chrono::milliseconds(static_cast<int64_t>(1000.0 / (rate / static_cast<double>(kBatch))));
    std::vector<double> state(kChannels * sections.size() * 2, 0.0);
    std::vector<std::vector<double>> values(kChannels, std::vector<double>(kBatch));
    std::string out;
    out.reserve(2 * kFlushBytes);
    char number[64];
    double counter = 0.0;
    long lines = 0;

    const int64_t cpu0 = cpuNs();
    for (long p = 0; p < packets; ++p) {
        const double t0 = static_cast<double>(p * kBatch) / rate;
        for (int c = 0; c < kChannels; ++c) {
            double* z = &state[static_cast<std::size_t>(c) * sections.size() * 2];
            for (int j = 0; j < kBatch; ++j) {
                double x = 1.0 * std::sin(2.0 * std::numbers::pi * 10.0 * (t0 + static_cast<double>(j) / rate));
                for (std::size_t s = 0; s < sections.size(); ++s) {
                    const Section& q = sections[s];
                    double& z1 = z[2 * s];
                    double& z2 = z[2 * s + 1];
                    const double y = q.b0 * x + z1;
                    z1 = q.b1 * x - q.a1 * y + z2;
                    z2 = q.b2 * x - q.a2 * y;
                    x = y;
                }
                values[c][j] = x;
            }
        }
        for (int j = 0; j < kBatch; ++j) {
            for (int c = 0; c < kChannels; ++c) {
                const auto r = std::to_chars(number, number + sizeof number, values[c][j], std::chars_format::fixed, 6);
                out.append(number, r.ptr);
                out.push_back(',');
            }
            const auto r = std::to_chars(number, number + sizeof number, counter + j, std::chars_format::fixed, 6);
            out.append(number, r.ptr);
            out.push_back('\n');
            ++lines;
        }
        counter += kBatch;
        if (out.size() >= kFlushBytes) {
            writeAll(fd, out);
            out.clear();
        }
        std::this_thread::sleep_for(period);
    }
    writeAll(fd, out);
    ::close(fd);
    std::printf("%lld %ld\n", static_cast<long long>(cpuNs() - cpu0), lines);
    return 0;
}
