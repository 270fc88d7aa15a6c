/*
 * Starts the executor daemon and runs it until it is told to stop. runDaemon parses the options,
 * finds the runner binary, locks the pipelines folder, then creates the service, reconnects
 * existing pipelines and serves requests. gService links the service to the signal handler, which
 * only requests a stop; the shutdown itself happens in runDaemon once run returns. The exit code
 * is 0 after help or a successful run and 1 otherwise.
 */
#include "core/utils/file_size_limit.hpp"
#include "core/services/executor_daemon_options.hpp"
#include "core/services/executor_service.hpp"
#include "core/services/pipeline_files.hpp"
#include "core/services/progress_line.hpp"
#include "core/utils/config.hpp"
#include "core/utils/logger.hpp"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {

using wek::services::executor::ExecutorService;

std::atomic<ExecutorService*> gService{nullptr};
// A signal handler may use an atomic only when it is lock-free; with a hidden lock, it could
// deadlock against the thread it interrupted.
static_assert(std::atomic<ExecutorService*>::is_always_lock_free);

extern "C" void signalHandler(int /*signal*/) {
    if (ExecutorService* service = gService.load()) service->requestStop();
}

void progress(const std::string& text) { wek::services::progressLine("info", text); }
void failure(const std::string& text) { wek::services::progressLine("error", text); }

void installSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = signalHandler;
    sigemptyset(&action.sa_mask);
    // System calls that can be restarted resume after the handler returns instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int runDaemon(int argc, char** argv) {
    namespace executor = wek::services::executor;
    namespace logger = wek::utils::logger;

    const std::vector<std::string> args(argv, argv + argc);
    executor::DaemonOptions options = executor::parseDaemonOptions(args);
    if (options.showHelp) {
        std::fputs(executor::daemonUsage().c_str(), stdout);
        std::fflush(stdout);
        return 0;
    }

    if (options.runnerPath.empty()) {
        options.runnerPath = executor::findRunner(args.empty() ? std::string() : args[0],
                                                  executor::ownExecutableDir());
        if (options.runnerPath.empty()) {
            failure("ERROR: Cannot find graph_host binary. Use --runner to specify path.");
            return 1;
        }
    }

    // One daemon per pipelines folder: a second would adopt and steer the first one's runners.
    std::string lockError;
    // Taken before the service exists, so a refused daemon never gets as far as reconnecting to
    // pipelines.
    if (!executor::lockPipelinesFolder(executor::ensurePipelinesFolder(), lockError)) {
        failure("ERROR: " + lockError);
        return 1;
    }

    progress("[executor_daemon] Starting (argc=" + std::to_string(argc) + ")");
    logger::initialize("executor", logger::LogLevel::Info);
    progress("[executor_daemon] Logger initialized");
    wek::utils::config::logRefused();
    logger::info("Using graph_host: {}", options.runnerPath);

    wek::services::ServiceBase::Config config;
    config.serviceName = "executor";
    config.routerEndpoint = options.routerEndpoint;
    config.pubEndpoint = options.pubEndpoint;
    config.publishLogs = true;
    config.maxMessageSize = wek::utils::config::zmqMaxMessageSize();
    progress("[executor_daemon] Creating ExecutorService...");

    auto service = std::make_unique<ExecutorService>(config, options.runnerPath);
    gService.store(service.get());
    progress("[executor_daemon] Service created");

    // Installed after gService is set, so the first signal handled already finds the service.
    installSignalHandlers();

    progress("[executor_daemon] Starting: ROUTER=" + options.routerEndpoint + " PUB=" + options.pubEndpoint);

    progress("[executor_daemon] reconnectExistingPipelines...");
    service->reconnectExistingPipelines();

    progress("[executor_daemon] Calling run()...");
    // A stop signal that came during start-up is kept: run then returns at its first pass.
    const bool served = service->run();
    service->stop();
    logger::info("Executor service exited");

    // Cleared before the service is destroyed, so a signal from here on finds null and does
    // nothing.
    gService.store(nullptr);
    service.reset();
    return served ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    wek::utils::treatFileSizeLimitAsWriteError();
    // Catching here guarantees that the stack unwinds and destructors run; an uncaught exception
    // may end the process without that.
    try {
        return runDaemon(argc, argv);
    } catch (const std::exception& e) {
        failure(std::string("[executor_daemon] Fatal: ") + e.what());
    } catch (...) {
        failure("[executor_daemon] Fatal: unknown exception");
    }
    return 1;
}
