// One writer per file in a process: a second writer on a path in use is refused by open.
#include "core/recording/csv_file_writer.hpp"
#include "core/recording/edf_file_writer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using ws_utils::CSVFileWriter;
using ws_utils::EDFFileWriter;
using ws_utils::IWriter;

namespace {

const std::string kEdfMeta = R"({"signals":[{"label":"C3","sample_rate":10}]})";

class PathClaimTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("wek-claim-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string dir() const { return dir_.string(); }
    fs::path dir_;
};

std::unique_ptr<IWriter> make(bool edf) {
    if (edf) return std::make_unique<EDFFileWriter>();
    return std::make_unique<CSVFileWriter>();
}

std::string openError(IWriter& w, const std::string& folder, bool edf) {
    try {
        w.open(folder, edf ? "edf" : "csv", "rec", edf ? kEdfMeta : "{}");
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST_F(PathClaimTest, SecondWriterOnTheSameFileIsRefusedUntilTheFirstCloses) {
    for (const bool edf : {false, true}) {
        SCOPED_TRACE(edf ? "edf" : "csv");
        auto first = make(edf);
        ASSERT_TRUE(first->open(dir(), edf ? "edf" : "csv", "rec", edf ? kEdfMeta : "{}"));
        auto second = make(edf);
        // The same file named another way is still the same file.
        const std::string alias = (dir_ / "." / (edf ? "edf" : "csv") / "..").string();
        EXPECT_EQ(openError(*second, alias, edf), "Recording file already in use: " + alias + "/" +
                                                      (edf ? "edf" : "csv") + "/rec." + (edf ? "edf" : "csv"));
        EXPECT_FALSE(second->is_open());
        second.reset();  // destroying the refused writer frees nothing the first one holds
        auto third = make(edf);
        EXPECT_NE(openError(*third, dir(), edf), "");
        first->close();
        EXPECT_EQ(openError(*third, dir(), edf), "");
        EXPECT_TRUE(third->is_open());
        third.reset();  // the destructor releases the file too
        auto fourth = make(edf);
        EXPECT_EQ(openError(*fourth, dir(), edf), "");
    }
}

TEST_F(PathClaimTest, AFailedOpenHoldsNothing) {
    EDFFileWriter noSignals;
    EXPECT_FALSE(noSignals.open(dir(), "edf", "rec", "{}"));
    EDFFileWriter writer;
    EXPECT_TRUE(writer.open(dir(), "edf", "rec", kEdfMeta));
    // Other names in one folder, and one name in the csv and edf folders, are different files.
    CSVFileWriter csv;
    EXPECT_TRUE(csv.open(dir(), "edf", "other", "{}"));
    CSVFileWriter csvSameBase;
    EXPECT_TRUE(csvSameBase.open(dir(), "csv", "rec", "{}"));
}
