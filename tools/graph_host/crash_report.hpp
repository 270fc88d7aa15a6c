#pragma once

#include <cstdint>
#include <string>

namespace wek::graph {

// The node call running on the calling thread, as the crash handler reads it (no lock, no
// allocation). Both null when the thread runs no node call: a node's own thread, say.
struct CrashSite {
    const char* nodeId = nullptr;
    const char* call = nullptr;
};
using CrashSiteQuery = CrashSite (*)();

// On SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT writes one CRITICAL record into the pipeline
// log (a duplicate of `logFd`, made now) naming the node whose call was running on the crashing
// thread, or "unknown node", then hands the signal on to the handler installed before it. It
// runs on the thread's alternate signal stack where there is one (AltSignalStack). Threads that
// crash together each write their record: the process ends only once every thread in the
// handler has written and no other has come for 250 ms (at most 2 s after the first).
// Install once, before any node is loaded: a fault handler that a node installs later (an
// embedded interpreter's) runs first and then chains to this one.
void installCrashReport(int logFd, const std::string& pipelineId, int64_t timeBaseUs, CrashSiteQuery query);

}  // namespace wek::graph
