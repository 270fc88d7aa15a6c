/*
 * Collectors form a per-thread stack linked through outer_: construction pushes, destruction pops,
 * so they must be destroyed in reverse order on the thread that created them.
 */
#include "core/filtering/design_problems.hpp"

#include <iostream>

namespace Filtering {

namespace {
thread_local DesignProblems* tlsCollector = nullptr;
}

DesignProblems::DesignProblems() : outer_(tlsCollector) { tlsCollector = this; }

DesignProblems::~DesignProblems() { tlsCollector = outer_; }

void reportDesignProblem(const std::string& text, bool newline) {
    std::cout << text;
    if (newline) std::cout << '\n';
    if (tlsCollector) tlsCollector->texts_.push_back(text);
}

}  // namespace Filtering
