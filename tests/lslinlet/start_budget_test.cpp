// LslInlet's waits at start must end before graph_host gives up on a node call, with room for
// the rest of onStart; the two constants live in separately built programs.
#include "core/nodes/lslinlet/lsl_inlet.hpp"
#include "tools/graph_host/pipeline.hpp"

#include <gtest/gtest.h>

#include <chrono>

TEST(LslInletStartBudget, WaitsEndBeforeTheRunnersCallBound) {
    const double boundS = std::chrono::duration<double>(wek::graph::Pipeline::kCallBound).count();
    EXPECT_LE(LslInlet::kStartWaitBudgetS + 0.5, boundS);
    EXPECT_LT(LslInlet::kResolveShareS, LslInlet::kStartWaitBudgetS);
}
