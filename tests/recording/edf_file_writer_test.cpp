/*
 * Checks the EDF writer by reading its files back with EDFlib. A test opens a writer with JSON
 * metadata describing the signals, feeds it blocks of samples channel by channel, closes it and
 * only then opens the result in EdfReader, because the close completes the last record. Samples
 * are compared within one digital step, since the file stores whole numbers. The later tests pass
 * in a log collector and a clock of their own to check what the writer reports about clipped
 * samples and annotations.
 */
#include "core/recording/edf_file_writer.hpp"

#include <edflib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using ws_utils::EDFFileWriter;

namespace {

// An EDF file opened with EDFlib's own reader.
struct EdfReader {
    // Asks EDFlib to collect all annotations, which annotations() relies on. A failed open leaves
    // ok false, so the tests assert it before they look at anything else, and the destructor
    // closes only a handle it has.
    explicit EdfReader(const fs::path& p) {
        ok = edfopen_file_readonly(p.c_str(), &hdr, EDFLIB_READ_ALL_ANNOTATIONS) == 0;
    }
    ~EdfReader() {
        if (ok) edfclose_file(hdr.handle);
    }
    // Reads a signal from its start to its end in one go. EDFlib moves a read position for each
    // signal, so a second call for the same signal would start at the end; tests that need the
    // samples twice keep the vector.
    std::vector<double> samples(int signal) {
        std::vector<double> out(static_cast<std::size_t>(hdr.signalparam[signal].smp_in_file));
        if (!out.empty()) {
            const int n = edfread_physical_samples(hdr.handle, signal, static_cast<int>(out.size()), out.data());
            EXPECT_EQ(n, static_cast<int>(out.size()));
        }
        return out;
    }
    std::vector<edf_annotation_struct> annotations() {
        std::vector<edf_annotation_struct> out(static_cast<std::size_t>(hdr.annotations_in_file));
        for (std::size_t i = 0; i < out.size(); ++i) edf_get_annotation(hdr.handle, static_cast<int>(i), &out[i]);
        return out;
    }
    // The physical size of one digital unit, used as the tolerance when samples are compared. For
    // the default range it is 200 / 65535, about 0.003.
    double step(int s) const {
        const auto& p = hdr.signalparam[s];
        return (p.phys_max - p.phys_min) / (p.dig_max - p.dig_min);
    }
    edf_hdr_struct hdr{};
    bool ok = false;
};

// Computes each value from its index and does not add up increments, so a long ramp gathers no
// rounding error. An increment of 0 gives a constant signal.
std::vector<double> ramp(std::size_t n, double start, double inc) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = start + inc * static_cast<double>(i);
    return v;
}

class EdfWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/wek-edf-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path edf() const { return root_ / "edf" / "rec.edf"; }
    bool open(EDFFileWriter& w, const std::string& metadata) {
        // Puts the recording where edf() expects it; the folder, the base name and the extension
        // the writer adds must match that path.
        return w.open(root_.string(), "edf", "rec", metadata);
    }

    fs::path root_;
};

TEST_F(EdfWriterTest, EmptySignalEntryTakesDefaults) {
    EDFFileWriter w;
    ASSERT_TRUE(open(w, R"({"signals":[{}]})"));
    EXPECT_TRUE(w.is_open());
    EXPECT_EQ(w.data_path(), edf().string());
    // 250 samples fill exactly one record of a second at the default rate, so nothing is padded.
    // The ramp ends at 49.6, inside the default range.
    w.write({ramp(250, -50, 0.4)}, {});
    w.close();
    EXPECT_FALSE(w.is_open());

    EdfReader r(edf());
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.hdr.filetype, EDFLIB_FILETYPE_EDFPLUS);
    EXPECT_EQ(r.hdr.edfsignals, 1);
    EXPECT_EQ(r.hdr.datarecord_duration, EDFLIB_TIME_DIMENSION);
    EXPECT_EQ(r.hdr.datarecords_in_file, 1);
    const auto& p = r.hdr.signalparam[0];
    // EDF header fields have a fixed width and are filled with blanks: 16 characters for a label,
    // 8 for a dimension.
    EXPECT_STREQ(p.label, "ch1             ");
    EXPECT_STREQ(p.physdimension, "uV      ");
    EXPECT_DOUBLE_EQ(p.phys_min, -100.0);
    EXPECT_DOUBLE_EQ(p.phys_max, 100.0);
    EXPECT_EQ(p.dig_min, -32768);
    EXPECT_EQ(p.dig_max, 32767);
    EXPECT_EQ(p.smp_in_datarecord, 250);
}

TEST_F(EdfWriterTest, HeaderFromMetadataAndSamplesWithinOneStep) {
    EDFFileWriter w;
    ASSERT_TRUE(open(w, R"({
      "signals": [
        {"label": "Fp1", "dimension": "mV", "physical_min": -2.5, "physical_max": 2.5,
         "digital_min": -2048, "digital_max": 2047.9, "sample_rate": 128.7},
        {"label": "Fp2", "sample_rate": 64}
      ],
      "file": {"patient": {"name": "Jane"}, "recording": {"technician": "Tom"}}
    })"));
    // Three seconds for each signal at its own rate, counted with the truncated 128 and not 128.7:
    // 384 and 192 samples.
    const auto a = ramp(128 * 3, -2.4, 0.0123);
    const auto b = ramp(64 * 3, 99.0, -1.01);  // runs past -100: clipped
    // Uneven blocks: records complete across calls.
    w.write({{a.begin(), a.begin() + 100}, {b.begin(), b.begin() + 10}}, {});
    // After the first call neither signal had a full record, with 100 of 128 and 10 of 64 samples;
    // this call completes the first record and the two after it.
    w.write({{a.begin() + 100, a.end()}, {b.begin() + 10, b.end()}}, {});
    w.close();

    EdfReader r(edf());
    ASSERT_TRUE(r.ok);
    EXPECT_STREQ(r.hdr.patient_name, "Jane");
    EXPECT_STREQ(r.hdr.technician, "Tom");
    EXPECT_EQ(r.hdr.datarecords_in_file, 3);
    EXPECT_STREQ(r.hdr.signalparam[0].label, "Fp1             ");
    EXPECT_STREQ(r.hdr.signalparam[0].physdimension, "mV      ");
    EXPECT_EQ(r.hdr.signalparam[0].dig_min, -2048);
    EXPECT_EQ(r.hdr.signalparam[0].dig_max, 2047);        // truncated
    EXPECT_EQ(r.hdr.signalparam[0].smp_in_datarecord, 128);  // truncated
    EXPECT_EQ(r.hdr.signalparam[1].smp_in_datarecord, 64);

    const auto ra = r.samples(0);
    ASSERT_EQ(ra.size(), a.size());
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(ra[i], a[i], r.step(0)) << i;
    const auto rb = r.samples(1);
    ASSERT_EQ(rb.size(), b.size());
    for (std::size_t i = 0; i < b.size(); ++i) ASSERT_NEAR(rb[i], std::max(b[i], -100.0), r.step(1)) << i;
}

TEST_F(EdfWriterTest, TheLastRecordIsPaddedWithItsLastSampleAndItsEndMarked) {
    EDFFileWriter w;
    ASSERT_TRUE(open(w, R"({"signals":[{}]})"));
    // Three blocks make 300 samples. At 250 a record, that fills one record and leaves 50 for the
    // second, so 200 samples of padding follow.
    for (int k = 0; k < 3; ++k) w.write({ramp(100, k * 0.25, 0.001)}, {{1, 2, 3}});
    w.close();
    EXPECT_EQ(w.failure(), "");
    EdfReader r(edf());
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.hdr.datarecords_in_file, 2);
    const auto s = r.samples(0);
    ASSERT_EQ(s.size(), 500u);
    // The last real sample: the third block starts at 0.5 and adds 99 steps of 0.001, which gives
    // 0.599.
    const double last = 0.5 + 99 * 0.001;
    EXPECT_NEAR(s[299], last, r.step(0));
    for (std::size_t i = 300; i < 500; ++i) ASSERT_NEAR(s[i], last, r.step(0)) << i;
    const auto ann = r.annotations();
    ASSERT_EQ(ann.size(), 1u);
    EXPECT_EQ(ann[0].onset, 12000000);  // 300 samples at 250 Hz: 1.2 s in units of 100 ns
    // The mark covers the padding up to the end of the file: 200 samples at 250 Hz are 0.8 s, and
    // 1.2 + 0.8 makes the two seconds of the two records.
    EXPECT_EQ(ann[0].duration_l, 8000000);
    EXPECT_STREQ(ann[0].annotation, EDFFileWriter::kEndAnnotation);
}

TEST_F(EdfWriterTest, RecordWaitsForEverySignal) {
    EDFFileWriter w;
    ASSERT_TRUE(open(w, R"({"signals":[{"sample_rate":250},{"sample_rate":500}]})"));
    w.write({ramp(500, 0, 0.01), ramp(250, 0, 0.01)}, {});  // signal 1 short: no record yet
    w.write({{}, ramp(250, 2.5, 0.01)}, {});               // now both complete for one record
    w.write({{}, ramp(499, 5, 0.01)}, {});                 // signal 0 holds 250 more, signal 1 one short
    w.close();
    EdfReader r(edf());
    ASSERT_TRUE(r.ok);
    // The second record is completed at the close: signal 1 with one sample of padding.
    EXPECT_EQ(r.hdr.datarecords_in_file, 2);
    const auto s1 = r.samples(1);
    ASSERT_EQ(s1.size(), 1000u);
    // The three blocks of signal 1 start at 0, 2.5 and 5, each where the one before left off, so
    // together they are one ramp. A sample lost or swapped between calls would show as a jump.
    for (std::size_t i = 0; i < 999; ++i) ASSERT_NEAR(s1[i], 0.01 * static_cast<double>(i), r.step(1));
    EXPECT_NEAR(s1[999], s1[998], r.step(1));
    // Signal 0 fills both records: the samples end with the file, no end mark.
    EXPECT_EQ(r.annotations().size(), 0u);
}

TEST_F(EdfWriterTest, AFileWithoutSamplesStillHoldsOneMarkedRecord) {
    EDFFileWriter w;
    ASSERT_TRUE(open(w, R"({"signals":[{"physical_min":10,"physical_max":20},{}],
                           "annotations":[{"onset":0.5,"description":"given"}]})"));
    w.close();
    EdfReader r(edf());
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.hdr.datarecords_in_file, 1);
    EXPECT_NEAR(r.samples(0)[0], 10.0, r.step(0));  // 0 lies outside 10-20: its nearest edge
    EXPECT_NEAR(r.samples(1)[249], 0.0, r.step(1));
    auto ann = r.annotations();
    ASSERT_EQ(ann.size(), 2u);  // the given one and the end mark both fit in the one record
    // Sorted by onset, so that the checks do not depend on the order in which the file holds them.
    // The end mark comes first here: with no samples it starts at 0 and covers the whole record.
    std::sort(ann.begin(), ann.end(), [](const auto& x, const auto& y) { return x.onset < y.onset; });
    EXPECT_EQ(ann[0].onset, 0);
    EXPECT_EQ(ann[0].duration_l, 10000000);
    EXPECT_STREQ(ann[0].annotation, EDFFileWriter::kEndAnnotation);
    EXPECT_STREQ(ann[1].annotation, "given");
}

TEST_F(EdfWriterTest, AnnotationsInSecondsSkippingBadEntries) {
    EDFFileWriter w;
    ASSERT_TRUE(open(w, R"({"signals":[{"sample_rate":10}], "annotations": [
        {"onset": 1.5, "duration": 0.25, "description": "start"},
        {"onset": "2", "description": "string onset"},
        7,
        {"onset": 2.00019, "description": "caf\u00e9"},
        {"onset": -1, "description": "negative"},
        {"description": "at zero"},
        {"onset": 3, "description": 5}
    ]})"));
    // Four records of ten samples cover the onsets up to 3 s. The samples end with the file, so no
    // end mark joins the annotations.
    for (int k = 0; k < 4; ++k) w.write({ramp(10, 0, 0)}, {});
    w.close();
    EdfReader r(edf());
    ASSERT_TRUE(r.ok);
    auto ann = r.annotations();
    // Seven entries go in and four are passed over: the string onset, the bare number, the
    // negative onset and the numeric description. An entry without an onset is kept and placed at
    // 0.
    ASSERT_EQ(ann.size(), 3u);
    std::sort(ann.begin(), ann.end(), [](const auto& x, const auto& y) { return x.onset < y.onset; });
    EXPECT_EQ(ann[0].onset, 0);
    EXPECT_STREQ(ann[0].annotation, "at zero");
    EXPECT_EQ(ann[1].onset, 15000000);  // 1.5 s in units of 100 ns
    EXPECT_EQ(ann[1].duration_l, 2500000);
    EXPECT_STREQ(ann[1].annotation, "start");
    // 2.00019 s is rounded to 2.0002 s, which is 20002000 units of 100 ns.
    EXPECT_EQ(ann[2].onset, 20002000);  // to the nearest 100 us
    EXPECT_STREQ(ann[2].annotation, "caf\xc3\xa9");
}

TEST_F(EdfWriterTest, WrongFileMembersSkippedSilently) {
    const struct {
        const char* file;
        const char* patient;
        const char* technician;
    } cases[] = {
        // EDFlib reads an unset patient name back as "X".
        {R"({"patient":{"name":42},"recording":{"technician":"Tom"}})", "X", ""},
        {R"({"patient":"Jane","recording":{"technician":"Tom"}})", "X", "Tom"},
        {R"({"patient":{"name":"Jane"},"recording":{"technician":[1]}})", "Jane", ""},
        {R"("not an object")", "X", ""},
    };
    for (const auto& c : cases) {
        {
            EDFFileWriter w;
            ASSERT_TRUE(open(w, std::string(R"({"signals":[{"sample_rate":1}],"file":)") + c.file + "}")) << c.file;
            w.write({{0}}, {});
        }
        EdfReader r(edf());
        ASSERT_TRUE(r.ok) << c.file;
        EXPECT_STREQ(r.hdr.patient_name, c.patient) << c.file;
        EXPECT_STREQ(r.hdr.technician, c.technician) << c.file;
    }
}

TEST_F(EdfWriterTest, MetadataWithoutSignalsCreatesNoFile) {
    for (const char* m : {"{}", "[]", "", "not json", R"({"signals":{}})", R"({"signals":[]})", R"([{"signals":[{}]}])"}) {
        EDFFileWriter w;
        EXPECT_FALSE(open(w, m)) << m;
        EXPECT_FALSE(w.is_open());
        // The path is set even when the metadata is refused, so a caller can still say which file
        // was meant.
        EXPECT_EQ(w.data_path(), edf().string());
        EXPECT_FALSE(fs::exists(edf())) << m;
        w.write({{1, 2, 3}}, {});
    }
}

TEST_F(EdfWriterTest, UnusableSignalRejectedBeforeTheFileExists) {
    // Each entry is put after a valid signal, so one bad entry has to refuse the whole recording.
    // The rate 0.5 is above zero but leaves no whole sample in a record of one second. The digital
    // limits are those of 16-bit samples, -32768 to 32767.
    const char* entries[] = {
        "5",
        "null",
        R"({"label": 7})",
        R"({"dimension": null})",
        R"({"physical_min": "low"})",
        R"({"physical_max": true})",
        R"({"digital_min": "x"})",
        R"({"sample_rate": 0})",
        R"({"sample_rate": 0.5})",
        R"({"sample_rate": -250})",
        R"({"sample_rate": "250"})",
        R"({"sample_rate": 1e12})",
        // ranges EDFlib refuses when the first record is written
        R"({"physical_min": 5, "physical_max": 5})",
        R"({"digital_min": 100, "digital_max": 100})",
        R"({"digital_min": 100, "digital_max": -100})",
        R"({"digital_max": 40000})",
        R"({"digital_min": -40000})",
        R"({"digital_min": 40000, "digital_max": 50000})",
        R"({"digital_min": -50000, "digital_max": -40000})",
    };
    for (const char* e : entries) {
        EDFFileWriter w;
        const std::string meta = std::string(R"({"signals":[{"label":"ok"},)") + e + "]}";
        EXPECT_FALSE(open(w, meta)) << e;
        EXPECT_FALSE(w.is_open()) << e;
        EXPECT_FALSE(fs::exists(edf())) << e;
        w.write({ramp(250, 0, 0), ramp(250, 0, 0)}, {});  // must return, not spin
        w.close();
    }
}

TEST_F(EdfWriterTest, TooManySignalsForEdflib) {
    std::string meta = R"({"signals":[{})";
    // The text already holds one entry and the loop adds EDFLIB_MAXSIGNALS more, which makes
    // exactly one too many.
    for (int i = 1; i < EDFLIB_MAXSIGNALS + 1; ++i) meta += ",{}";
    meta += "]}";
    EDFFileWriter w;
    EXPECT_FALSE(open(w, meta));
    EXPECT_FALSE(w.is_open());
    EXPECT_FALSE(fs::exists(edf()));
}

TEST_F(EdfWriterTest, DataRecordLargerThanEdflibCanWriteIsRefusedAtOpen) {
    // 2 bytes a sample: one 6 MHz signal, or two of 2.6 MHz, make a record over 10 MB.
    for (const char* meta : {R"({"signals":[{"sample_rate":6000000}]})",
                             R"({"signals":[{"sample_rate":2600000},{"sample_rate":2600000}]})"}) {
        EDFFileWriter w;
        EXPECT_FALSE(open(w, meta)) << meta;
        EXPECT_FALSE(w.is_open());
        EXPECT_FALSE(fs::exists(edf())) << meta;
    }
    // Just under the limit is written in full.
    EDFFileWriter w;
    // 4990000 samples of 2 bytes are 9.98 MB.
    ASSERT_TRUE(open(w, R"({"signals":[{"sample_rate":4990000}]})"));
    w.write({ramp(4990000, -50, 0)}, {});
    EXPECT_FALSE(w.failed());
    w.close();
    EdfReader r(edf());
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.hdr.datarecords_in_file, 1);
}

TEST_F(EdfWriterTest, RefusedRecordWriteMarksTheWriterFailedAndStopsWriting) {
    fs::create_directories(edf().parent_path());
    fs::create_symlink("/dev/full", edf());  // every write of the file fails: no space
    EDFFileWriter w;
    ASSERT_TRUE(open(w, R"({"signals":[{"sample_rate":100000}]})"));
    EXPECT_FALSE(w.failed());
    // Buffered output can hide the full device for a while, so the test writes until the failure
    // shows. The bound of 50 makes a writer that does not notice fail the test and not hang it.
    for (int i = 0; i < 50 && !w.failed(); ++i) w.write({ramp(100000, 0, 0)}, {});
    EXPECT_TRUE(w.failed());
    w.write({ramp(100000, 0, 0)}, {});  // ignored, and returns
    EXPECT_TRUE(w.failed());
    w.close();
    EXPECT_FALSE(w.is_open());
}

TEST_F(EdfWriterTest, OpenWhenOpenIgnoresNewMetadata) {
    EDFFileWriter w;
    ASSERT_TRUE(open(w, R"({"signals":[{"label":"first","sample_rate":5}]})"));
    // The second metadata describes two signals; the single label read back below shows that it
    // was not used, just as no second folder appeared.
    EXPECT_TRUE(w.open(root_.string(), "other", "x", R"({"signals":[{},{}]})"));
    EXPECT_EQ(w.data_path(), edf().string());
    EXPECT_FALSE(fs::exists(root_ / "other"));
    w.write({ramp(5, 0, 1)}, {});
    w.close();
    w.close();
    EdfReader r(edf());
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.hdr.edfsignals, 1);
    EXPECT_STREQ(r.hdr.signalparam[0].label, "first           ");
}

TEST_F(EdfWriterTest, FolderCannotBeCreatedThrows) {
    // A regular file blocks the folder, which gives an exception; the next test has the folder but
    // not the file, which gives false.
    std::ofstream(root_ / "blocker") << "x";
    EDFFileWriter w;
    EXPECT_THROW(w.open((root_ / "blocker").string(), "edf", "rec", R"({"signals":[{}]})"), fs::filesystem_error);
    EXPECT_FALSE(w.is_open());
}

TEST_F(EdfWriterTest, UnwritablePathReturnsFalse) {
    fs::create_directories(edf());  // a folder where the file should be
    EDFFileWriter w;
    EXPECT_FALSE(open(w, R"({"signals":[{}]})"));
    EXPECT_FALSE(w.is_open());
    EXPECT_EQ(w.data_path(), edf().string());
}

TEST_F(EdfWriterTest, WriteHeaderChangesNothing) {
    // Records the same four samples under a given name, with or without header calls before and
    // after the data, and returns the bytes of the file. The writer is closed before the file is
    // read, since its contents are not complete until then.
    auto record = [&](const char* base, bool header) {
        EDFFileWriter w;
        EXPECT_TRUE(w.open(root_.string(), "edf", base, R"({"signals":[{"label":"a","sample_rate":4}]})"));
        if (header) w.write_header({"x", "y"});
        w.write({{1, 2, 3, 4}}, {});
        if (header) w.write_header({"z"});
        w.close();
        std::ifstream in(root_ / "edf" / (std::string(base) + ".edf"), std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        std::string bytes = ss.str();
        // In an EDF header the version takes 8 bytes and the patient 80, so the recording field
        // starts at 88; with 80 bytes for it and 8 each for date and time, 96 bytes depend on the
        // clock. Blanking them lets two recordings made at different moments compare equal, and
        // the length stays the same.
        bytes.replace(88, 96, 96, ' ');  // recording field, start date and time
        return bytes;
    };
    EXPECT_EQ(record("plain", false), record("headed", true));
}

TEST_F(EdfWriterTest, DestructorClosesTheFile) {
    {
        auto w = std::make_unique<EDFFileWriter>();
        ASSERT_TRUE(open(*w, R"({"signals":[{"sample_rate":2}]})"));
        w->write({{1, 2, 3, 4, 5}}, {});
    }
    EdfReader r(edf());
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.hdr.datarecords_in_file, 3);  // the fifth sample in a padded third record
}

}  // namespace

namespace {

// Collects what a writer logs. The callback from log() holds a pointer to this object, so it must
// be declared before the writer and stay in place until the writer is gone.
struct WriterLines {
    struct Line {
        ws_utils::WriterLogLevel level;
        std::string message;
        std::string detail;
    };
    std::vector<Line> lines;
    ws_utils::WriterLog log() {
        return [this](ws_utils::WriterLogLevel level, const std::string& m, const std::string& d) {
            lines.push_back({level, m, d});
        };
    }
    // Returns the lines whose message matches exactly, in the order they were logged, so that
    // reports of other kinds do not disturb the counts.
    std::vector<Line> of(const std::string& message) const {
        std::vector<Line> out;
        for (const auto& l : lines)
            if (l.message == message) out.push_back(l);
        return out;
    }
};

}  // namespace

TEST_F(EdfWriterTest, SamplesOutsideThePhysicalRangeAreCountedReportedOnceASecondAndAtTheClose) {
    WriterLines seen;
    // The writer takes its time from this variable, so the test decides when a second has passed.
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    EDFFileWriter w(seen.log(), [&now] { return now; });
    ASSERT_TRUE(open(w, R"({"signals":[{}, {"physical_min": -1000, "physical_max": 1000}]})"));
    // Amplitude 500 against the default range of -100 to 100: 4 of each 10 samples lie outside
    // on signal 0; signal 1's wider range keeps them all. NaN counts as outside too.
    std::vector<double> wave;
    // Samples 0 to 3 of each ten alternate between -500 and 500, so both edges are tried; the rest
    // are 50. Over 250 samples that makes 100 outside.
    for (int i = 0; i < 250; ++i) wave.push_back(i % 10 < 4 ? 500.0 * (i % 2 ? 1 : -1) : 50.0);
    w.write({wave, wave}, {});
    w.write({wave, wave}, {});  // within the second: counted, not reported
    // Exactly one second is enough for the next report.
    now += std::chrono::milliseconds(1000);
    w.write({{std::nan(""), 0.0}, {0.0, 0.0}}, {});
    // 100 from each full block and one for the NaN. The report after the pause speaks of 101, the
    // silent second block and the NaN together.
    EXPECT_EQ(w.samples_clipped(), 201u);
    w.close();
    const auto reports = seen.of(EDFFileWriter::kClipping);
    // Two warnings and the total at the close. The last record is padded then with 0, which lies
    // in range and does not raise the count.
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].level, ws_utils::WriterLogLevel::Warning);
    EXPECT_NE(reports[0].detail.find("100 samples clipped in all (100 since the last report)"), std::string::npos)
        << reports[0].detail;
    EXPECT_NE(reports[1].detail.find("201 samples clipped in all (101 since the last report)"), std::string::npos)
        << reports[1].detail;
    EXPECT_EQ(reports[2].level, ws_utils::WriterLogLevel::Error);
    EXPECT_NE(reports[2].detail.find("201 samples clipped in all"), std::string::npos) << reports[2].detail;
    EXPECT_NE(reports[2].detail.find(edf().string()), std::string::npos);
    EdfReader r(edf());
    ASSERT_TRUE(r.ok);
    const auto s0 = r.samples(0);
    const auto s1 = r.samples(1);
    // Sample 1 is +500 in both signals: signal 0 holds its upper edge instead, signal 1 the value
    // itself.
    EXPECT_NEAR(s0[1], 100.0, r.step(0));  // clipped: what the report is about
    EXPECT_NEAR(s1[1], 500.0, r.step(1));
}

TEST_F(EdfWriterTest, EveryAnnotationAndTheEndMarkAreKeptWhateverTheirCount) {
    // With the end mark added, 63 just fill one record of 64 annotations and 64 need a second one;
    // 200 need four.
    for (const int given : {1, 63, 64, 100, 200}) {
        SCOPED_TRACE(given);
        WriterLines seen;
        EDFFileWriter w(seen.log());
        // The inner braces around the empty object make it an array of one signal, which takes all
        // the defaults.
        nlohmann::json meta = {{"signals", {nlohmann::json::object()}}, {"annotations", nlohmann::json::array()}};
        for (int i = 0; i < given; ++i)
            meta["annotations"].push_back({{"onset", i * 0.001}, {"description", "a" + std::to_string(i)}});
        ASSERT_TRUE(open(w, meta.dump()));
        w.write({ramp(120, 0, 0.1)}, {});  // one short record at 250 Hz
        w.close();
        EXPECT_EQ(w.failure(), "");
        EdfReader r(edf());
        ASSERT_TRUE(r.ok);
        const auto ann = r.annotations();
        ASSERT_EQ(ann.size(), static_cast<std::size_t>(given) + 1);
        std::set<std::string> texts;
        for (const auto& a : ann) texts.insert(a.annotation);
        // The count alone would not notice one annotation stored twice in place of another, so
        // each text is looked up.
        for (int i = 0; i < given; ++i) EXPECT_TRUE(texts.count("a" + std::to_string(i))) << i;
        const auto mark = std::find_if(ann.begin(), ann.end(), [](const auto& a) {
            return std::string(a.annotation) == EDFFileWriter::kEndAnnotation;
        });
        ASSERT_NE(mark, ann.end());
        EXPECT_EQ(mark->onset, 4800000);  // 120 samples at 250 Hz: 0.48 s in units of 100 ns
        // Rounds up to whole records of 64: for 200 given, (201 + 63) / 64 = 4.
        const long long records = (given + 1 + 63) / 64;
        EXPECT_EQ(r.hdr.datarecords_in_file, records);
        // The mark reaches to the end of the file, including records added only to hold
        // annotations: with four records it lasts 40000000 - 4800000 = 35200000 units, 3.52 s.
        EXPECT_EQ(mark->duration_l, records * 10000000 - 4800000);
        // Padding beyond the one record the samples need is announced.
        EXPECT_EQ(seen.of(EDFFileWriter::kAnnotationPadding).size(), records > 1 ? 1u : 0u);
    }
}

TEST_F(EdfWriterTest, AnnotationsThatCannotBeKeptWholeAreNamed) {
    WriterLines seen;
    EDFFileWriter w(seen.log());
    // 39 ASCII bytes then a 2-byte character: a cut at 40 bytes would split it.
    const std::string longText = std::string(39, 'a') + "\xc3\xa9" + "tail";
    nlohmann::json meta = {{"signals", {nlohmann::json::object()}},
                           {"annotations", {{{"onset", 0.1}, {"description", longText}},
                                            {{"onset", -1}, {"description", "negative"}},
                                            {{"onset", "x"}}}}};
    ASSERT_TRUE(open(w, meta.dump()));
    w.close();
    EdfReader r(edf());
    ASSERT_TRUE(r.ok);
    std::set<std::string> texts;
    for (const auto& a : r.annotations()) texts.insert(a.annotation);
    EXPECT_TRUE(texts.count(std::string(39, 'a'))) << *texts.begin();
    const auto cut = seen.of("EDFFileWriter - annotation description cut");
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].detail, "annotation 0: 39 of its 45 bytes kept");
    const auto dropped = seen.of("EDFFileWriter - annotation not recorded");
    // Dropped entries are named by their place in the metadata, counted from 0. The negative onset
    // is well formed and is turned down only by EDFlib; the text onset gets the message about its
    // form.
    ASSERT_EQ(dropped.size(), 2u);
    EXPECT_EQ(dropped[0].detail, "annotation 1 at -1 s refused by EDFlib");
    EXPECT_NE(dropped[1].detail.find("annotation 2 is not an object"), std::string::npos) << dropped[1].detail;
}
