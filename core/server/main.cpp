// wek-interface-server: options, environment, daemon mode, PID file, signals, and the run.
#include "core/utils/file_size_limit.hpp"
#include "core/server/descriptor_limit.hpp"
#include "core/server/manifest_directory.hpp"
#include "core/server/process_control.hpp"
#include "core/server/server_config.hpp"
#include "core/server/startup_lock.hpp"
#include "core/server/wek_interface_server.hpp"
#include "core/utils/config.hpp"
#include "core/utils/ipc_socket.hpp"
#include "core/utils/log_excerpt.hpp"
#include "core/utils/logger.hpp"
#include "core/utils/wake_pipe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <string>
#include <vector>

namespace logger = wek::utils::logger;
namespace config = wek::utils::config;

namespace {

constexpr const char* kDefaultPidFile = "/tmp/wek-interface-server.pid";
constexpr const char* kDefaultDeviceId = "kadrel-orvane";

// Written by the signal handler and read by the main loop, hence atomic. Once false it stays
// false, so a signal that arrives before the loop starts still ends the run.
std::atomic<bool> g_running{true};
std::atomic<int> receivedSignal{0};
// Empty until this process has written its PID file, which makes cleanupPidFile do nothing on the
// earlier ways out.
std::string pidFilePath;
// The signal handler wakes it, so the idle main loop sleeps until it is needed.
wek::utils::WakePipe* signalWake = nullptr;
// How long the main loop sleeps when nothing wakes it: bounds how late it sees the idle time-out.
constexpr int kMainLoopWaitMs = 1000;

// Settings after the command line has been laid over the configuration. The two "Set" flags record
// that a path was given explicitly, so that the names derived from the device id do not replace
// it.
struct CommandLineArgs {
    std::string websocketUrl;
    std::string zmqAddress;
    std::string pidFile = kDefaultPidFile;
    // Empty means no --device-id was given: the default device is then loaded, but the addresses
    // and the PID file keep their general defaults instead of per-device names.
    std::string deviceId;
    bool daemon = false;
    bool help = false;
    bool force = false;
    bool pidFileSet = false;
    bool zmqAddressSet = false;
    uint32_t idleTimeoutMs = 60000;
};

// Runs in signal context, so it must stay limited to atomic stores and the wake-up; logging is
// left to runServer. The signal number is stored before the flag is cleared, so whoever sees the
// flag down also finds the number.
void signalHandler(int signal) {
    receivedSignal = signal;
    g_running = false;
    if (signalWake != nullptr) signalWake->wake();
}

// Called by runServer on a normal stop and again by the exit handler. Clearing the path at the end
// turns the second call into a no-op.
void cleanupPidFile() {
    if (pidFilePath.empty()) return;
    // Only while it still holds our PID: a later server may have taken the path over.
    if (wek::server::removePidFileIfOurs(pidFilePath)) logger::info("PID file cleaned up: {}", pidFilePath);
    pidFilePath.clear();
}

bool startsWithWebSocketScheme(const std::string& s) { return s.rfind("ws://", 0) == 0 || s.rfind("wss://", 0) == 0; }

// The first argument that begins with a WebSocket scheme replaces the URL in the environment,
// wherever it stands on the line. It has to run before config::initialize, because parseArgs takes
// the URL from the configuration and not from argv.
void exportWebSocketUrl(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (startsWithWebSocketScheme(argv[i])) {
            ::setenv("WEK_WEBSOCKET_URL", argv[i], 1);
            return;
        }
    }
}

// Starts from the configured values and lets the options override them, the last one winning when
// an option is repeated. A value option that stands last, with nothing after it, leaves its
// setting unchanged.
CommandLineArgs parseArgs(int argc, char** argv) {
    const auto& cfg = config::get();
    CommandLineArgs args;
    args.websocketUrl = cfg.websocketUrl;
    args.zmqAddress = cfg.zmqAddress;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "-d" || arg == "--daemon") {
            args.daemon = true;
        } else if (arg == "--pid-file") {
            if (hasValue) {
                // Advancing i consumes the value, so it is not examined as an option itself:
                // "--pid-file -d" names a file "-d" and does not turn on daemon mode.
                args.pidFile = argv[++i];
                args.pidFileSet = true;
            }
        } else if (arg == "-f" || arg == "--force") {
            args.force = true;
        } else if (arg == "--idle-timeout") {
            if (hasValue) {
                const std::string text = argv[++i];
                // The upper bound is what makes the narrowing cast below lossless. A refused value
                // throws out of run(), and main turns that into a message and exit status 1.
                const auto value = config::parse::wholeNumber(text, 0, UINT32_MAX);
                if (!value) {
                    throw std::invalid_argument("--idle-timeout takes a whole number of milliseconds from 0 to " +
                                                std::to_string(UINT32_MAX) + ", not \"" + wek::utils::logExcerpt(text, 64) + "\"");
                }
                args.idleTimeoutMs = static_cast<uint32_t>(*value);
            }
        } else if (arg == "--device-id") {
            if (hasValue) args.deviceId = argv[++i];
        } else if (arg == "--zmq-address") {
            if (hasValue) {
                args.zmqAddress = argv[++i];
                args.zmqAddressSet = true;
            }
        } else if (arg == "-h" || arg == "--help") {
            args.help = true;
        }
    }
    if (!args.deviceId.empty()) {
        if (!args.zmqAddressSet) args.zmqAddress = "ipc:///tmp/wek-" + args.deviceId + ".sock";
        if (!args.pidFileSet) args.pidFile = "/tmp/wek-" + args.deviceId + ".pid";
    }
    return args;
}

// The URL and address shown as defaults come from the parsed arguments, so they reflect the
// environment and any --device-id given beside --help.
void printHelp(const char* program, const CommandLineArgs& args) {
    const std::string lines[] = {
        "WEK Interface Server",
        std::string("Usage: ") + program + " [options] [websocket_url] [zmq_address]",
        "",
        "Options:",
        "  -d, --daemon        Run as daemon (detached process)",
        std::string("  --pid-file FILE     Write PID to file (default: ") + kDefaultPidFile + ")",
        "  -f, --force         Force remove PID file even if process appears running",
        "  --idle-timeout MS   Auto-shutdown after MS milliseconds with 0 clients (default: 60000, daemon mode only)",
        std::string("  --device-id ID      Device type ID (default: ") + kDefaultDeviceId + ")",
        "                      Auto-derives ZMQ address and PID file from ID",
        "  -h, --help          Show this help message",
        "",
        "Arguments:",
        "  websocket_url       WebSocket server URL for device (default: " + args.websocketUrl + ")",
        "  zmq_address        ZMQ bind address (default: " + args.zmqAddress + ")",
        "  --zmq-address ADDR Bind address, overriding the per-device default",
        "",
        "Note: Logging is on by default; WEK_ENABLE_LOGGING=0 turns it off",
    };
    for (const auto& line : lines) logger::alwaysOutput(line);
}

bool installSignalHandlers() {
    try {
        // Static, because the handler and the main loop keep using the pointer after this function
        // returns. It is published before any handler is registered, so a handler never meets a
        // half-made pipe.
        static wek::utils::WakePipe wake;
        signalWake = &wake;
    } catch (const std::system_error&) {
        // Without it the main loop looks at the stop every kMainLoopWaitMs.
    }
    struct Handler {
        int signal;
        const char* failure;
    };
    // SIGHUP (the terminal closed, or a supervisor's reload) ends the server as SIGTERM does,
    // unless the server was started with it ignored.
    for (const Handler& h : {Handler{SIGINT, "Failed to register SIGINT handler"},
                             Handler{SIGTERM, "Failed to register SIGTERM handler"},
                             Handler{SIGABRT, "Failed to register SIGABRT handler"},
                             Handler{SIGHUP, "Failed to register SIGHUP handler"}}) {
        struct sigaction sa {};
        // Started with SIGHUP ignored (nohup): the user asked to outlive the terminal.
        if (h.signal == SIGHUP && ::sigaction(SIGHUP, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN) continue;
        // The SIGHUP query above filled sa with the previous disposition; without this reset its
        // flags would carry over into our handler.
        sa = {};
        sa.sa_handler = signalHandler;
        sigemptyset(&sa.sa_mask);
        if (::sigaction(h.signal, &sa, nullptr) != 0) {
            logger::error(h.failure);
            return false;
        }
    }
    // A client that vanishes mid-send must not kill the server.
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}

// Only the exact text "1" turns forwarding on; "true" or "01" leaves it off. The endpoint checks
// and the server configuration both ask here, so they agree on whether a log address is needed.
bool debugLogForwardingOn() {
    const char* forwarding = std::getenv("WEK_DEBUG_LOG_FORWARDING");
    return forwarding != nullptr && std::string(forwarding) == "1";
}

// The per-device log endpoint, or empty for the server's default.
std::string logAddressFor(const CommandLineArgs& args) {
    return args.deviceId.empty() ? std::string() : "ipc:///tmp/wek-" + args.deviceId + "-logs.sock";
}

// The headset URL is handed on through the environment and not through the returned structure, so
// this must be called before the server is created.
wek::WekInterfaceServerConfig buildServerConfig(const CommandLineArgs& args) {
    wek::WekInterfaceServerConfig cfg;
    cfg.zmqAddress = args.zmqAddress;
    cfg.deviceManifestDir = wek::server::findManifestDirectory();
    cfg.daemonMode = args.daemon;
    cfg.idleTimeoutMs = args.idleTimeoutMs;
    cfg.maxMessageBytes = wek::utils::config::get().maxMessageSize;
    cfg.debugLogForwarding = debugLogForwardingOn();
    ::setenv("WEK_WEBSOCKET_URL", args.websocketUrl.c_str(), 1);
    cfg.devices = {args.deviceId.empty() ? std::string(kDefaultDeviceId) : args.deviceId};
    cfg.logAddress = logAddressFor(args);
    return cfg;
}

// The ipc endpoints this start will bind: the client address, and the log address when logs
// are forwarded.
std::vector<std::string> endpointsToBind(const CommandLineArgs& args) {
    std::vector<std::string> endpoints{args.zmqAddress};
    if (debugLogForwardingOn()) {
        // A throw-away configuration, used so that the default log address comes from the same
        // method as the server configuration's, not from a second copy of the rule.
        wek::WekInterfaceServerConfig cfg;
        cfg.logAddress = logAddressFor(args);
        endpoints.push_back(cfg.effectiveLogAddress());
    }
    return endpoints;
}

// Why the headset URL can never connect, or empty: ws:// or wss://, a host, and a port from 1 to
// 65535 when a ":" follows the host.
std::string headsetUrlProblem(const std::string& url) {
    const std::string quoted = "\"" + wek::utils::logExcerpt(url, 256) + "\"";
    std::string rest;
    if (url.rfind("ws://", 0) == 0) {
        rest = url.substr(5);
    } else if (url.rfind("wss://", 0) == 0) {
        rest = url.substr(6);
    } else {
        return "the headset URL " + quoted + " does not begin with ws:// or wss://";
    }
    const std::string authority = rest.substr(0, rest.find_first_of("/?#"));
    std::size_t hostEnd = authority.size();
    // A bracketed host contains colons of its own, so its end is the closing bracket. For
    // "[::1]:9090" the bracket is at index 4, hostEnd becomes 5, and the port text starts at index
    // 6.
    if (!authority.empty() && authority[0] == '[') {
        hostEnd = authority.find(']');
        if (hostEnd == std::string::npos) return "the headset URL " + quoted + " has an unclosed [ in its host";
        ++hostEnd;
    } else {
        hostEnd = authority.find(':');
        if (hostEnd == std::string::npos) hostEnd = authority.size();
    }
    if (hostEnd == 0) return "the headset URL " + quoted + " names no host";
    if (hostEnd < authority.size()) {
        if (authority[hostEnd] != ':') return "the headset URL " + quoted + " has text after its host";
        const std::string port = authority.substr(hostEnd + 1);
        const auto value = config::parse::wholeNumber(port, 1, 65535);
        // The digit test holds whatever the number parser tolerates, so "+80" or " 80" is refused.
        if (!value || port.find_first_not_of("0123456789") != std::string::npos) {
            return "the headset URL " + quoted + " has no port from 1 to 65535 after its \":\"";
        }
    }
    return {};
}

// A daemon works in "/": every path it is given relative to the folder it was launched from is
// made absolute before the fork.
void resolveAgainstLaunchFolder(CommandLineArgs& args) {
    namespace fs = std::filesystem;
    // Normalising works on the text alone and does not follow symbolic links: launched from
    // /home/u, "run/../a.pid" becomes /home/u/a.pid.
    const auto absolute = [](const std::string& path) { return fs::absolute(fs::path(path)).lexically_normal().string(); };
    if (!args.pidFile.empty() && fs::path(args.pidFile).is_relative()) args.pidFile = absolute(args.pidFile);
    // Addresses that give no file path, and the wildcard "*", are not names in a folder and must
    // stay as they are.
    const std::string socketPath = wek::utils::ipcFilePath(args.zmqAddress);
    if (!socketPath.empty() && socketPath != "*" && fs::path(socketPath).is_relative())
        args.zmqAddress = "ipc://" + absolute(socketPath);
    for (const char* key : {"WEK_LOG_FILE", "WEK_DEVICE_MANIFEST_DIR"}) {
        const char* value = std::getenv(key);
        if (value != nullptr && *value != '\0' && fs::path(value).is_relative())
            ::setenv(key, absolute(value).c_str(), 1);
    }
}

void logMessageBound() {
    const uint32_t bound = config::get().maxMessageSize;
    if (bound == 0) {
        logger::info("Largest message accepted: no bound (WEK_MAX_MESSAGE_SIZE=0)");
    } else {
        logger::info("Largest message accepted: {} bytes (WEK_MAX_MESSAGE_SIZE)", bound);
    }
}

void logDescriptorLimit(const wek::server::DescriptorLimit& limit) {
    const uint64_t capacity = wek::server::clientCapacity(limit);
    if (limit.raised) {
        logger::info("Open-file limit raised from {} to {}: room for about {} client connections", limit.before,
                     limit.soft, capacity);
    } else {
        logger::info("Open-file limit {}: room for about {} client connections", limit.soft, capacity);
    }
}

// Ends when a signal clears g_running or when the server stops running by itself. Both are looked
// at only between waits.
void runMainLoop(wek::WekInterfaceServer& server) {
    std::chrono::steady_clock::time_point lastStatusTime;
    bool first = true;
    while (g_running && server.isRunning()) {
        // Without a pipe the descriptor is -1 and the loop falls back to 100 ms sleeps. A poll
        // that fails, for instance because a signal interrupted it, takes the same short sleep,
        // and the loop condition then sees the stop.
        pollfd wake{signalWake != nullptr ? signalWake->readFd() : -1, POLLIN, 0};
        if (wake.fd < 0 || ::poll(&wake, 1, kMainLoopWaitMs) < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        else if (signalWake != nullptr)
            signalWake->drain();
        const auto now = std::chrono::steady_clock::now();
        // Starts the status clock on the first pass. A default time point would lie at the clock's
        // epoch, and the first status line could come out at once instead of after a minute.
        if (first) {
            lastStatusTime = now;
            first = false;
        }
        if (now - lastStatusTime >= std::chrono::seconds(60)) {
            const std::string stubId = server.getLoadedStubId();
            logger::info("Server status: {} clients connected, Device stub: {} ({})", server.getClientCount(),
                         stubId.empty() ? std::string("none") : stubId,
                         server.isDeviceConnected() ? "connected" : "disconnected");
            lastStatusTime = now;
        }
    }
}

// Destroys the singleton on every way out, so nothing logs through torn-down loggers at exit.
struct ServerInstanceGuard {
    ~ServerInstanceGuard() { wek::WekInterfaceServer::destroyInstance(); }
};

// Creates, starts and runs the server until a signal or the idle time-out; the exit status.
int runServer(const wek::WekInterfaceServerConfig& cfg, const CommandLineArgs& args, int daemonReadyFd) {
    ServerInstanceGuard guard;
    wek::WekInterfaceServer* server = wek::WekInterfaceServer::getInstance(cfg);
    // The PID file already exists here. Returning 1 lets main return, and the exit handler then
    // removes the file.
    if (!server->start()) {
        logger::error("Failed to start WEK Interface Server");
        logger::error("Tip: The lines above give the cause");
        return 1;
    }
    logger::info("WEK Interface Server running");
    logger::info("ZMQ clients can connect to: {}", args.zmqAddress);
    if (!args.daemon) logger::info("Press Ctrl+C to stop");
    // Reported only after a successful start, so the readiness report cannot precede a failed one.
    // The descriptor is -1 when not running as a daemon.
    wek::server::reportDaemonReady(daemonReadyFd);

    runMainLoop(*server);

    if (receivedSignal != 0) logger::info("Received signal {}, shutting down...", receivedSignal.load());
    logger::info("Shutting down server...");
    server->stop();
    // The guard calls this again on return, so destroyInstance has to accept a second call.
    wek::WekInterfaceServer::destroyInstance();
    // Called by hand because the _Exit below skips exit handlers, which would leave the file
    // behind. It comes after the stop, so the file lasts as long as the server is working.
    cleanupPidFile();
    logger::info("WEK Interface Server stopped");
    // Requests still inside the stub would meet the exit handlers and static destructors.
    if (wek::WekInterfaceServer::requestsLeftRunning()) std::_Exit(0);
    return 0;
}

// The order of the steps matters: configuration before arguments, absolute paths before endpoints,
// endpoint checks before daemonising, and the PID file after it. Each failed check returns 1
// before the server object exists.
int run(int argc, char** argv) {
    exportWebSocketUrl(argc, argv);
    config::initialize();
    CommandLineArgs args = parseArgs(argc, argv);
    // Answered before the URL and endpoint checks, so help is available even while another server
    // holds the address.
    if (args.help) {
        printHelp(argv[0], args);
        return 0;
    }
    logger::initialize(config::get().loggerName, logger::LogLevel::Info);
    config::logRefused();
    if (const std::string problem = headsetUrlProblem(args.websocketUrl); !problem.empty()) {
        logger::error("Not starting: {}", problem);
        return 1;
    }
    // Must precede endpointsToBind, so that the lock, the probe and the later bind all use the
    // same absolute client address.
    if (args.daemon) resolveAgainstLaunchFolder(args);
    // Before daemonising and before the PID file: a live server on one of our ipc addresses
    // keeps its socket and its PID file, and a daemon start says so with its own exit status.
    // The lock, held for the life of the process, makes the probe and the bind one step.
    const std::vector<std::string> endpoints = endpointsToBind(args);
    wek::server::StartupLock startupLock;
    if (const std::string held = startupLock.acquire(endpoints); !held.empty()) {
        logger::error("Another server is already listening on {} or starting there; not starting (stop it first, or "
                      "use another address)",
                      held);
        return 1;
    }
    if (const std::string live = wek::server::liveIpcEndpoint(endpoints); !live.empty()) {
        logger::error("Another server is already listening on {}; not starting (stop it first, or use another address)",
                      live);
        return 1;
    }
    for (const std::string& endpoint : endpoints) {
        if (const std::string problem = wek::utils::bindProblem(endpoint); !problem.empty()) {
            logger::error("Not starting: {}", problem);
            return 1;
        }
    }
    // The process ID logged below, and the PID file, come after this step because a fork gives the
    // continuing process a new ID.
    const int daemonReadyFd = args.daemon ? wek::server::daemonize() : -1;

    logger::info("Starting WEK Interface Server (PID: {})", ::getpid());
    logger::info("Headset WebSocket URL: {} (connected on the system \"connect\" request)", args.websocketUrl);
    logger::info("ZMQ Address: {}", args.zmqAddress);
    if (args.daemon) {
        logger::info("Running in daemon mode");
        logger::info("Idle time-out: the daemon ends {} ms after its last client leaves", args.idleTimeoutMs);
    }
    logMessageBound();
    logDescriptorLimit(wek::server::raiseDescriptorLimit());

    if (wek::server::checkExistingPidFile(args.pidFile, args.force) != wek::server::PidCheck::Proceed) return 1;
    if (!wek::server::writePidFile(args.pidFile, args.daemon)) {
        logger::warn("Failed to write PID file: {}", args.pidFile);
        return 1;
    }
    // Set only once the write has succeeded, so a start refused by the PID check never tries to
    // remove a file it did not write.
    pidFilePath = args.pidFile;
    logger::info("PID file written: {}", args.pidFile);
    std::atexit(cleanupPidFile);

    if (!installSignalHandlers()) return 1;
    return runServer(buildServerConfig(args), args, daemonReadyFd);
}

}  // namespace

int main(int argc, char** argv) {
    wek::utils::treatFileSizeLimitAsWriteError();
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        // parseArgs can throw before run() has initialised the logger, so the text also goes out
        // through alwaysOutput.
        logger::error("Fatal error: {}", e.what());
        logger::alwaysOutput(std::string("Fatal error: ") + e.what());
    } catch (...) {
        logger::error("Fatal error: Unknown exception");
        logger::alwaysOutput("Fatal error: Unknown exception");
    }
    return 1;
}
