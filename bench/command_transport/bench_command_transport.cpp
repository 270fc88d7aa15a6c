// Register reads of 1, 15, 16 and 150 registers through WebSocketCommandExecutor and the
// frame handler, against the headset simulator on loopback, with logging on and off.
// Starts its own simulator (python from WEK_PYTHON, default /usr/bin/python3).
#include <benchmark/benchmark.h>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "core/device/device_manifest.hpp"
#include "core/device/kadrel_orvane_strings.hpp"
#include "core/device/manifest_data_accessor.hpp"
#include "core/device/websocket_client.hpp"
#include "core/device/websocket_command_executor.hpp"
#include "core/device/websocket_handler.hpp"
#include "core/utils/logger.hpp"

namespace kadrel = wek::device::stubs::kadrel;
namespace transport = kadrel::internal::transport;
namespace logger = wek::utils::logger;

namespace {

// Times whole request and reply round trips over a real socket, with one rig shared by all
// benchmark cases. SimulatorProcess forks the script with its output on a pipe and blocks until
// the first line arrives, a JSON object whose command_url tells where to connect; its destructor
// ends and reaps the child. Rig connects a client to that address and passes incoming text to the
// handler built on the executor. rig() loads the device strings and creates the rig on first use,
// and BM_RegisterRead then sends the same batch over and over.
struct SimulatorProcess {
    pid_t pid = -1;
    std::string url;

    SimulatorProcess() {
        const char* python = std::getenv("WEK_PYTHON");
        const std::string interpreter = python ? python : "/usr/bin/python3";
        const std::string script = std::string(WEK_SOURCE_ROOT) + "/tools/headset_simulator/headset_simulator.py";
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
        pid = fork();
        if (pid == 0) {
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            execl(interpreter.c_str(), interpreter.c_str(), script.c_str(), "--no-root", static_cast<char*>(nullptr));
            // Reached only when execl fails. _exit skips the exit handlers and buffers copied from
            // the parent; the pipe then closes and the parent reads end of file.
            _exit(127);
        }
        // The parent must drop its copy of the write end, or fgets would never see end of file if
        // the child died before printing.
        close(fds[1]);
        std::FILE* out = fdopen(fds[0], "r");
        char line[1024] = {};
        const bool got = out && std::fgets(line, sizeof line, out);
        if (out) std::fclose(out);
        if (!got) throw std::runtime_error("headset simulator did not start");
        url = nlohmann::json::parse(line).at("command_url").get<std::string>();
    }
    ~SimulatorProcess() {
        // kill with -1 would signal every process this user may signal, so only a real child id
        // may get through.
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// The member order is part of the design: the client needs the simulator's url, the executor the
// client, and the handler the executor. Destruction runs in reverse, so the simulator outlives its
// connection.
struct Rig {
    SimulatorProcess simulator;
    wek::WebSocketClient client{simulator.url};
    transport::WebSocketCommandExecutor executor{&client, "bench"};
    transport::WebSocketHandler handler{executor, nullptr, "bench", [](wek::device::DeviceState, const std::string&) {}};

    Rig() {
        // Set before connect, so no early message can arrive without a receiver.
        client.setMessageCallback([this](const std::string& text) { handler.handleMessage(text); });
        if (!client.connect()) throw std::runtime_error("cannot connect to the headset simulator");
    }
};

Rig& rig() {
    // The static is initialized once; if the set-up throws, the next call tries again.
    static std::unique_ptr<Rig> instance = [] {
        static const auto manifest = wek::device::DeviceManifest::loadFromFile(
            std::string(WEK_SOURCE_ROOT) + "/devices/kadrel-orvane/device-manifest.json");
        kadrel::internal::ManifestDataAccessor accessor(manifest);
        accessor.parseDeviceSpecificData();
        kadrel::internal::KadrelOrvaneStrings::loadFromManifest(accessor);
        logger::initialize("wek", logger::LogLevel::Info);
        return std::make_unique<Rig>();
    }();
    return *instance;
}

void BM_RegisterRead(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const bool logging = state.range(1) != 0;
    Rig& r = rig();
    // Must come after rig(), whose first call initializes the logger at Info and would undo Off.
    logger::setLevel(logging ? logger::LogLevel::Info : logger::LogLevel::Off);

    kadrel::DeviceCommandRequest request;
    request.batch_id = 1;
    request.commands.emplace();
    for (std::size_t i = 0; i < count; ++i) {
        kadrel::TamrikCommand c;
        // Command ids count from 1 and register ids from 0: a batch of 150 has commands 1 to 150
        // for registers 0 to 149.
        c.cmd_id = static_cast<std::uint16_t>(i + 1);
        c.type = kadrel::RegisterType::Synap;
        c.id = static_cast<std::uint32_t>(i);
        request.commands->push_back(c);
    }
    for (auto _ : state) {
        auto response = r.executor.executeCommand(request);
        // A short reply would make the time per register meaningless, so the case is reported as
        // an error instead.
        if (!response.results || response.results->size() != count) {
            state.SkipWithError("incomplete reply");
            break;
        }
        benchmark::DoNotOptimize(response);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
    logger::setLevel(logger::LogLevel::Info);
}

// Runs 8 cases, four sizes with logging on and off. Real time is used because much of a round trip
// is spent waiting, which CPU time would not show.
BENCHMARK(BM_RegisterRead)
    ->ArgNames({"registers", "logging"})
    ->ArgsProduct({{1, 15, 16, 150}, {1, 0}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
