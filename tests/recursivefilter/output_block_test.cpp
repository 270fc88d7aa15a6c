// Each emitted block carries exactly the keys of its own input, whatever the blocks before it held.
#include "tests/nodes/plugin_loader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <variant>
#include <vector>

namespace {

// Every sample holds the same value, so the 7.0, 8.0 and 9.0 used for the time rows below show
// which input a carried row came from.
Matrix rows(int count, int samples, double value) { return Matrix(count, std::vector<double>(samples, value)); }

}  // namespace

TEST(RecursiveFilterOutput, EveryBlockPassesOnItsOwnKeysOnly) {
    LoadedPlugin plugin("recursivefilter");
    ASSERT_NE(plugin.create, nullptr);
    std::vector<SampleBlock> emitted;
    const nlohmann::json config = {{"num_channels", 2}, {"sampling_rate", 250.0},
                                   {"filter_configs", {{{"type", "lowpass"}, {"order", 2}, {"cutoff", 20.0}}}}};
    Node* node = plugin.create(
        config, [&](const Packet& p, std::optional<std::string>) { emitted.push_back(std::get<SampleBlock>(p)); },
        [](const executor::LogEntry&) {});
    node->onStart();
    struct Case {
        Packet input;
        SampleBlock carried;  // what the output holds besides "values"
        int samples;
    };
    // The order is part of the test, since one node takes all four. The second block lacks the
    // first one's "sampleRateHz", the third is a bare matrix with no other keys, and the fourth
    // brings a new key. The sample counts go 30, 10, 40, 5, so both shrinking and growing are
    // covered.
    const std::vector<Case> cases = {
        {SampleBlock{{"values", rows(2, 30, 1.0)}, {"timestamps", rows(2, 30, 7.0)}, {"sampleRateHz", {{250.0}}}},
         {{"timestamps", rows(2, 30, 7.0)}, {"sampleRateHz", {{250.0}}}}, 30},
        {SampleBlock{{"values", rows(2, 10, 1.0)}, {"timestamps", rows(1, 10, 8.0)}},
         {{"timestamps", rows(1, 10, 8.0)}}, 10},
        {Packet(rows(2, 40, 1.0)), {}, 40},
        {SampleBlock{{"values", rows(2, 5, 1.0)}, {"lslTimestamps", rows(1, 5, 9.0)}},
         {{"lslTimestamps", rows(1, 5, 9.0)}}, 5},
    };
    for (const Case& c : cases) node->onData(c.input);
    node->onStop();
    plugin.destroy(node);
    // Outputs are matched to inputs by index, so a dropped or extra block has to stop the test
    // before the loop reads emitted[i].
    ASSERT_EQ(emitted.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SampleBlock out = emitted[i];
        ASSERT_EQ(out.count("values"), 1u) << i;
        const Matrix values = out.at("values");
        // With "values" taken out, the rest is compared as a whole map, so a key left over from an
        // earlier block fails just as a missing one does.
        out.erase("values");
        EXPECT_EQ(out, cases[i].carried) << i;
        ASSERT_EQ(values.size(), 2u) << i;
        for (const auto& row : values) {
            EXPECT_EQ(row.size(), static_cast<std::size_t>(cases[i].samples)) << i;
            for (double v : row) EXPECT_TRUE(std::isfinite(v)) << i;
        }
    }
}
