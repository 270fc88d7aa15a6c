// Writes that fail reach the writer's log and its failure(); a file held by another process is
// refused before anything truncates it.
#include "core/recording/csv_file_writer.hpp"
#include "core/recording/edf_file_writer.hpp"
#include "core/utils/write_all.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using ws_utils::CSVFileWriter;
using ws_utils::EDFFileWriter;
using ws_utils::IWriter;
using ws_utils::WriterLogLevel;

namespace {

const std::string kEdfMeta = R"({"signals":[{"label":"C3","sample_rate":10},{"label":"C4","sample_rate":10}]})";

struct Logged {
    WriterLogLevel level;
    std::string message;
    std::string detail;
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Regular files of this process take at most `bytes` while it lives.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit limit = old_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &old_); }

private:
    rlimit old_{};
};

// Runs `body` in a child process that stands as graph_host does: SIGXFSZ ignored, so a write past
// a file-size limit fails with EFBIG instead of ending the process (the runner's own tests show
// graph_host does so). What `body` returns comes back; this process keeps its own signals and
// limits. Empty with a test failure when the child does not end by itself in time.
std::string inRunnerProcess(const std::function<std::string()>& body) {
    int out[2];
    if (::pipe(out) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return {};
    }
    const pid_t child = ::fork();
    if (child < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return {};
    }
    if (child == 0) {
        ::close(out[0]);
        std::signal(SIGXFSZ, SIG_IGN);
        const std::string result = body();
        if (!wek::utils::writeAll(out[1], result)) ::_exit(2);
        ::_exit(0);
    }
    ::close(out[1]);
    std::string result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (char buffer[4096];;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{out[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
            ADD_FAILURE() << "the writing process did not end in time";
            ::kill(child, SIGKILL);
            break;
        }
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "the writing process ended by signal " + std::to_string(WTERMSIG(status))
                                : "the writing process exited with " + std::to_string(WEXITSTATUS(status)));
    return result;
}

class WriteFailureTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/wek-wfail-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
    }
    void TearDown() override { fs::remove_all(root_); }

    bool edf() const { return GetParam(); }
    std::string sub() const { return edf() ? "edf" : "csv"; }
    fs::path data() const { return root_ / sub() / ("rec." + sub()); }
    std::unique_ptr<IWriter> make() {
        ws_utils::WriterLog log = [this](WriterLogLevel level, const std::string& m, const std::string& d) {
            logged_.push_back({level, m, d});
        };
        // A clock that stands still: what the once-a-second reports let through does not depend
        // on how fast this machine writes.
        const wek::ReportClock frozen = [] { return std::chrono::steady_clock::time_point{} + std::chrono::hours(1); };
        if (edf()) return std::make_unique<EDFFileWriter>(log, frozen);
        return std::make_unique<CSVFileWriter>(log, frozen);
    }
    bool open(IWriter& w) { return w.open(root_.string(), sub(), "rec", edf() ? kEdfMeta : "{}"); }
    // One second of two channels at 10 Hz: one EDF data record.
    static void writeSecond(IWriter& w, int second) {
        std::vector<double> ch(10, second), ts(10, second);
        w.write({ch, ch}, {ts});
    }
    std::vector<Logged> errors() const {
        std::vector<Logged> out;
        for (const auto& l : logged_)
            if (l.level == WriterLogLevel::Error) out.push_back(l);
        return out;
    }

    fs::path root_;
    std::vector<Logged> logged_;
};

class CsvWriteFailureTest : public WriteFailureTest {};

}  // namespace

TEST_P(WriteFailureTest, AWholeRecordingHasNoFailure) {
    auto w = make();
    ASSERT_TRUE(open(*w));
    for (int s = 0; s < 3; ++s) writeSecond(*w, s);
    w->close();
    EXPECT_EQ(w->failure(), "");
    EXPECT_TRUE(errors().empty());
}

// A device cannot be read back and EDFlib reports no failed write: only the CSV writer sees this.
TEST_P(CsvWriteFailureTest, AFileOnAFullDeviceLosesEveryBlockAndSaysSo) {
    fs::create_directories(data().parent_path());
    fs::create_symlink("/dev/full", data());
    auto w = make();
    ASSERT_TRUE(open(*w));
    for (int s = 0; s < 40; ++s) writeSecond(*w, s);
    w->close();
    EXPECT_EQ(w->failure(), "40 blocks lost writing " + data().string() + ": No space left on device");
    // Reported at once, and no more than once a second.
    const auto reported = errors();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].message, "Recording blocks lost");
    EXPECT_EQ(reported[0].detail, "40 blocks lost in all (40 since the last report) writing " + data().string() +
                                      ": No space left on device");
}

TEST_P(WriteFailureTest, AFullDiskCutsARegularFileAndTheWriterSaysSo) {
    const std::string failure = inRunnerProcess([this] {
        auto w = make();
        if (!open(*w)) return std::string("not opened");
        const FileSizeLimit limit(2000);  // the header and a few records or rows
        for (int s = 0; s < 100; ++s) writeSecond(*w, s);
        w->close();
        return w->failure();
    });
    EXPECT_NE(failure, "");
    // EDFlib does not see its writes fail: the file read back after closing tells.
    EXPECT_EQ(failure.rfind(edf() ? data().string() + " is incomplete: the file holds " : "100 blocks lost writing ", 0),
              0u)
        << failure;
    EXPECT_LE(fs::file_size(data()), 2000u);
}

TEST_P(WriteFailureTest, AReopenedWriterStartsWhole) {
    fs::create_directories(data().parent_path());
    const std::string failures = inRunnerProcess([this] {
        auto w = make();
        if (!open(*w)) return std::string("not opened");
        {
            const FileSizeLimit limit(1500);
            for (int s = 0; s < 100; ++s) writeSecond(*w, s);
            w->close();
        }
        const std::string cut = w->failure();
        if (!open(*w)) return std::string("not reopened");
        writeSecond(*w, 0);
        w->close();
        return cut + "\n" + w->failure();
    });
    const auto cut = failures.find('\n');
    ASSERT_NE(cut, std::string::npos) << failures;
    EXPECT_NE(failures.substr(0, cut), "") << "the cut recording reported no failure";
    EXPECT_EQ(failures.substr(cut + 1), "") << "the reopened writer kept the old failure";
}

TEST_P(WriteFailureTest, AFileLockedByAnotherProcessIsRefusedAndKeptWhole) {
    fs::create_directories(data().parent_path());
    { std::ofstream(data()) << "kept\n"; }
    int ready[2];
    int done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {  // holds the file as another recording process does, until told to go
        ::close(done[1]);
        const int fd = ::open(data().c_str(), O_WRONLY);
        ::flock(fd, LOCK_EX);
        char c = 'x';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(done[0], &c, 1);
        ::_exit(0);
    }
    ::close(done[0]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    auto w = make();
    try {
        open(*w);
        ADD_FAILURE() << "open did not refuse a file locked by another process";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Recording file already in use: " + data().string());
    }
    EXPECT_FALSE(w->is_open());
    EXPECT_EQ(slurp(data()), "kept\n");
    ::close(done[1]);  // the other process ends
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    // Once that process is gone the file is free.
    EXPECT_TRUE(open(*w));
}

TEST(EdfWriteFailure, BlocksWhoseChannelsDoNotMatchTheSignalsAreCountedAndReported) {
    char tmpl[] = "/tmp/wek-wfail-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path root = tmpl;
    std::vector<Logged> logged;
    EDFFileWriter w([&](WriterLogLevel level, const std::string& m, const std::string& d) { logged.push_back({level, m, d}); },
                    [] { return std::chrono::steady_clock::time_point{} + std::chrono::hours(1); });
    ASSERT_TRUE(w.open(root.string(), "edf", "rec", kEdfMeta));
    const std::vector<double> ch(10, 1.0);
    for (int i = 0; i < 5; ++i) w.write(std::vector<std::vector<double>>(24, ch), {ch});
    w.write({ch, ch}, {ch});  // a matching block is still recorded
    w.close();
    const std::string path = (root / "edf" / "rec.edf").string();
    EXPECT_EQ(w.failure(), "5 blocks lost writing " + path + ": a block of 24 channels does not match the file's 2 signals");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, WriterLogLevel::Error);
    EXPECT_EQ(logged[0].message, "Recording blocks lost");
    fs::remove_all(root);
}

INSTANTIATE_TEST_SUITE_P(Writers, WriteFailureTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Edf") : std::string("Csv"); });

INSTANTIATE_TEST_SUITE_P(CsvOnly, CsvWriteFailureTest, ::testing::Values(false),
                         [](const auto&) { return std::string("Csv"); });
