/*
 * Checks KadrelOrvaneStub through its public calls without a headset; no test calls connect, so
 * the expected results are mostly local answers and exact error texts. The fixture gives each test
 * a temporary HOME and a known environment, make builds the stub, and run sends an operation with
 * a fixed transaction and client id. An operation passes the sign-in gate first and is then routed
 * by feature name, with generic handling for names that have no feature of their own. The sign-in
 * mode, the stored credentials and the manifest file are looked at again on later calls, so tests
 * change them under a live stub.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/device/builtin_stub.hpp"
#include "core/device/kadrel_orvane_stub.hpp"
#include "core/device/stub_factory.hpp"
#include "tests/auth/auth_test_support.hpp"
#include "tests/stub/env_guard.hpp"

namespace fs = std::filesystem;
using namespace wek::device;
using wek::device::stubs::KadrelOrvaneStub;
using Result = IDeviceStub::OperationResult;

namespace {

// The file is loaded on the first call and shared by later ones, so a test that needs other values
// must edit a copy. Without WEK_SOURCE_DIR the path starts at the current directory.
const DeviceManifest& bundledManifest() {
    const char* src = std::getenv("WEK_SOURCE_DIR");
    static const DeviceManifest m =
        DeviceManifest::loadFromFile(std::string(src ? src : ".") + "/devices/kadrel-orvane/device-manifest.json");
    return m;
}

// A private HOME, so that sign-in files and settings of the machine never leak in.
class StubTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep tests that run in parallel out of each other's
        // directory. What an earlier run may have left under the same name is removed before use.
        home = fs::temp_directory_path() / ("wek-stub-test-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home);
        fs::create_directories(home);
        env.set("HOME", home.string());
        env.unset("WEK_USE_DEV_CERTS");
        env.unset("WEK_ROOT_TERMINAL_URL");
        env.unset("XDG_CONFIG_HOME");
        env.unset("WEK_AUTH_CONFIG_FILE");
        env.unset("WEK_DEVICE_MANIFEST_DIR");
    }
    void TearDown() override {
        // The stub goes first, so that its destructor does not run with its HOME already deleted.
        stub.reset();
        fs::remove_all(home);
    }
    // A second call builds the new stub and then destroys the old one, so a reference from an
    // earlier call must not be used afterwards. The default URL has a port, which yields a
    // root-terminal URL and with it the firmware feature; tests that want a stub without that
    // feature pass a URL without a port.
    KadrelOrvaneStub& make(const std::string& url = "ws://127.0.0.1:9/cmd", const DeviceManifest* m = nullptr) {
        stub = std::make_unique<KadrelOrvaneStub>(url, "kadrel-orvane", m ? m : &bundledManifest());
        return *stub;
    }
    // Needs a stub from make first, as the pointer is not checked. The fixed "tx-1" lets tests see
    // that an answer carries the caller's transaction id, also when it is an error.
    Result run(const std::string& feature, const std::string& operation, const StringMap& params = {}) {
        return stub->executeOperation(feature, operation, params, "tx-1", "client-1");
    }
    // A valid device certificate and its key where the sign-in feature keeps them.
    void storeCredentials(const std::string& user) {
        using namespace wek::test;
        writeText(authBase(home) / user / "certificate.crt", readText(deviceCerts() / "valid.crt"));
        // The certificate alone does not count as a sign-in, so both files are written. The
        // permissions follow last because the file has to exist before they can be set.
        writeText(keyEntry(home, user), readText(deviceCerts() / "key.pem"));
        fs::permissions(keyEntry(home, user), fs::perms(0600));
    }

    fs::path home;
    EnvGuard env;
    std::unique_ptr<KadrelOrvaneStub> stub;
};

}  // namespace

TEST(RootTerminalUrl, PortIsReplacedBy4444) {
    struct Case {
        const char* url;
        const char* root;
    } cases[] = {
        {"ws://192.168.1.20:9250", "ws://192.168.1.20:4444"},
        {"wss://h:9250/cmd", "wss://h:4444/cmd"},
        {"wss://h/cmd", ""},
        {"ws://h:/cmd", ""},
        {"ws://h:92a0", ""},
        {"h:1", "h:4444"},
    };
    for (const auto& c : cases) EXPECT_EQ(KadrelOrvaneStub::deriveRootTerminalUrl(c.url), c.root) << c.url;
}

TEST_F(StubTest, RootTerminalUrlFromTheEnvironmentOrTheDeviceUrl) {
    EXPECT_EQ(make("ws://192.168.1.20:9250").rootTerminalUrl(), "ws://192.168.1.20:4444");
    // With an empty variable and a URL without a port, neither source offers an address, so the
    // result is empty.
    env.set("WEK_ROOT_TERMINAL_URL", "");
    EXPECT_EQ(make("wss://h/cmd").rootTerminalUrl(), "");
    // A non-empty variable wins over the device URL and is taken as it stands, without a check
    // that it is a URL.
    env.set("WEK_ROOT_TERMINAL_URL", "anything at all");
    EXPECT_EQ(make("wss://h/cmd").rootTerminalUrl(), "anything at all");
}

TEST_F(StubTest, DeviceInfoFromTheManifestWithDefaults) {
    // A copy, because the bundled manifest is shared with the other tests. The four cleared fields
    // show the built-in defaults, while deviceId comes from the constructor argument and not from
    // a default.
    DeviceManifest m = bundledManifest();
    m.manufacturer.clear();
    m.model.clear();
    m.deviceType.clear();
    m.firmwareVersion.clear();
    // The value is JSON text, so the inner quotes belong to it and must come out unchanged.
    m.metadata["bridgeVersion"] = "\"2.4.1\"";
    const DeviceInfo info = make("ws://127.0.0.1:9", &m).getDeviceInfo();
    EXPECT_EQ(info.deviceId, "kadrel-orvane");
    EXPECT_EQ(info.manufacturer, "Kadrel");
    EXPECT_EQ(info.model, "Orvane");
    EXPECT_EQ(info.deviceType, "kadrel-orvane");
    EXPECT_EQ(info.firmwareVersion, "1.0.0");
    EXPECT_EQ(info.metadata.at("bridgeVersion"), "\"2.4.1\"");
}

TEST_F(StubTest, DisconnectedStubReportsHealthAndDiagnostics) {
    make();
    EXPECT_FALSE(stub->isConnected());
    const HealthStatus h = stub->getHealthStatus();
    EXPECT_FALSE(h.healthy);
    EXPECT_EQ(h.score, 0);
    EXPECT_EQ(h.message, "Device is disconnected");
    EXPECT_EQ(h.details.at("connection"), "disconnected");
    const DiagnosticReport d = stub->runDiagnostics();
    EXPECT_FALSE(d.passed);
    EXPECT_EQ(d.summary, "Device diagnostics completed");
    EXPECT_EQ(d.issues, std::vector<std::string>{"WebSocket not connected"});
    EXPECT_EQ(d.results.at("connected"), "false");
    EXPECT_EQ(d.results.at("deviceType"), "kadrel-orvane");

    // Disconnecting a stub that never connected changes no state.
    stub->disconnect();
    // This is the text a new state manager starts with, so disconnect has not written a
    // "disconnected" state over it.
    EXPECT_EQ(run("", "get_state").stateData.statusMessage, "Not initialized");
    // Raw commands report a missing connection by throwing, unlike executeOperation, which returns
    // a result with an error text.
    EXPECT_THROW(stub->executeCommand({}), DeviceStubException);

    // Without a headset there is no document: the error says why.
    try {
        (void)stub->getCapabilities();
        ADD_FAILURE() << "capabilities answered without a headset";
    } catch (const std::runtime_error& e) {
        // The message has two layers: a prefix for the capabilities document, then the error of
        // the register read it depends on. Both must stay for the user to see the cause.
        EXPECT_EQ(std::string(e.what()), "Capabilities could not be read from the headset: Cannot read registers: "
                                         "device WebSocket is not connected; send \"system\" \"connect\" first");
    }
}

TEST_F(StubTest, GenericOperationsForUnroutedFeatures) {
    make();
    Result r = run("EEG", "get_state");  // names are case-sensitive: not the eeg feature
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.stateData.statusMessage, "unknown feature state");
    EXPECT_EQ(r.transactionId, "tx-1");

    EXPECT_EQ(run("sensors", "calibrate").error,
              "Unknown feature: sensors (operation: calibrate). Known features: system, registers, eeg, impedance, "
              "motors, firmware, auth");
    // Stream operations are handled for names without a feature too, so "sensors" gets as far as
    // the connection check instead of the unknown-feature error above.
    EXPECT_EQ(run("sensors", "start_stream").error, "Cannot start streaming: device not connected");
    EXPECT_EQ(run("sensors", "stop_stream").error, "streamId parameter required for stop_stream");
    // No stream 4 was started, yet stopping it succeeds and returns the id; a client may therefore
    // stop a stream that is already gone.
    r = run("sensors", "stop_stream", {{"streamId", "4"}});
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.data.at("streamId"), "4");

    EXPECT_EQ(run("sensors", "set_state", {{"state", "1"}}).error, "Failed to set state for feature: sensors");
    // The empty name addresses the device itself, which accepts a state by hand, while "sensors"
    // in the line above is refused.
    EXPECT_TRUE(run("", "set_state", {{"state", "2"}, {"statusMessage", "by hand"}}).success);
    EXPECT_EQ(run("", "get_state").stateData.stateName, "disconnected");
}

TEST_F(StubTest, FeaturesNotBuiltYetAnswerWithTheirOwnError) {
    make("ws://127.0.0.1/cmd");  // no port: no root-terminal URL, so no firmware feature
    const std::pair<const char*, const char*> cases[] = {
        {"firmware", "Firmware (OTA) feature not initialized"},
        // The stream features exist and answer for themselves.
        {"eeg", "Cannot start stream: device not connected"},
        {"impedance", "Cannot start stream: device not connected"},
    };
    for (const auto& [feature, error] : cases) {
        // The exact texts matter here: they show that the name was routed to its own handler and
        // did not fall through to the generic "Cannot start streaming" answer.
        const Result r = run(feature, "start_stream", {{"stream_id", "1"}});
        EXPECT_FALSE(r.success) << feature;
        EXPECT_EQ(r.error, error);
        EXPECT_EQ(r.transactionId, "tx-1");
    }
    EXPECT_EQ(run("registers", "read", {{"commands", "[]"}}).error,
              "Cannot read registers: device WebSocket is not connected");
}

TEST_F(StubTest, DevelopmentModeLiftsTheGate) {
    make();
    // The empty entry leaves the variable unset, as SetUp did, and "1" sets it; both mean
    // development mode.
    for (const char* mode : {"", "1"}) {
        if (*mode) env.set("WEK_USE_DEV_CERTS", mode);
        const Result r = run("registers", "read", {{"commands", "[]"}});
        // An error about the connection proves that the request got past the sign-in gate, since
        // the gate would have answered first.
        EXPECT_EQ(r.error, "Cannot read registers: device WebSocket is not connected") << mode;
        EXPECT_EQ(stub->auth()->getStatus(), "authenticated");
    }
}

TEST_F(StubTest, ProductionModeWithoutCertificateIsGated) {
    make();
    // "true" and "yes" count as production just like "0", so a word that looks like a yes does not
    // switch development certificates on.
    for (const char* mode : {"0", "true", "yes"}) {
        env.set("WEK_USE_DEV_CERTS", mode);
        EXPECT_EQ(stub->auth()->getStatus(), "unauthenticated");
        const Result gated = run("registers", "read", {{"commands", "[]"}});
        EXPECT_FALSE(gated.success);
        EXPECT_EQ(gated.error, "Device authentication required. Please sign in.");
        EXPECT_EQ(gated.data.at("status"), "unauthenticated");
        EXPECT_EQ(gated.data.at("required_action"), "sign_in");
        EXPECT_EQ(gated.transactionId, "tx-1");
        // The gate comes before generic handling: the same request succeeds in development mode,
        // even for a feature nobody knows.
        EXPECT_EQ(run("sensors", "get_state").error, "Device authentication required. Please sign in.");
        // The exceptions reach their handlers; the document's own register read is gated, so it
        // fails at once, saying so.
        EXPECT_TRUE(run("system", "get_state").success);
        const Result caps = run("system", "get_capabilities");
        EXPECT_FALSE(caps.success);
        EXPECT_EQ(caps.error, "Capabilities could not be read from the headset: Device authentication required. "
                              "Please sign in.");
        // The exceptions go by operation, not by feature: "get_state" passes for "system", but
        // "reset" is held back.
        EXPECT_EQ(run("system", "reset").error, "Device authentication required. Please sign in.");
        // Signing in stays reachable.
        EXPECT_EQ(run("auth", "get_status").data.at("status"), "unauthenticated");
    }
}

TEST_F(StubTest, ProductionModeWithStoredCertificateAndKeyPasses) {
    env.set("WEK_USE_DEV_CERTS", "0");
    storeCredentials("user-7");
    make();
    EXPECT_EQ(stub->auth()->getStatus(), "authenticated");
    // Reaching the connection check shows that the stored credentials opened the gate.
    EXPECT_EQ(run("registers", "read", {{"commands", "[]"}}).error,
              "Cannot read registers: device WebSocket is not connected");

    EXPECT_EQ(run("auth", "get_status").data.at("userId"), "user-7");

    // A certificate without its key is no sign-in.
    fs::remove(home / "Library" / "Application Support" / "WEK" / "Auth" / "Secure" /
               "com.wek.studio.auth.private_key.user-7.bin");
    // The same stub notices the missing key at once, so the status is worked out from the files
    // again and not kept from the earlier success.
    EXPECT_EQ(stub->auth()->getStatus(), "unauthenticated");
    EXPECT_EQ(run("registers", "read", {{"commands", "[]"}}).error, "Device authentication required. Please sign in.");
}

TEST_F(StubTest, PlainStateSubscriptionsAreNumberedByTheStub) {
    make("ws://127.0.0.1/cmd");
    std::vector<DeviceStateData> seen;
    const Subscription a =
        stub->subscribeToOperation("registers", "read", [&](const DeviceStateData& d) { seen.push_back(d); }, {}, "t", "c");
    // Plain subscriptions share one counter across features: "registers" got 1, so "sensors" gets
    // 2.
    const Subscription b = stub->subscribeToOperation("sensors", "x", [](const DeviceStateData&) {}, {}, "t", "c");
    EXPECT_EQ(a.id, 1u);
    EXPECT_TRUE(a.valid);
    EXPECT_EQ(b.id, 2u);

    ASSERT_TRUE(run("", "set_state", {{"state", "1"}}).success);  // a device-level change is no "registers" change
    EXPECT_TRUE(seen.empty());
    stub->unsubscribeFromOperation("registers", "read", a, "c");

    try {
        stub->subscribeToOperation("firmware", "progress", [](const DeviceStateData&) {}, {}, "t", "c");
        FAIL();
    } catch (const DeviceStubException& e) {
        // Subscribing has no result object to carry an error, so it throws, with the feature's own
        // reason after a fixed prefix.
        EXPECT_STREQ(e.what(), "Failed to subscribe to operation: Firmware (OTA) feature not initialized");
    }
    // A valid handle for a feature that was not built is an error, in contrast to the invalid one
    // below.
    EXPECT_THROW(stub->unsubscribeFromOperation("firmware", "x", Subscription{1, true}, "c"), DeviceStubException);
    // An invalid handle is ignored, even for a feature that does not exist.
    EXPECT_NO_THROW(stub->unsubscribeFromOperation("firmware", "x", Subscription{1, false}, "c"));

    // With a root-terminal URL the firmware feature exists and numbers its own subscriptions.
    make();
    // The id is 1 again because this number comes from the feature's own counter, so an id means
    // something only together with its feature.
    EXPECT_EQ(stub->subscribeToOperation("firmware", "update_progress", [](const DeviceStateData&) {}, {}, "t", "c").id,
              1u);
    EXPECT_EQ(run("firmware", "get_partitions").data.at("supported"), "false");
}

TEST_F(StubTest, AClientEndsOnlyItsOwnPlainSubscription) {
    make("ws://127.0.0.1/cmd");
    int toldA = 0;
    int toldC = 0;
    const Subscription a = stub->subscribeToOperation("", "watch", [&](const DeviceStateData&) { ++toldA; }, {}, "t", "A");
    stub->subscribeToOperation("", "watch", [&](const DeviceStateData&) { ++toldC; }, {}, "t", "C");
    // The call neither throws nor reports anything; that A still hears the next change is the
    // proof that its subscription survived.
    stub->unsubscribeFromOperation("", "watch", a, "B");  // another client's id ends nothing
    ASSERT_TRUE(run("", "set_state", {{"state", "1"}}).success);
    EXPECT_EQ(toldA, 1);
    EXPECT_EQ(toldC, 1);

    stub->unsubscribeFromOperation("", "watch", a, "A");
    stub->onClientDisconnected("C");  // what a client still holds goes with it
    // The state has to differ from the "1" set before. An unchanged state is not announced, and
    // the counters would then stay at 1 even if both subscriptions were still alive.
    ASSERT_TRUE(run("", "set_state", {{"state", "2"}}).success);
    EXPECT_EQ(toldA, 1);
    EXPECT_EQ(toldC, 1);
}

TEST_F(StubTest, ProductionGateAppliesToSubscriptions) {
    make();
    // Set after make on purpose: the gate follows the variable as it is at the time of the
    // request.
    env.set("WEK_USE_DEV_CERTS", "0");
    try {
        stub->subscribeToOperation("registers", "read", [](const DeviceStateData&) {}, {}, "t", "c");
        FAIL();
    } catch (const DeviceStubException& e) {
        EXPECT_STREQ(e.what(), "Failed to subscribe to operation: Device authentication required. Please sign in.");
    }
    // The system state and the sign-in feature stay reachable.
    const Subscription s =
        stub->subscribeToOperation("system", "get_state", [](const DeviceStateData&) {}, {{"subscriptionId", "5"}}, "t", "c");
    // The system feature takes the id the caller asks for, 5 here, instead of numbering by itself.
    EXPECT_EQ(s.id, 5u);
    // The system feature keeps a refresh thread while it has subscribers, so leaving ends that
    // thread before the sign-in part begins.
    stub->unsubscribeFromOperation("system", "get_state", s, "c");
    try {
        stub->subscribeToOperation("auth", "status", [](const DeviceStateData&) {}, {}, "t", "c");
        FAIL();
    } catch (const DeviceStubException& e) {
        // This refusal comes from the sign-in feature and not from the gate, which shows that the
        // request was let through.
        EXPECT_STREQ(e.what(),
                     "Failed to subscribe to operation: Only 'get_status' operation supported for auth subscription");
    }
    int told = 0;
    const Subscription a =
        stub->subscribeToOperation("auth", "get_status", [&](const DeviceStateData&) { ++told; }, {}, "t", "c");
    EXPECT_EQ(a.id, 1u);  // numbered by the sign-in feature
    // A new subscriber is told the current status during the subscribe call itself, before
    // anything changes.
    EXPECT_EQ(told, 1);
    stub->unsubscribeFromOperation("auth", "get_status", a, "c");
    // Signing out with nobody signed in still answers with a message.
    EXPECT_EQ(stub->auth()->signOut().data.at("message"), "Already logged out.");
}

TEST_F(StubTest, ManifestCapabilitiesFromTheFileOnTheSearchPath) {
    const fs::path dir = home / "manifests";
    fs::create_directories(dir / "kadrel-orvane");
    std::ofstream(dir / "kadrel-orvane" / "device-manifest.json") << R"({
        "capabilities": {"features": {"registers": {"operations": ["read"]}}},
        "metadata": {"register_maps": {"synap": {"count": 13}, "ref": {"count": -1}, "nerv": {"count": 1.5},
                                       "motor": {}, "bucket": {"count": 0}}}})";
    env.set("WEK_DEVICE_MANIFEST_DIR", dir.string());
    // make hands over the bundled manifest, but the result reflects the file in the search
    // directory, so this call reads from disk and not from that object.
    const nlohmann::json caps = make().manifestCapabilities();
    EXPECT_EQ(caps["features"], (nlohmann::json{{"registers", {{"operations", {"read"}}}}}));
    EXPECT_EQ(caps["limits"], nlohmann::json::object());
    // A count is kept if it is a whole number of zero or more: 13 and 0 stay, while -1, 1.5 and
    // the entry without a count are left out instead of failing the whole document.
    EXPECT_EQ(caps["register_counts"], (nlohmann::json{{"synap", 13}, {"bucket", 0}}));

    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next call. The stub reads the file anew and answers broken JSON with an empty object, not an
    // exception.
    std::ofstream(dir / "kadrel-orvane" / "device-manifest.json") << "{ not json";
    EXPECT_EQ(stub->manifestCapabilities(), nlohmann::json::object());
    // Nesting past the bound, and a FIFO in the file's place, give nothing at once.
    std::ofstream(dir / "kadrel-orvane" / "device-manifest.json")
        << R"({"metadata":{"register_maps":{"synap":{"count":1}},"x":)" << std::string(200000, '[')
        << std::string(200000, ']') << "}}";
    // The text is well-formed and even holds a usable "synap" count, so it is the depth of 200000
    // brackets alone that empties the answer. A parser that recursed without a limit could run out
    // of stack here.
    EXPECT_EQ(stub->manifestCapabilities(), nlohmann::json::object());
    // mkfifo fails if the path exists, so the regular file has to go first.
    fs::remove(dir / "kadrel-orvane" / "device-manifest.json");
    ASSERT_EQ(::mkfifo((dir / "kadrel-orvane" / "device-manifest.json").c_str(), 0600), 0);
    // Opening a FIFO for reading normally blocks until a writer appears, and there is none; a
    // plain open would hang the test here.
    EXPECT_EQ(stub->manifestCapabilities(), nlohmann::json::object());
}

TEST_F(StubTest, FactoryAndProgramExports) {
    env.set("WEK_WEBSOCKET_URL", "ws://127.0.0.1:9/x");
    env.set("WEK_DEVICE_ID", "kadrel-orvane@bench");
    // The factory takes no arguments: the id comes from the environment variable set above. The
    // caller gets a raw pointer and must give it back through destroyDeviceStub, which also
    // accepts null.
    IDeviceStub* made = createDeviceStub();
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->getDeviceInfo().deviceId, "kadrel-orvane@bench");
    destroyDeviceStub(made);
    destroyDeviceStub(nullptr);

    // The built-in route takes its URL, id and manifest as arguments, so the id still set in the
    // environment plays no part in this call's inputs.
    auto builtin = createKadrelOrvaneStub("ws://127.0.0.1:9", "kadrel-orvane", &bundledManifest());
    EXPECT_EQ(builtin->getDeviceInfo().model, "Orvane");
}
