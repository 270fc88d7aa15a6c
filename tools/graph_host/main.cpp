// graph_host: runs one pipeline in a process of its own. Started by executor_daemon with
// --pipeline-id, --config-file and --handshake-file; reports through the handshake file and
// is steered over its control socket until "destroy" or SIGTERM.

#include "core/service_messages/pipeline_runner_contract.hpp"
#include "core/utils/file_size_limit.hpp"
#include "core/utils/config.hpp"
#include "core/utils/ipc_socket.hpp"
#include "core/utils/json_limits.hpp"
#include "core/utils/wake_pipe.hpp"
#include "tools/graph_host/alt_signal_stack.hpp"
#include "tools/graph_host/control_server.hpp"
#include "tools/graph_host/crash_report.hpp"
#include "tools/graph_host/handshake.hpp"
#include "tools/graph_host/log_sink.hpp"
#include "tools/graph_host/pipeline.hpp"
#include "tools/graph_host/pipeline_config.hpp"

#include <nlohmann/json.hpp>
#include <zmq.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
using namespace wek::graph;
namespace handshake = wek::pipeline::handshake;

std::atomic<bool> g_stop_requested{false};
// Wakes the control loop on a stop signal; set before the handlers are installed.
wek::utils::WakePipe* g_stop_wakeup = nullptr;

extern "C" void onTerminate(int) {
    g_stop_requested = true;
    if (g_stop_wakeup) g_stop_wakeup->wake();
}

struct Arguments {
    std::string pipelineId;
    std::string configFile;
    std::string handshakeFile;
};

void usage(std::FILE* out) {
    std::fprintf(out,
                 "Usage: graph_host --pipeline-id ID --config-file PATH --handshake-file PATH\n"
                 "Runs one pipeline: loads its node plug-ins, writes the handshake file and answers\n"
                 "control requests on ipc:///tmp/wek-pipeline-ID-control.sock.\n");
}

void say(const std::string& text) { std::fprintf(stderr, "[graph_host] %s\n", text.c_str()); }

int64_t wallClockUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Reports a failure through the handshake (when there is one to write) and gives the exit status.
int fail(const Arguments& args, const std::string& message) {
    say(message);
    if (!args.handshakeFile.empty()) {
        try {
            writeHandshake(args.handshakeFile, {{handshake::kStatus, handshake::kError},
                                                {handshake::kMessage, message},
                                                {handshake::kPipelineId, args.pipelineId},
                                                {handshake::kPid, static_cast<int>(::getpid())}});
        } catch (const std::exception& e) {
            say(std::string("cannot write handshake: ") + e.what());
        }
    }
    return 1;
}

// The messaging context's I/O thread and its reaper.
constexpr std::size_t kMessagingThreads = 2;

// Starts `count` threads that wait until all have started, then ends them: empty when they all
// started, else "could not start N threads (M started): why".
std::string threadsCannotStart(std::size_t count) {
    std::mutex mutex;
    std::condition_variable allStarted;
    std::size_t running = 0;
    bool release = false;
    std::vector<std::thread> threads;
    std::string error;
    try {
        threads.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            threads.emplace_back([&] {
                std::unique_lock<std::mutex> lock(mutex);
                ++running;
                allStarted.notify_all();
                allStarted.wait(lock, [&] { return release; });
            });
        }
        std::unique_lock<std::mutex> lock(mutex);
        allStarted.wait(lock, [&] { return running == count; });
    } catch (const std::exception& e) {
        error = "could not start " + std::to_string(count) + " threads (" + std::to_string(threads.size()) +
                " started): " + e.what();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    allStarted.notify_all();
    for (auto& thread : threads) thread.join();
    return error;
}

json readConfig(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ConfigError("Cannot read config file: " + path);
    std::stringstream text;
    text << in.rdbuf();
    try {
        return wek::utils::parseJsonLimited(text.str());
    } catch (const json::parse_error& e) {
        throw ConfigError(std::string("Config file is not valid JSON: ") + e.what());
    }
}

std::string logFilePath(const Arguments& args) {
    const auto folder = std::filesystem::path(args.handshakeFile).parent_path();
    return (folder / (args.pipelineId + ".log")).string();
}

int run(const Arguments& args) {
    const int64_t timeBaseUs = wallClockUs();
    const int pid = static_cast<int>(::getpid());

    if (!wek::pipeline::isValidPipelineId(args.pipelineId)) {
        return fail(args, "Invalid pipeline id: '" + args.pipelineId + "'");
    }
    const std::string controlPath = wek::pipeline::controlSocketPath(args.pipelineId);
    const std::string logPath = wek::pipeline::logSocketPath(args.pipelineId);
    if (controlPath.size() > wek::utils::maxIpcPathLength()) {
        return fail(args, "Pipeline id too long for a control socket path: " + args.pipelineId);
    }

    PipelineConfig config;
    try {
        config = parsePipelineConfig(readConfig(args.configFile));
    } catch (const ConfigError& e) {
        return fail(args, std::string("Invalid pipeline configuration: ") + e.what());
    }

    // The nodes skip building entries below the level kept here. Set while this is the only
    // thread and before any plug-in is loaded; whatever the environment said before is replaced.
    ::setenv(kNodeLogLevelVariable, std::to_string(static_cast<int>(config.minLogLevel)).c_str(), 1);

    // Another live runner of this id owns the socket file: never take it over.
    if (wek::utils::ipcSocketInUse(controlPath)) {
        return fail(args, "Pipeline '" + args.pipelineId + "' is already running (control socket in use)");
    }

    // The messaging library ends the process on a thread it cannot start: its two threads are
    // tried first, and their stacks are then there for it to take.
    if (const std::string error = threadsCannotStart(kMessagingThreads); !error.empty()) {
        return fail(args, "Cannot start graph_host's threads: " + error);
    }
    zmq::context_t context(1);
    const std::string logFile = logFilePath(args);
    std::unique_ptr<Pipeline> pipeline;
    auto sink = std::make_unique<LogSink>(65536, [&args, timeBaseUs](uint64_t dropped) {
        return json{{"pipelineId", args.pipelineId},
                    {"nodeId", ""},
                    {"plugin", "graph_host"},
                    {"level", 2},
                    {"levelName", "WARNING"},
                    {"source", 1},
                    {"message", "Log entries dropped"},
                    {"context", {{"dropped", dropped}}},
                    {"timestamp", (wallClockUs() - timeBaseUs) / 1000},
                    {"wallTimeMs", wallClockUs() / 1000}}
            .dump();
    });
    wek::utils::IpcSocketFile controlFile;
    try {
        std::error_code ignored;
        std::filesystem::create_directories(std::filesystem::path(logFile).parent_path(), ignored);
        sink->openFile(logFile);
        installCrashReport(sink->fileDescriptor(), args.pipelineId, timeBaseUs, &Pipeline::crashSite);
        sink->bindPublisher(context, logPath);
        sink->start();  // its thread, which may not start either
    } catch (const std::exception& e) {
        return fail(args, std::string("Cannot set up pipeline logging: ") + e.what());
    }

    // Bound before the nodes are made (which may take long): a daemon restarted meanwhile finds
    // this runner by its socket and adopts it; requests wait in the socket until it serves.
    zmq::socket_t router(context, zmq::socket_type::router);
    router.set(zmq::sockopt::linger, 1000);  // lets the reply to "destroy" leave before exit
    router.set(zmq::sockopt::maxmsgsize, wek::utils::config::zmqMaxMessageSize());
    try {
        controlFile = wek::utils::bindOwnerOnly(router, "ipc://" + controlPath);
    } catch (const std::exception& e) {
        sink->stop();
        return fail(args, "Cannot bind control socket " + controlPath + ": " + e.what());
    }

    Pipeline::Options options;
    options.pipelineId = args.pipelineId;
    options.timeBaseUs = timeBaseUs;
    options.minLogLevel = config.minLogLevel;
    options.queueCapacity = config.inboxCapacity;
    LogSink* sinkPtr = sink.get();
    options.onRecord = [sinkPtr](const json& record) {
        sinkPtr->write(record.dump(-1, ' ', false, json::error_handler_t::replace));
    };
    try {
        pipeline = std::make_unique<Pipeline>(options);
        for (const auto& unknown : config.unknownMembers) {
            pipeline->hostLog(executor::LogLevel::WARNING, "Unknown member ignored",
                              {{"member", unknown.member}, {"in", unknown.in}, {"known", unknown.known}});
        }
        if (config.unknownNotNamed != 0) {
            pipeline->hostLog(executor::LogLevel::WARNING, "Unknown member ignored",
                              {{"notNamed", config.unknownNotNamed}});
        }
        pipeline->load(config);
        pipeline->finalize();
    } catch (const std::bad_alloc& e) {
        pipeline.reset();
        sink->stop();
        const int status = fail(args, std::string("Not enough memory to make the pipeline: ") + e.what());
        controlFile.remove();
        return status;
    } catch (const std::exception& e) {
        pipeline.reset();
        sink->stop();
        // The handshake first: a daemon that sees the socket go finds the failure written.
        const int status = fail(args, e.what());
        controlFile.remove();
        return status;
    }

    ControlServer::Identity identity{args.pipelineId, "ipc://" + controlPath, "ipc://" + logPath, logFile, pid,
                                     std::filesystem::path(args.handshakeFile).parent_path().string()};
    ControlServer server(*pipeline, identity, [sinkPtr] { return sinkPtr->dropped(); });
    pipeline->hostLog(executor::LogLevel::INFO, "Pipeline created",
                      {{"nodeCount", pipeline->nodeCount()}, {"pid", pid}});

    try {
        writeHandshake(args.handshakeFile, {{handshake::kStatus, handshake::kReady},
                                            {handshake::kPipelineId, args.pipelineId},
                                            {handshake::kControlEndpoint, identity.controlEndpoint},
                                            {handshake::kLogEndpoint, identity.logEndpoint},
                                            {handshake::kLogFile, logFile},
                                            {handshake::kPid, pid},
                                            {handshake::kState, server.state()},
                                            {handshake::kNodeCount, pipeline->nodeCount()}});
    } catch (const std::exception& e) {
        say(std::string("cannot write handshake: ") + e.what());
        const bool clean = server.shutdown();
        controlFile.remove();
        if (!clean) std::_Exit(1);  // as below: never destroy a pipeline a node still runs in
        return 1;
    }

    int status = 0;
    try {
        server.serve(router, g_stop_requested, g_stop_wakeup ? g_stop_wakeup->readFd() : -1);
    } catch (const std::exception& e) {
        say(std::string("control socket failed: ") + e.what());
        status = 1;
    }
    if (!server.destroyed()) {
        pipeline->hostLog(executor::LogLevel::INFO, "Shutting down", {{"reason", g_stop_requested ? "signal" : "error"}});
    }
    const bool clean = server.shutdown();
    router.close();
    // Gone first, so adoption never probes a runner that is on its way out.
    controlFile.remove();
    if (!clean) {
        // A node never returned and its thread may still call into the pipeline: exit with
        // the pipeline in place, after the last reply and log lines have left.
        sink->stop();
        context.close();
        std::fflush(nullptr);
        std::_Exit(status == 0 ? 3 : status);
    }
    pipeline.reset();
    sink->stop();
    context.close();
    return status;
}

}  // namespace

// The main thread's alternate signal stack. Never freed: handlers may still run on it while
// the process exits (an interpreter's fault handler, which puts back the stack it found when it
// is switched off). Kept in a global so that it stays reachable, not a leak.
wek::graph::AltSignalStack* mainThreadSignalStack = nullptr;

int main(int argc, char** argv) {
    wek::utils::treatFileSizeLimitAsWriteError();
    // Nodes are created and called on this thread too (see the crash report).
    mainThreadSignalStack = new wek::graph::AltSignalStack();
    Arguments args;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        bool ok = true;
        if (arg == "-h" || arg == "--help") {
            usage(stdout);
            return 0;
        } else if (arg == "--pipeline-id") {
            ok = value(args.pipelineId);
        } else if (arg == "--config-file") {
            ok = value(args.configFile);
        } else if (arg == "--handshake-file") {
            ok = value(args.handshakeFile);
        } else {
            ok = false;
        }
        if (!ok) {
            usage(stderr);
            return fail(args, "Invalid argument: " + arg);
        }
    }
    if (args.pipelineId.empty() || args.configFile.empty() || args.handshakeFile.empty()) {
        usage(stderr);
        return fail(args, "Missing --pipeline-id, --config-file or --handshake-file");
    }

    static wek::utils::WakePipe stopWakeup;
    g_stop_wakeup = &stopWakeup;
    struct sigaction action{};
    action.sa_handler = onTerminate;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    try {
        return run(args);
    } catch (const std::exception& e) {
        return fail(args, std::string("Unexpected failure: ") + e.what());
    }
}
