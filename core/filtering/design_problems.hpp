#pragma once

#include <string>
#include <vector>

namespace Filtering {

// The transversal designs always build a filter and print what they refuse to standard output.
// reportDesignProblem prints such a text as before and also hands it to the DesignProblems of
// the calling thread, so a caller can tell a refused design from a good one.
void reportDesignProblem(const std::string& text, bool newline = true);

// Collects the problems reported on this thread while it lives (nested collectors: the innermost).
class DesignProblems {
public:
    DesignProblems();
    ~DesignProblems();
    DesignProblems(const DesignProblems&) = delete;
    DesignProblems& operator=(const DesignProblems&) = delete;

    const std::vector<std::string>& texts() const { return texts_; }

private:
    friend void reportDesignProblem(const std::string& text, bool newline);
    DesignProblems* outer_;
    std::vector<std::string> texts_;
};

}  // namespace Filtering
