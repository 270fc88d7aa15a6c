// Construction, connection and lifecycle of the built-in headset stub.
#include "core/device/kadrel_orvane_stub.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/device/features/auth_feature.hpp"
#include "core/auth/auth_paths.hpp"
#include "core/device/features/auth_settings.hpp"
#include "core/device/connection_manager.hpp"
#include "core/device/features/firmware_feature.hpp"
#include "core/device/features/motor_feature.hpp"
#include "core/device/features/registers_feature.hpp"
#include "core/device/features/system_feature.hpp"
#include "core/device/health_manager.hpp"
#include "core/device/kadrel_orvane_strings.hpp"
#include "core/device/manifest_data_accessor.hpp"
#include "core/device/manifest_manager.hpp"
#include "core/device/manifest_text.hpp"
#include "core/device/streaming/stream_restorer.hpp"
#include "core/device/streaming/stream_subscription_feature_base.hpp"
#include "core/device/websocket_client.hpp"
#include "core/device/websocket_command_executor.hpp"
#include "core/device/websocket_handler.hpp"
#include "core/utils/json_limits.hpp"
#include "core/utils/logger.hpp"

namespace wek::device::stubs {

namespace fs = std::filesystem;
namespace logger = wek::utils::logger;
using kadrel::internal::KadrelOrvaneStrings;
using kadrel::internal::ManifestDataAccessor;
using kadrel::internal::managers::ConnectionManager;
using kadrel::internal::managers::HealthManager;
using kadrel::internal::managers::ManifestManager;
using kadrel::internal::transport::WebSocketCommandExecutor;
using kadrel::internal::transport::WebSocketHandler;

namespace {

constexpr const char* kDeviceType = "kadrel-orvane";

// Stands in for manifest fields that are present in the struct but empty.
std::string orDefault(const std::string& value, const char* fallback) { return value.empty() ? fallback : value; }

// Manifest metadata holds compact JSON text; a JSON string is wanted without its quotes.
std::string metadataText(const std::string& stored) {
    // The text "\"2.1\"" becomes 2.1, while a number, an object or text that does not parse is
    // returned just as it was stored.
    try {
        const nlohmann::json v = wek::utils::parseJsonLimited(stored);
        if (v.is_string()) return v.get<std::string>();
    } catch (const std::exception&) {
    }
    return stored;
}

// The error_code overload makes a failing look-up, such as a directory without access, count as
// absent instead of throwing.
bool fileExists(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::exists(path, ec);
}

}  // namespace

// Swaps the port of the headset URL for 4444 and keeps scheme, host and path: authority host:9000
// with path /ws becomes host:4444 with /ws. Returns an empty string when there is no numeric port
// to replace, and the constructor then leaves the firmware feature out.
std::string KadrelOrvaneStub::deriveRootTerminalUrl(const std::string& url) {
    const auto scheme = url.find("://");
    // Skips the scheme's own slashes, so that the next slash found is the start of the path.
    const std::size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
    const auto slash = url.find('/', hostStart);
    const std::string authority = slash == std::string::npos ? url : url.substr(0, slash);
    const std::string path = slash == std::string::npos ? std::string() : url.substr(slash);
    const auto colon = authority.rfind(':');
    if (colon == std::string::npos) return {};
    const std::string port = authority.substr(colon + 1);
    if (port.empty()) return {};
    // The digit check also catches a URL with a scheme but no port. There the last colon is the
    // scheme's, the supposed port is "//host", and the first slash rejects it.
    for (char c : port) {
        if (c < '0' || c > '9') return {};
    }
    return authority.substr(0, colon + 1) + "4444" + path;
}

// Builds the parts in order of dependence: client, manifest and device info, features, command
// transport, then the handler and managers that use them. The parts hold raw pointers and
// references to one another, so a new part must come after whatever it takes and be released
// before it in the destructor. No connection is opened in this body; connect() asks the connection
// manager for that.
KadrelOrvaneStub::KadrelOrvaneStub(std::string websocketUrl, std::string deviceId, const DeviceManifest* manifest)
    : deviceId_(std::move(deviceId)), websocketUrl_(std::move(websocketUrl)) {
    deviceClient_ = std::make_unique<WebSocketClient>(websocketUrl_);
    startTime_ = std::chrono::steady_clock::now();

    manifestManager_ = std::make_unique<ManifestManager>(kDeviceType, deviceId_);
    const DeviceManifest loaded = manifestManager_->loadManifest(manifest);

    // Filled before the system feature is made, because that feature keeps a reference to
    // deviceInfo_ and takes the bridge version at construction.
    deviceInfo_.deviceId = deviceId_;
    deviceInfo_.deviceType = orDefault(loaded.deviceType, kDeviceType);
    deviceInfo_.manufacturer = orDefault(loaded.manufacturer, "Kadrel");
    deviceInfo_.model = orDefault(loaded.model, "Orvane");
    deviceInfo_.firmwareVersion = orDefault(loaded.firmwareVersion, "1.0.0");
    for (const auto& [key, value] : loaded.metadata) deviceInfo_.metadata[key] = value;

    manifestManager_->setManifest(std::make_unique<DeviceManifest>(loaded));
    // The words are loaded from the copy the manager now holds. Until a load has happened
    // somewhere in the process, KadrelOrvaneStrings::snapshot() throws, so this precedes the
    // making of the features and the transport.
    if (const DeviceManifest* held = manifestManager_->getManifest()) {
        const ManifestDataAccessor accessor(*held);
        KadrelOrvaneStrings::loadFromManifest(accessor);
        logger::debug("KadrelOrvaneStrings loaded from manifest: deviceId={}", deviceId_);
    }
    if (const auto it = deviceInfo_.metadata.find("bridgeVersion"); it != deviceInfo_.metadata.end()) {
        bridgeVersion_ = metadataText(it->second);
    }

    systemFeature_ = std::make_unique<kadrel::features::SystemFeature>(deviceClient_.get(), stateManager_, deviceInfo_,
                                                                       bridgeVersion_, startTime_);
    registersFeature_ = std::make_unique<kadrel::features::RegistersFeature>(deviceClient_.get());
    features_.attach("system", systemFeature_.get());
    motorFeature_ = std::make_unique<kadrel::features::MotorFeature>(deviceClient_.get());
    features_.attach("registers", registersFeature_.get());
    features_.attach("motors", motorFeature_.get());
    signIn_ = std::make_unique<kadrel::features::AuthFeature>();
    signIn_->setConfig(kadrel::features::AuthSettings::load());
    features_.attach("auth", signIn_.get());
    eegFeature_ = std::make_unique<kadrel::features::EEGFeature>(deviceClient_.get(), &streamManager_, "eeg");
    impedanceFeature_ =
        std::make_unique<kadrel::features::ImpedanceFeature>(deviceClient_.get(), &streamManager_, "impedance");
    features_.attach("eeg", eegFeature_.get());
    features_.attach("impedance", impedanceFeature_.get());

    // A non-empty environment value replaces the derived URL and is used as it stands, without the
    // port check; a variable set to nothing counts as not set.
    const char* rootOverride = std::getenv("WEK_ROOT_TERMINAL_URL");
    rootTerminalUrl_ = (rootOverride && *rootOverride) ? std::string(rootOverride) : deriveRootTerminalUrl(websocketUrl_);
    // Without a URL both rootTerminalClient_ and firmwareFeature_ stay null and "firmware" is not
    // attached, which is why later code tests the client before using it.
    if (!rootTerminalUrl_.empty()) {
        rootTerminalClient_ = std::make_unique<WebSocketClient>(rootTerminalUrl_);
        firmwareFeature_ = std::make_unique<kadrel::features::FirmwareFeature>(deviceClient_.get(),
                                                                               rootTerminalClient_.get());
        features_.attach("firmware", firmwareFeature_.get());
        logger::debug("KadrelOrvaneStub - OTA Root Terminal endpoint: {}", rootTerminalUrl_);
    } else {
        logger::warn("KadrelOrvaneStub - Could not derive Root Terminal URL from {}; OTA disabled", websocketUrl_);
    }

    commandTransport_ = std::make_unique<WebSocketCommandExecutor>(deviceClient_.get(), deviceId_);
    // The lambda looks up commandTransport_ at each call and does not copy the pointer. It must
    // therefore not run once the destructor has reset the transport, and the features given it are
    // handled with that in mind: both stream features go first.
    const kadrel::CommandExecutor executor = [this](const kadrel::DeviceCommandRequest& request) {
        return commandTransport_->executeCommand(request);
    };
    registersFeature_->setCommandExecutor(executor);
    // The starter hands the completion callback on to the transport, whereas the executor above
    // returns the result to its caller.
    registersFeature_->setCommandStarter([this](const kadrel::DeviceCommandRequest& request, kadrel::CommandDone done) {
        commandTransport_->startCommand(request, std::move(done));
    });
    eegFeature_->setCommandExecutor(executor);
    impedanceFeature_->setCommandExecutor(executor);
    motorFeature_->setRegistersFeature(registersFeature_.get());
    // Lets the system feature reach the other features through the stub's own dispatcher. These
    // calls carry no client id, so they are not tied to the client that asked.
    systemFeature_->setOperationExecutor([this](const std::string& feature, const std::string& operation,
                                                const StringMap& parameters, const std::string& transactionId) {
        return executeOperation(feature, operation, parameters, transactionId, "");
    });
    systemFeature_->setManifestCapabilitiesGetter([this] { return manifestCapabilities(); });
    // Comes after both hooks are set, since the snapshot refresh it triggers belongs to the
    // feature that uses them.
    lifecycleChanged();

    // The handler keeps a reference to the transport and a pointer to the system feature; the
    // destructor therefore resets it before either.
    handler_ = std::make_unique<WebSocketHandler>(*commandTransport_, systemFeature_.get(), deviceId_,
                                                  [this](DeviceState s, const std::string& m) { updateState(s, m); });
    installClientCallbacks();

    // Restores EEG first and impedance second, in one job. Both get the same cancelled check, so
    // one cancel reaches whichever of them is running.
    streamRestorer_ = std::make_unique<kadrel::features::StreamRestorer>(
        [this](const std::function<bool()>& cancelled) {
            eegFeature_->restoreAfterReconnection(cancelled);
            impedanceFeature_->restoreAfterReconnection(cancelled);
        });
    // The state callback records the new state before the streams are told, so whatever the
    // streams trigger already finds the current state in the state manager.
    connectionManager_ = std::make_unique<ConnectionManager>(
        deviceClient_.get(), streamManager_, [this] { lifecycleChanged(); }, deviceId_, websocketUrl_,
        [this](DeviceState s, const std::string& m) {
            updateState(s, m);
            streamsSeeConnection(s);
        });
    healthManager_ = std::make_unique<HealthManager>(deviceClient_.get(), &stateManager_, deviceId_,
                                                     deviceInfo_.deviceType, deviceInfo_.firmwareVersion);
}

// Takes the stub apart in stages: background work is stopped, the connection is closed, the
// client's callbacks are removed, and only then are the objects released. Members are reset by
// hand because the order matters more than their order of declaration.
KadrelOrvaneStub::~KadrelOrvaneStub() {
    logger::debug("Destroying device stub: deviceId={}", deviceId_);
    // Stopped, not destroyed: the connection's listener may still ask it to schedule until the
    // connection manager goes.
    streamRestorer_->stop();
    // Ends the refresh loop while the client and the state manager it reads still exist. The
    // object itself stays until later, as the handler and the lifecycle callback still point to
    // it.
    if (systemFeature_) systemFeature_->stop();
    // Its worker uses both connections.
    firmwareFeature_.reset();
    if (connectionManager_) connectionManager_->disconnect();
    if (deviceClient_) {
        // The callbacks hold a raw pointer to the handler, so they have to be gone before handler_
        // is reset below.
        deviceClient_->setMessageCallback(nullptr);
        deviceClient_->setErrorCallback(nullptr);
    }
    // Their receivers end before the connections and the transport they use.
    eegFeature_.reset();
    impedanceFeature_.reset();
    handler_.reset();
    healthManager_.reset();
    commandTransport_.reset();
    connectionManager_.reset();
    // The motor feature was given a pointer to the registers feature and so goes before it.
    motorFeature_.reset();
    registersFeature_.reset();
    systemFeature_.reset();
    // Released after the stream features, whose CA look-up captured a raw pointer to it in
    // connect().
    signIn_.reset();
    logger::debug("Device stub destroyed: deviceId={}", deviceId_);
}

// The single way by which changes of connection or state reach the system feature. Calling it
// twice for one change is harmless, since onLifecycleChange publishes only when state or message
// differ.
void KadrelOrvaneStub::lifecycleChanged() {
    if (systemFeature_) systemFeature_->onLifecycleChange();
}

// Stores first and notifies second: the snapshot is built from the state manager and would
// otherwise show the previous state.
void KadrelOrvaneStub::updateState(DeviceState state, const std::string& message) {
    stateManager_.updateState("", state, message, {});
    lifecycleChanged();
}

// Can be called repeatedly, each call replacing the callbacks with equal ones; connect() relies on
// this. The lambdas capture the handler itself rather than the stub, so their lifetime limit is
// that of handler_.
void KadrelOrvaneStub::installClientCallbacks() {
    if (!deviceClient_ || !handler_) return;
    WebSocketHandler* handler = handler_.get();
    deviceClient_->setMessageCallback([handler](const std::string& text) { handler->handleMessage(text); });
    deviceClient_->setErrorCallback([handler](const std::string& error) { handler->handleError(error); });
}

DeviceInfo KadrelOrvaneStub::getDeviceInfo() const { return deviceInfo_; }

nlohmann::json KadrelOrvaneStub::getCapabilities() const {
    if (!systemFeature_) throw std::runtime_error("System feature not initialized");
    return systemFeature_->getCapabilities();
}

void KadrelOrvaneStub::initialize() {
    if (connectionManager_) connectionManager_->initialize();
}

// Sets certificate, key and CA by file path. Empty certificate and key paths mean that only the
// server is authenticated.
void KadrelOrvaneStub::applyTls(const std::string& cert, const std::string& key, const std::string& ca) {
    deviceClient_->setTlsOptions(cert, key, ca);
    // The root terminal is the same headset: without these it would trust the default store instead.
    if (rootTerminalClient_) rootTerminalClient_->setTlsOptions(cert, key, ca);
}

// Same as applyTls, but with certificate and key as PEM text already in memory; the CA is still a
// path.
void KadrelOrvaneStub::applyTlsCredentials(const std::string& certPem, const std::string& keyPem,
                                           const std::string& ca) {
    deviceClient_->setTlsCredentials(certPem, keyPem, ca);
    if (rootTerminalClient_) rootTerminalClient_->setTlsCredentials(certPem, keyPem, ca);
}

// Chooses the TLS material for the coming connection and applies it to both clients. Returns an
// empty string when a client certificate was chosen or development mode handled the case;
// otherwise returns a hint that connect() adds to its error, should the connection fail. A missing
// certificate is thus no error here, and the attempt goes ahead with server authentication only.
std::string KadrelOrvaneStub::configureTls() {
    const std::string ca = signIn_->getCaCertificatePath();
    // Development mode takes the client pair from the directory of the CA file, so without a CA
    // path there is nowhere to look and the stored sign-in certificate is tried instead.
    if (wek::auth::developmentMode() && !ca.empty()) {
        const fs::path dir = fs::path(ca).parent_path();
        const std::string cert = (dir / "dev-client.crt").string();
        const std::string key = (dir / "dev-client-key.pem").string();
        // Both files are needed; one alone is treated like none.
        if (fileExists(cert) && fileExists(key)) {
            applyTls(cert, key, ca);
            // A file that is no good file fails the connect with the reason (the client read it).
            if (deviceClient_->tlsProblem().empty())
                logger::info("KadrelOrvaneStub::connect - Dev mTLS configured: cert={}, ca={}", cert, ca);
        } else {
            applyTls("", "", ca);
            logger::warn("KadrelOrvaneStub::connect - Dev certs not found, using server-only TLS. Expected: {}, {}",
                         cert, key);
        }
        return {};
    }

    // The certificate and key go to TLS as the bytes the status check judged, read the way every
    // file of the store is read: a FIFO or a link in place of the certificate cannot hold the
    // connect, and a certificate that is expired or for another key is not offered.
    using Status = kadrel::features::AuthFeature::AuthStatus;
    // Filled in by tlsCredentials. When no credentials come back, it tells a device that was never
    // signed in from one whose stored certificate cannot be used, and the two get different hints.
    Status status = Status::Unauthenticated;
    if (const auto tls = signIn_->tlsCredentials(status)) {
        applyTlsCredentials(tls->certificatePem, tls->keyPem, ca);
        logger::info("KadrelOrvaneStub::connect - mTLS configured: cert={}, ca={}", signIn_->getCertificatePath(), ca);
        return {};
    }
    applyTls("", "", ca);
    logger::info("KadrelOrvaneStub::connect - TLS configured (server auth only): ca={}", ca);
    if (status == Status::Unauthenticated) return "the headset needs a signed-in device certificate: sign in first";
    logger::warn("KadrelOrvaneStub::connect - The device certificate is {}; sign in again",
                 kadrel::features::AuthFeature::statusText(status));
    return std::string("the headset needs a signed-in device certificate, and the stored one is ") +
           kadrel::features::AuthFeature::statusText(status) + ": sign in again";
}

// Opens the connection and returns normally only if the client is connected afterwards; otherwise
// it throws with the address and the reason. Without a connection manager it does nothing. Calling
// it while connected keeps the streams and just renews settings and callbacks.
void KadrelOrvaneStub::connect() {
    if (!connectionManager_) return;
    // Read before anything else, because connect() below changes the answer and the later steps
    // need to know how things stood at entry.
    const bool wasConnected = deviceClient_ && deviceClient_->isConnected();
    // Stream ids and references do not survive a reconnection. Cleared here, since the
    // connection manager's disconnect does nothing when the connection is already gone; the
    // receivers and subscriptions go with them, and the subscribers hear it.
    if (!wasConnected) {
        // A connection this call opens is no headset coming back by itself: nothing is put back
        // on it, and a stream a client adds meanwhile is that client's own add.
        headsetLost_ = false;
        // Cancelled before the streams are cleared, so that a restore still under way is told to
        // give up and does not work against the clearing.
        streamRestorer_->cancel();
        const std::string reason = "the headset connection was opened anew";
        eegFeature_->clearAllStreamClientsAndSubscriptions(reason);
        impedanceFeature_->clearAllStreamClientsAndSubscriptions(reason);
    }
    // Secure stream receivers trust what the device connection trusts; the CA is looked for
    // only when such a receiver is made. The sign-in feature outlives both stream features.
    kadrel::features::ReceiverTls streamTls;
    // Passes a function instead of a path, so a CA that appears later is found without another
    // connect(). The pointer is captured by value and does not keep the feature alive.
    if (signIn_) streamTls.findCaFile = [signIn = signIn_.get()] { return signIn->getCaCertificatePath(); };
    eegFeature_->setReceiverTls(streamTls);
    impedanceFeature_->setReceiverTls(streamTls);
    std::string tlsNote;
    // TLS has to be settled before the connection manager connects. A URL without the wss scheme
    // skips this, leaving the note empty.
    if (websocketUrl_.compare(0, 6, "wss://") == 0 && signIn_ && deviceClient_) tlsNote = configureTls();

    connectionManager_->connect();

    if (!deviceClient_ || !handler_) return;
    if (deviceClient_->isConnected()) {
        if (!wasConnected) logger::debug("KadrelOrvaneStub::connect - Restoring WebSocket callbacks: deviceId={}", deviceId_);
        // Installed again even when the connection was already up, so the callbacks are in place
        // whatever the connection manager did with them.
        installClientCallbacks();
        if (!wasConnected) logger::debug("KadrelOrvaneStub::connect - WebSocket callbacks restored: deviceId={}", deviceId_);
    } else {
        logger::debug("KadrelOrvaneStub::connect - Setting up WebSocket callbacks (connection pending): deviceId={}",
                      deviceId_);
        // Done before the throw: if a background retry succeeds later, its messages must find the
        // handler although this call has failed.
        installClientCallbacks();
        // The client keeps trying in the background; the caller's reply says why this attempt failed.
        const std::string reason = deviceClient_->lastError();
        // Put together from up to three parts, for example "No connection to the headset at URL:
        // no answer within 10 s (the headset needs a signed-in device certificate: sign in
        // first)". The bracketed hint appears only when configureTls returned one.
        throw std::runtime_error("No connection to the headset at " + websocketUrl_ + ": " +
                                 (reason.empty() ? "no answer within 10 s" : reason) +
                                 (tlsNote.empty() ? "" : " (" + tlsNote + ")"));
    }
}

// Ends the streams and drops the pending command replies before the connection goes, so neither is
// left waiting on a closed connection.
void KadrelOrvaneStub::disconnect() {
    endStreams();
    if (commandTransport_) commandTransport_->clearPendingResponses();
    if (connectionManager_) connectionManager_->disconnect();
}

void KadrelOrvaneStub::reset() {
    if (connectionManager_) connectionManager_->reset();
}

// Reports false while there is no health manager, which covers the time before construction has
// finished.
bool KadrelOrvaneStub::isConnected() const { return healthManager_ && healthManager_->isConnected(); }

IDeviceStub::IAuth* KadrelOrvaneStub::auth() {
    if (!signIn_) throw std::runtime_error("Auth feature not initialized");
    return signIn_.get();
}

// Goes to the handler, not the client, whose error callback slot is taken by
// installClientCallbacks.
void KadrelOrvaneStub::setErrorCallback(StubErrorCallback callback) {
    if (handler_) handler_->setErrorCallback(std::move(callback));
}

// The fallback keeps the defaults of HealthStatus: not healthy, score 0.
HealthStatus KadrelOrvaneStub::getHealthStatus() const {
    if (healthManager_) return healthManager_->getHealthStatus();
    HealthStatus s;
    s.message = "Health manager not initialized";
    return s;
}

// In the fallback passed stays false by default, so a missing manager cannot look like a passed
// check.
DiagnosticReport KadrelOrvaneStub::runDiagnostics() {
    if (healthManager_) return healthManager_->runDiagnostics();
    DiagnosticReport r;
    r.timestamp = std::chrono::steady_clock::now();
    r.summary = "Health manager not initialized";
    return r;
}

// The creation details are logged here through the common logger, and only when a non-null device
// logger is given; a null one just clears the old.
void KadrelOrvaneStub::setLogger(std::shared_ptr<DeviceLogger> deviceLogger) {
    deviceLogger_ = std::move(deviceLogger);
    if (deviceLogger_) {
        logger::debug(
            "KadrelOrvaneStub created for device: deviceId={}, deviceType={}, manufacturer={}, model={}, "
            "firmwareVersion={}, websocketUrl={}",
            deviceId_, deviceInfo_.deviceType, deviceInfo_.manufacturer, deviceInfo_.model,
            deviceInfo_.firmwareVersion, websocketUrl_);
    }
}

// Builds the manifest part of the capabilities document. A manifest file on the search path is
// preferred, because it can hold limits and register maps that the loaded features do not list;
// otherwise the manifest in memory is converted. Without a loaded manifest the result is an empty
// object, and the files are not even looked for.
nlohmann::json KadrelOrvaneStub::manifestCapabilities() const {
    const DeviceManifest* manifest = manifestManager_ ? manifestManager_->getManifest() : nullptr;
    if (!manifest) return nlohmann::json::object();

    std::string found;
    // The first directory that has the file wins, so the order of the search paths decides between
    // several copies.
    for (const std::string& dir : manifestManager_->getManifestSearchPaths()) {
        const std::string candidate = dir + "/kadrel-orvane/device-manifest.json";
        if (fileExists(candidate)) {
            found = candidate;
            break;
        }
    }

    nlohmann::json out = nlohmann::json::object();
    if (found.empty()) {
        // Each feature becomes an object with its operations, limits and metadata. The top-level
        // limits are left empty here, and there is no "register_counts".
        nlohmann::json features = nlohmann::json::object();
        for (const auto& [name, capability] : manifest->capabilities.features) {
            nlohmann::json limits = nlohmann::json::object();
            for (const auto& [k, v] : capability.limits) limits[k] = v;
            nlohmann::json metadata = nlohmann::json::object();
            for (const auto& [k, v] : capability.metadata) metadata[k] = v;
            features[name] = {{"operations", capability.operations}, {"limits", limits}, {"metadata", metadata}};
        }
        out["features"] = features;
        out["limits"] = nlohmann::json::object();
        return out;
    }

    nlohmann::json doc;
    // A file that was found but cannot be read or parsed gives an empty object, without falling
    // back to the manifest in memory. Callers can therefore not count on the "features" key.
    try {
        doc = wek::utils::parseJsonLimited(readManifestText(found));
    } catch (const std::exception&) {
        return nlohmann::json::object();
    }
    // Set before the document is examined, so both keys exist even if the file has no usable
    // "capabilities".
    out["features"] = nlohmann::json::object();
    out["limits"] = nlohmann::json::object();
    if (doc.is_object() && doc.contains("capabilities") && doc["capabilities"].is_object()) {
        const auto& caps = doc["capabilities"];
        if (caps.contains("features")) out["features"] = caps["features"];
        if (caps.contains("limits")) out["limits"] = caps["limits"];
    }
    // Every level is checked for its type before it is indexed, since the file may hold any JSON.
    if (doc.is_object() && doc.contains("metadata") && doc["metadata"].is_object() &&
        doc["metadata"].contains("register_maps") && doc["metadata"]["register_maps"].is_object()) {
        nlohmann::json counts = nlohmann::json::object();
        for (const auto& [name, map] : doc["metadata"]["register_maps"].items()) {
            if (!map.is_object()) continue;
            const auto count = map.find("count");
            if (count == map.end()) continue;
            // Accepts whole numbers from zero up: 64 is kept, while -1, 2.5 and the text "64" are
            // skipped. The sign check matters because a negative value read as unsigned would turn
            // into a huge count.
            if (count->is_number_unsigned() || (count->is_number_integer() && count->get<std::int64_t>() >= 0)) {
                counts[name] = count->get<std::uint64_t>();
            }
        }
        // Written whenever the register maps are an object, even if no map had a usable count; the
        // value is then an empty object.
        out["register_counts"] = counts;
    }
    return out;
}

}  // namespace wek::device::stubs
