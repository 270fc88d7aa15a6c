/*
 * Checks the CSV writer by the exact bytes it leaves on disk. The number formatters are tested
 * alone first, against fixed texts and the C library; the fixture then gives each writer test its
 * own temporary folder, in which a writer is opened, fed blocks and closed before the data file or
 * its JSON companion is read back. Blocks are given channel by channel and come out row by row
 * with a timestamp last. The later tests cover refused opens, reopening, uneven channels and
 * several threads.
 */
#include "core/recording/csv_file_writer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using ws_utils::CSVFileWriter;
using ws_utils::format_csv_number;

namespace {

// Binary mode keeps the bytes as they are. A missing file reads as an empty string, so a check
// against "" does not prove that the file exists.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class CsvWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/wek-csv-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path csv() const { return root_ / "csv" / "rec.csv"; }
    fs::path meta() const { return root_ / "csv" / "rec.meta.json"; }
    // Opens the one recording that csv() and meta() point at; the three must agree on the folder
    // and base name.
    bool open(CSVFileWriter& w, const std::string& metadata = "{}") {
        return w.open(root_.string(), "csv", "rec", metadata);
    }

    fs::path root_;
};

// Doubles of 20000 random bit patterns, NaNs left out: every exponent and the subnormals.
std::vector<double> randomDoubles(std::uint64_t seed) {
    // A fixed seed gives the same values on each run, so a failure can be repeated.
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<std::uint64_t> bits;
    std::vector<double> out;
    for (int i = 0; i < 20000; ++i) {
        double v;
        const auto b = bits(rng);
        std::memcpy(&v, &b, sizeof v);
        // NaN compares unequal to itself, so the read-back check would fail on it; infinities stay
        // in.
        if (!std::isnan(v)) out.push_back(v);
    }
    return out;
}

TEST(CsvNumberFormat, SixSignificantDigitsLikePrintfG) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The exponent form starts below 0.0001 and once the rounded value has seven digits before the
    // point: 123456.7 gives 123457, but 999999.5 rounds up to 1000000 and becomes 1e+06. Negative
    // zero keeps its sign, while a negative NaN loses it.
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0.1, "0.1"},        {1.0 / 3.0, "0.333333"}, {100, "100"},        {2e6, "2e+06"},
        {0.0001, "0.0001"},  {0.00001, "1e-05"},      {0.0, "0"},          {-0.0, "-0"},
        {2.5e6, "2.5e+06"},  {123456.7, "123457"},    {999999.5, "1e+06"}, {-42.125, "-42.125"},
        {1e100, "1e+100"},   {-1.234567e-308, "-1.23457e-308"},            {5e-324, "4.94066e-324"},
        {nan, "nan"},        {-nan, "nan"},           {inf, "inf"},        {-inf, "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_csv_number(c.value), c.text) << c.text;
}

TEST(CsvNumberFormat, TimestampsKeepEveryDigit) {
    // 1.7e15 stays "1.7e+15" because that short text already reads back as the same number;
    // 1700000000004000 does not survive six digits and is written in full.
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {1700000000004000.0, "1700000000004000"},  // epoch microseconds: "1.7e+15" at six digits
        {1234567, "1234567"},                      // a sample counter past a million
        {3.90625, "3.90625"}, {0.0, "0"}, {1.7e15, "1.7e+15"}, {0.1, "0.1"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    for (const auto& c : cases) EXPECT_EQ(ws_utils::format_csv_timestamp(c.value), c.text) << c.text;
    for (const double v : randomDoubles(11)) {
        const std::string text = ws_utils::format_csv_timestamp(v);
        // Seventeen significant digits are enough to restore a double, and with sign, point and a
        // three-digit exponent they take 24 characters, well within 32.
        ASSERT_LE(text.size(), 32u);
        ASSERT_EQ(std::strtod(text.c_str(), nullptr), v) << text;  // reads back exactly
    }
}

TEST(CsvNumberFormat, MatchesCLibraryOnRandomValues) {
    for (const double v : randomDoubles(7)) {
        char expect[64];
        // The reference is printf itself. It can only serve without NaNs, whose sign the C library
        // may print and the writer does not.
        std::snprintf(expect, sizeof expect, "%.6g", v);
        ASSERT_EQ(format_csv_number(v), expect);
    }
}

TEST_F(CsvWriterTest, HeaderAndRowsExactly) {
    CSVFileWriter w;
    ASSERT_TRUE(open(w));
    w.write_header({"a", "b"});
    // Two channels of two samples, not two rows: the first line takes the first sample of each
    // channel, 1 and 0.5, and then timestamp 100.
    w.write({{1, 2}, {0.5, 0.25}}, {{100, 101}});
    w.close();
    EXPECT_EQ(slurp(csv()), "a,b,timestamp\n1,0.5,100\n2,0.25,101\n");
}

TEST_F(CsvWriterTest, HeaderForms) {
    CSVFileWriter w;
    ASSERT_TRUE(open(w));
    // A header without names still gets the timestamp column, and with it the leading comma. A
    // second header is simply written as another line.
    w.write_header({});
    w.write_header({"x y", "\"q\""});  // written unchanged, no quoting
    w.close();
    EXPECT_EQ(slurp(csv()), ",timestamp\nx y,\"q\",timestamp\n");
}

TEST_F(CsvWriterTest, TimestampsFromFirstRowElseZero) {
    CSVFileWriter w;
    ASSERT_TRUE(open(w));
    // Only the first timestamp row counts. It has two entries for three samples, so the third line
    // gets 0, although the second row would have had 92 for it.
    w.write({{1, 2, 3}, {4, 5, 6}}, {{10, 11}, {90, 91, 92}});
    w.write({{7}}, {});
    w.write({{8}}, {{}});
    w.close();
    EXPECT_EQ(slurp(csv()), "1,4,10\n2,5,11\n3,6,0\n7,0\n8,0\n");
}

TEST_F(CsvWriterTest, TimestampsKeepEveryDigitWhereValuesKeepSix) {
    CSVFileWriter w;
    ASSERT_TRUE(open(w));
    // The same magnitude is treated differently by column: the value 1234567 is rounded to
    // 1.23457e+06, while the timestamps, 4000 apart, stay distinct.
    w.write({{1234567.0, 0.5}}, {{1700000000000250.0, 1700000000004250.0}});
    w.close();
    EXPECT_EQ(slurp(csv()), "1.23457e+06,1700000000000250\n0.5,1700000000004250\n");
}

TEST_F(CsvWriterTest, RaggedBlocksWriteWholeLinesAndCountWhatOnlySomeChannelsHave) {
    // The shortest channel sets the number of lines and what the others hold beyond it is counted
    // as dropped. With lengths 3, 1, 0 and 4 the shortest is 0, so no line is written and 3 + 1 +
    // 4 = 8 values are lost.
    const struct {
        std::vector<std::vector<double>> channels;
        std::string text;
        std::uint64_t dropped;
    } cases[] = {
        {{{1, 2, 3}, {4, 5}}, "1,4,0\n2,5,1\n", 1},
        {{{1}, {4, 5, 6}}, "1,4,0\n", 2},  // longer than the first: no longer silently cut
        {{{1, 2, 3}, {4}, {}, {5, 6, 7, 8}}, "", 8},
        {{{1, 2}, {3, 4}}, "1,3,0\n2,4,1\n", 0},
        {{{}, {3, 4}}, "", 2},  // an empty first channel: the others' values are counted too
        {{{}, {}}, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // seen and now are declared before the writer because its callbacks refer to them, and it
        // still logs while closing.
        std::vector<std::pair<ws_utils::WriterLogLevel, std::string>> seen;
        // The test owns the clock and does not move it, so both writes fall into the same second
        // however slowly the test runs.
        auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
        CSVFileWriter w([&](ws_utils::WriterLogLevel level, const std::string& m, const std::string& d) {
            if (m == ws_utils::RaggedLoss::kMessage) seen.emplace_back(level, d);
        }, [&now] { return now; });
        ASSERT_TRUE(open(w));
        w.write(c.channels, {{0, 1, 2}});
        w.write(c.channels, {{0, 1, 2}});  // within the second: counted, not reported
        w.close();
        EXPECT_EQ(slurp(csv()), c.text + c.text);
        if (c.dropped == 0) {
            EXPECT_TRUE(seen.empty());
            continue;
        }
        // Two writes and a close give two reports: the first loss at once, the second held back,
        // and the total of both at the close.
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].first, ws_utils::WriterLogLevel::Warning);
        const std::string first = std::to_string(c.dropped) + " values dropped in all (" + std::to_string(c.dropped) +
                                  " since the last report) writing " + csv().string();
        // rfind with position 0 tests only whether the text starts this way, so whatever follows
        // the path is left open.
        EXPECT_EQ(seen[0].second.rfind(first, 0), 0u) << seen[0].second;
        EXPECT_EQ(seen[1].first, ws_utils::WriterLogLevel::Error);  // the total, at the close
        EXPECT_EQ(seen[1].second.rfind(std::to_string(2 * c.dropped) + " values dropped in all", 0), 0u)
            << seen[1].second;
    }
}

TEST_F(CsvWriterTest, NanNeverNegative) {
    CSVFileWriter w;
    ASSERT_TRUE(open(w));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN loses its sign in the value column and in the timestamp column; infinity keeps it.
    w.write({{-nan, nan, -std::numeric_limits<double>::infinity()}}, {{-nan, 1, 2}});
    w.close();
    EXPECT_EQ(slurp(csv()), "nan,nan\nnan,1\n-inf,2\n");
}

TEST_F(CsvWriterTest, NothingWrittenForEmptyBlocksOrWhenClosed) {
    CSVFileWriter w;
    w.write({{1}}, {{1}});
    w.write_header({"a"});
    EXPECT_FALSE(w.is_open());
    EXPECT_EQ(w.data_path(), "");
    // Neither block yields a line: one has no channels, the other an empty first channel. The file
    // exists but stays empty, and the calls before the open and after the close add nothing.
    ASSERT_TRUE(open(w));
    w.write({}, {{1}});
    w.write({{}, {1, 2}}, {{1}});
    w.close();
    w.write({{1}}, {{1}});
    w.write_header({"a"});
    EXPECT_EQ(slurp(csv()), "");
}

TEST_F(CsvWriterTest, CompanionFormats) {
    const struct {
        const char* metadata;
        const char* companion;
    } cases[] = {
        {"{}", "{}"},
        {"", ""},
        {"not json {", "not json {"},
        {"{\"a\": 1 /* comment */}", "{\"a\": 1 /* comment */}"},
        {"{\"b\":1,\"a\":2}", "{\n  \"a\": 2,\n  \"b\": 1\n}"},
        {"{\"z\":{\"y\":[],\"x\":{}},\"B\":[1,\"\\u00e9\"],\"a\":null}",
         "{\n  \"B\": [\n    1,\n    \"\xc3\xa9\"\n  ],\n  \"a\": null,\n  \"z\": {\n    \"x\": {},\n    \"y\": []\n  }\n}"},
        {"[true, 1.5]", "[\n  true,\n  1.5\n]"},
        {"\"bad \xff utf8\"", "\"bad \xff utf8\""},
    };
    for (const auto& c : cases) {
        CSVFileWriter w;
        ASSERT_TRUE(open(w, c.metadata)) << c.metadata;
        EXPECT_EQ(slurp(meta()), c.companion) << c.metadata;
    }
    // Nesting past the JSON bound is kept as given, never written out again level by level.
    const std::string deep = "{\"k\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
    CSVFileWriter w;
    ASSERT_TRUE(open(w, deep));
    EXPECT_EQ(slurp(meta()), deep);
}

TEST_F(CsvWriterTest, OpenWhenOpenKeepsFilesAndPaths) {
    CSVFileWriter w;
    ASSERT_TRUE(open(w, "{\"first\":1}"));
    w.write({{1}}, {{2}});
    // Opening an open writer reports success but ignores the new folder, name and metadata; the
    // rows that follow go on into the first file.
    EXPECT_TRUE(w.open(root_.string(), "other", "x", "{\"second\":2}"));
    EXPECT_EQ(w.data_path(), csv().string());
    EXPECT_FALSE(fs::exists(root_ / "other"));
    w.write({{3}}, {{4}});
    w.close();
    EXPECT_EQ(slurp(csv()), "1,2\n3,4\n");
    EXPECT_EQ(slurp(meta()), "{\n  \"first\": 1\n}");
}

TEST_F(CsvWriterTest, ReopenAfterCloseTruncates) {
    CSVFileWriter w;
    ASSERT_TRUE(open(w));
    w.write({{1}}, {{2}});
    w.close();
    ASSERT_TRUE(open(w, "[]"));
    w.write({{5}}, {{6}});
    w.close();
    EXPECT_EQ(slurp(csv()), "5,6\n");
    EXPECT_EQ(slurp(meta()), "[]");
}

TEST_F(CsvWriterTest, DataFileCannotBeOpened) {
    // A folder in the file's place makes the open fail whatever the user's permissions, so the
    // test also holds for root. The path stays readable afterwards, which lets a caller name the
    // file that failed.
    fs::create_directories(csv());  // a folder where the data file should be
    CSVFileWriter w;
    EXPECT_FALSE(open(w, "{\"k\":1}"));
    EXPECT_FALSE(w.is_open());
    EXPECT_EQ(w.data_path(), csv().string());
    EXPECT_EQ(slurp(meta()), "{\n  \"k\": 1\n}");  // the companion stays
    w.write({{1}}, {{1}});                          // harmless
    w.close();
}

TEST_F(CsvWriterTest, CompanionCannotBeOpened) {
    // The other way round from the data file: without a companion no data file is left behind.
    fs::create_directories(meta());
    CSVFileWriter w;
    EXPECT_FALSE(open(w));
    EXPECT_FALSE(w.is_open());
    EXPECT_EQ(w.data_path(), csv().string());
    EXPECT_FALSE(fs::exists(csv()));
}

TEST_F(CsvWriterTest, ACompanionThatCannotBeWrittenRefusesTheRecording) {
    // Every write of the companion fails: the recording is refused, as for one that cannot be
    // opened, and the data file this open made is removed again.
    fs::create_directories(meta().parent_path());
    // /dev/full can be opened but fails each write with ENOSPC, which reaches the write error and
    // not the open error of the test before.
    fs::create_symlink("/dev/full", meta());
    std::vector<std::string> warnings;
    CSVFileWriter w([&](ws_utils::WriterLogLevel, const std::string& message, const std::string& detail) {
        warnings.push_back(message + ": " + detail);
    });
    EXPECT_FALSE(open(w, "{\"k\":1}"));
    EXPECT_FALSE(w.is_open());
    EXPECT_FALSE(fs::exists(csv()));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "CSVFileWriter - cannot write the metadata companion: " + meta().string() + ": " +
                               std::strerror(ENOSPC));
    // The data file is free again for the next writer.
    fs::remove(meta());
    CSVFileWriter next;
    EXPECT_TRUE(open(next));
}

TEST_F(CsvWriterTest, FolderCannotBeCreatedThrows) {
    // A regular file stands where a parent folder is needed. Unlike a file that cannot be opened,
    // this comes out as an exception, and no path is set.
    std::ofstream(root_ / "blocker") << "x";
    CSVFileWriter w;
    EXPECT_THROW(w.open((root_ / "blocker").string(), "csv", "rec", "{}"), fs::filesystem_error);
    EXPECT_FALSE(w.is_open());
    EXPECT_EQ(w.data_path(), "");
}

TEST_F(CsvWriterTest, CloseTwiceAndDestructorKeepEveryRow) {
    {
        CSVFileWriter w;
        ASSERT_TRUE(open(w));
        // The writer leaves its scope without close(), so the rows still buffered reach the file
        // only through the destructor.
        for (int i = 0; i < 5000; ++i) w.write({{double(i)}, {0.5}}, {{double(i)}});
    }
    std::istringstream lines(slurp(csv()));
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        // For whole numbers below a million the value and timestamp formats agree, so one
        // formatter serves both columns.
        ASSERT_EQ(line, format_csv_number(n) + ",0.5," + format_csv_number(n));
        ++n;
    }
    EXPECT_EQ(n, 5000);

    CSVFileWriter w;
    ASSERT_TRUE(open(w));
    w.close();
    w.close();
    EXPECT_FALSE(w.is_open());
}

TEST_F(CsvWriterTest, BlocksFromSeveralThreadsStayContiguous) {
    CSVFileWriter w;
    ASSERT_TRUE(open(w));
    constexpr int kThreads = 4, kBlocks = 50, kRows = 64;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int b = 0; b < kBlocks; ++b) {
                // The thread's number fills both columns and so marks whose row it is. The check
                // below reads it from a single character, so kThreads must not exceed 10.
                std::vector<double> values(kRows, t), times(kRows);
                for (int i = 0; i < kRows; ++i) times[i] = i;
                w.write({values, values}, {times});
            }
        });
    for (auto& th : threads) th.join();
    w.close();

    std::istringstream lines(slurp(csv()));
    std::string line;
    int row = 0;
    char owner = 0;
    while (std::getline(lines, line)) {
        // Rows of one block: same owner, timestamps 0..kRows-1 in order.
        if (row % kRows == 0) owner = line[0];
        ASSERT_EQ(line, std::string(1, owner) + "," + owner + "," + std::to_string(row % kRows));
        ++row;
    }
    // 4 threads with 50 blocks of 64 rows make 12800 lines, so no block was lost.
    EXPECT_EQ(row, kThreads * kBlocks * kRows);
}

}  // namespace
