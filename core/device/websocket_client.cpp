// WebSocketClient and its Boost.Beast connection engine. Every Beast/Asio include of the
// project's WebSocket code stays in this one translation unit (it is slow to compile).
#include "core/device/websocket_client.hpp"

#include "core/auth/owner_only_files.hpp"
#include "core/utils/logger.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <deque>
#include <future>
#include <optional>
#include <type_traits>

namespace wek {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace wlog = utils::logger;

// Ready states as numbers: 0 connecting, 1 open, 2 closing, 3 closed.
constexpr int kConnecting = 0;
constexpr int kOpen = 1;
constexpr int kClosing = 2;
constexpr int kClosed = 3;

// Applied afresh to each stage, the TCP connect, the TLS handshake and the WebSocket handshake, so
// one attempt can take a multiple of this before it fails.
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr auto kCloseTimeout = std::chrono::seconds(1);
// Counted from the moment a frame is queued, not from when its write begins, so time spent behind
// other frames uses up the same allowance.
constexpr auto kSendWait = std::chrono::seconds(10);
constexpr int kMinRetryWaitMs = 100;
constexpr int kMaxRetryWaitMs = 10000;
constexpr int kAfterCloseWaitMs = 1000;

enum class LibEvent { Message, Open, Close, Error };

struct ParsedUrl {
    bool secure = false;
    std::string host;    // without IPv6 brackets
    std::string port;
    std::string target;  // path and query, at least "/"
};

std::optional<ParsedUrl> parseUrl(const std::string& url) {
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos) return std::nullopt;
    std::string scheme = url.substr(0, schemeEnd);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    ParsedUrl out;
    if (scheme == "wss") {
        out.secure = true;
    } else if (scheme != "ws") {
        return std::nullopt;
    }
    const std::string rest = url.substr(schemeEnd + 3);
    const auto authorityEnd = rest.find_first_of("/?#");
    const std::string authority = rest.substr(0, authorityEnd);
    if (authorityEnd == std::string::npos) {
        out.target = "/";
    } else {
        out.target = rest.substr(authorityEnd);
        if (const auto hash = out.target.find('#'); hash != std::string::npos) out.target.erase(hash);
        if (out.target.empty() || out.target.front() != '/') out.target.insert(0, "/");
    }
    std::string portText;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        out.host = authority.substr(1, close - 1);
        const std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            portText = after.substr(1);
            if (portText.empty()) return std::nullopt;
        }
    } else {
        const auto colon = authority.find(':');
        if (colon != std::string::npos) {
            // A second colon means an IPv6 address without brackets, where the port cannot be told
            // from the last group of the address, so it is refused.
            if (authority.find(':', colon + 1) != std::string::npos) return std::nullopt;
            out.host = authority.substr(0, colon);
            portText = authority.substr(colon + 1);
            if (portText.empty()) return std::nullopt;
        } else {
            out.host = authority;
        }
    }
    if (out.host.empty()) return std::nullopt;
    if (portText.empty()) {
        out.port = out.secure ? "443" : "80";
    } else {
        // The length is checked before std::stoi, so at most 99999 is converted and it cannot
        // overflow. A lone colon with no digits was refused further up.
        if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(),
                                                [](unsigned char c) { return std::isdigit(c) != 0; }))
            return std::nullopt;
        const int port = std::stoi(portText);
        if (port < 1 || port > 65535) return std::nullopt;
        // Written back from the number so that leading zeros vanish: "0443" becomes "443", which
        // wsHandshake can then recognise as the default port by comparing text.
        out.port = std::to_string(port);
    }
    return out;
}

// Tells literal addresses from names, since the TLS server name extension carries host names only.
bool isIpAddress(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// What a secure connection presents and trusts, as PEM text read when it was set: no file is
// opened when a connection is made, so none can hold the connection's thread.
struct TlsSettings {
    std::string certPem;  // client certificate chain and key; both empty: none
    std::string keyPem;
    std::string caPem;
    std::string caFile;  // where caPem came from; empty: the system trust store
    std::string certFile;  // where the certificate and key came from ("" when given as text)
    std::string keyFile;
    std::string problem;  // why these cannot be used: every secure attempt fails with it
};

// The bound of each TLS file: a CA bundle of a few thousand certificates.
constexpr std::size_t kMaxTlsFileBytes = 4 * 1024 * 1024;

// Reads a TLS file the way user files are read (never blocking, a regular file only, bounded);
// false, with the refusal in words naming the file, when it cannot be used.
bool readTlsFile(const char* what, const std::string& path, std::string& text, std::string& problem) {
    auth::StoreFile file = auth::readUserFile(path, kMaxTlsFileBytes);
    if (file.status == auth::StoreFile::Status::Read) {
        text = std::move(file.text);
        return true;
    }
    problem = std::string("the ") + what + " " + path + " " + file.reason;
    return false;
}

// Builds the refusal text. The path is left out when the PEM came as text, and a fixed phrase
// stands in when the error code has no message of its own.
std::string unusable(const char* what, const std::string& path, const boost::system::error_code& ec) {
    std::string words = std::string("the ") + what;
    if (!path.empty()) words += " " + path;
    const std::string reason = ec.message();
    return words + " cannot be used: " + (reason.empty() ? "no PEM text TLS accepts" : reason);
}

// Builds a fresh client context from the PEM texts. Throws when the settings carry a problem or
// OpenSSL refuses a part; both callers, finishTlsSettings and attempt, catch std::exception and
// keep or report the text.
std::shared_ptr<ssl::context> makeTlsContext(const TlsSettings& tls) {
    if (!tls.problem.empty()) throw std::runtime_error(tls.problem);
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    if (tls.caFile.empty()) {
        // This overload throws instead of filling ec; its exception also derives from
        // std::exception, so the callers handle it like the others.
        ctx->set_default_verify_paths();
    } else {
        // Every certificate of the file is trusted, as a bundle read by path would be.
        ctx->add_certificate_authority(asio::buffer(tls.caPem), ec);
        if (ec) throw std::runtime_error(unusable("CA file", tls.caFile, ec));
    }
    // True when exactly one of the two is present. With both empty the connection simply presents
    // no client certificate.
    if (tls.certPem.empty() != tls.keyPem.empty())
        throw std::runtime_error("a client certificate needs both a certificate and a key");
    if (!tls.certPem.empty()) {
        ctx->use_certificate_chain(asio::buffer(tls.certPem), ec);
        if (ec) throw std::runtime_error(unusable("client certificate", tls.certFile, ec));
        // Loaded after the certificate, because OpenSSL then compares the two and reports a key
        // that does not belong to it as an error here.
        ctx->use_private_key(asio::buffer(tls.keyPem), ssl::context::pem, ec);
        if (ec) throw std::runtime_error(unusable("client key", tls.keyFile, ec));
    }
    // Affects TLS 1.2 and older only; the suites of TLS 1.3 are configured through a separate
    // OpenSSL call.
    SSL_CTX_set_cipher_list(ctx->native_handle(), "DEFAULT");
    ctx->set_verify_mode(ssl::verify_peer);
    return ctx;
}

// Reads the CA file (when one is named) and tries the whole set once, so that a file TLS
// cannot take is told by the connect, not by every attempt after it.
void finishTlsSettings(TlsSettings& tls, const std::string& caFile) {
    if (!caFile.empty() && tls.problem.empty() && readTlsFile("CA file", caFile, tls.caPem, tls.problem)) {
        tls.caFile = caFile;
    }
    if (!tls.problem.empty()) return;
    try {
        makeTlsContext(tls);
    } catch (const std::exception& e) {
        tls.problem = e.what();
    }
}

class Engine;

// One connection attempt and, once open, the connection itself. Runs on the engine's
// thread only; reports to the engine, which ignores reports of sessions it has dropped.
class SessionBase {
public:
    virtual ~SessionBase() = default;
    virtual void start() = 0;
    // At most one write may be outstanding: the next call has to wait for sessionWriteDone. The
    // engine's writing_ flag keeps this rule.
    virtual void write(const std::string& data, bool binary) = 0;
    virtual void close(uint16_t code, const std::string& reason) = 0;
    // Drops the connection without a close handshake. It reports nothing itself; the outstanding
    // operations end with an error, and their handlers tell the engine.
    virtual void abort() = 0;
};

}  // namespace

// A frame handed to the engine, and how its sender learns the outcome.
struct QueuedFrame {
    std::shared_ptr<void> item;  // the engine's record of the write
    std::future<bool> result;
    std::chrono::steady_clock::time_point giveUpAt;
    bool fromEngine = false;  // queued by a callback of the engine: counted as sent at once
    // Used for the log line after a successful send; filled in by queueSend once the frame has
    // been accepted.
    std::size_t size = 0;
};

// The connection engine: a thread running an io_context, automatic reconnection with a
// capped back-off, a serialised write queue and the ready state.
class WebSocketClientImpl {
public:
    using EventHandler = std::function<void(LibEvent, const std::string&)>;

    explicit WebSocketClientImpl(std::string url) : url_(std::move(url)), retryTimer_(ioc_) { ++initCount_; }
    // Stops first, then settles the thread, which a stop made from one of the engine's own
    // callbacks leaves unjoined. A joinable std::thread that is destroyed would end the process.
    ~WebSocketClientImpl() {
        stop(1000, "Normal closure");
        std::lock_guard lifecycle(lifecycleMutex_);
        if (thread_.joinable()) {
            if (onEngineThread()) {
                thread_.detach();  // destroyed from its own callback; nothing may follow
            } else {
                thread_.join();
            }
        }
        --initCount_;
    }

    // The number of engines alive now: the constructor adds one and the destructor takes it away.
    static int getInitCount() { return initCount_.load(); }

    // Read again at the start of each attempt, so a new URL reaches the next attempt and leaves a
    // connection that is open or being made as it is.
    void setUrl(const std::string& url) {
        std::lock_guard lock(mutex_);
        url_ = url;
    }
    void setTls(TlsSettings tls) {
        std::lock_guard lock(mutex_);
        tls_ = std::move(tls);
    }
    std::string tlsProblem() const {
        std::lock_guard lock(mutex_);
        return tls_.problem;
    }
    void setEventHandler(EventHandler handler) {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }
    // Told after the ready state has left "open" and the event for it (if any) went out; set
    // once, before the first start.
    void setLeftOpenListener(std::function<void()> listener) { leftOpen_ = std::move(listener); }
    int readyState() const { return readyState_.load(); }

    void start();
    void stop(uint16_t code, const std::string& reason);
    bool sendFrame(const std::string& data, bool binary);
    // The two halves of sendFrame; queueFrame gives null when the frame is refused.
    std::shared_ptr<QueuedFrame> queueFrame(const std::string& data, bool binary, std::function<void(bool)> onDone,
                                            bool awaitedElsewhere = false);
    // Call it at most once for a frame, as it takes the value out of the future. May block until
    // giveUpAt.
    bool awaitFrame(QueuedFrame& frame);

    // Reports from sessions (engine thread).
    void sessionOpened(SessionBase* s);
    void sessionMessage(SessionBase* s, std::string payload);
    void sessionClosed(SessionBase* s, const std::string& reason);
    void sessionFailed(SessionBase* s, const std::string& reason);
    void sessionWriteDone(SessionBase* s, bool ok);

private:
    // A frame is taken for writing or given up, never both: a sender that timed out
    // cancels it while queued, and one already on the wire closes the connection.
    enum WriteState : int { kQueued, kWriting, kCancelled };
    // Shared between the sender's thread and the engine's. Only state is contended, hence atomic;
    // finish, done and onDone belong to the engine thread, and the sender otherwise just waits on
    // the future.
    struct PendingWrite {
        std::string data;
        bool binary = false;
        std::promise<bool> result;
        std::atomic<int> state{kQueued};
        bool done = false;
        std::function<void(bool)> onDone;  // told after the result is set
        void finish(bool ok) {
            // A promise may be set once only and throws the second time, so later outcomes for the
            // same frame are dropped.
            if (done) return;
            done = true;
            result.set_value(ok);
            // Runs on the engine thread, after any thread waiting on the future has been released.
            // Blocking here would hold up reads, writes and retries.
            if (onDone) onDone(ok);
        }
    };

    // Distinguishes a callback from an outside caller. The thread stores its own id before running
    // handlers and resets it afterwards, so a finished thread matches nobody.
    bool onEngineThread() const { return std::this_thread::get_id() == threadId_.load(); }
    void emit(LibEvent kind, const std::string& payload);
    void tellLeftOpen() const {
        if (leftOpen_) leftOpen_();
    }
    void attempt();
    // The next attempt after the back-off, and not before atLeastMs.
    void scheduleRetry(int atLeastMs = 0);
    void pumpWrites();
    void failPendingWrites();

    static inline std::atomic<int> initCount_{0};

    mutable std::mutex mutex_;  // url_, tls_, handler_, accepting_
    std::string url_;
    TlsSettings tls_;
    EventHandler handler_;
    bool accepting_ = false;
    std::function<void()> leftOpen_;

    std::mutex lifecycleMutex_;  // start and stop
    // Declared before work_ and retryTimer_ because both are built on it: members are initialised
    // in this order and destroyed in reverse.
    asio::io_context ioc_;
    // Keeps ioc_.run() from returning while nothing is pending, so the thread's life does not
    // depend on there being work. stop resets it to let the thread end.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    asio::steady_timer retryTimer_;
    std::thread thread_;
    std::atomic<std::thread::id> threadId_{};
    // False once run() has returned, although thread_ is still joinable then. start and stop use
    // the difference to tell a running thread from one that merely awaits its join.
    std::atomic<bool> threadActive_{false};
    std::atomic<int> readyState_{kClosed};

    // Engine thread only.
    std::shared_ptr<SessionBase> session_;
    // While writing_ is true the front entry is the frame on the wire; it is removed only when its
    // write completes or the whole queue is failed.
    std::deque<std::shared_ptr<PendingWrite>> writes_;
    bool writing_ = false;
    bool stopping_ = false;
    // Attempts scheduled since the last successful open; sets the length of the back-off.
    int retries_ = 0;
};

namespace {

// The flag picks a plain TCP stream or TLS over TCP beneath the WebSocket. Each asynchronous
// handler holds a shared_ptr to the session, so it lives until its last handler has run, even
// after the engine has let go of it.
template <bool Tls>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Tls>> {
    using Next = std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

public:
    // The trailing arguments pass through ws_ to the stream below it: the io_context alone for
    // plain TCP, the io_context and the TLS context for a secure session.
    template <typename... NextArgs>
    Session(WebSocketClientImpl& engine, asio::io_context& ioc, ParsedUrl url,
            std::shared_ptr<ssl::context> tlsContext, NextArgs&&... nextArgs)
        : engine_(engine),
          resolver_(ioc),
          closeTimer_(ioc),
          url_(std::move(url)),
          tlsContext_(std::move(tlsContext)),
          ws_(std::forward<NextArgs>(nextArgs)...) {}

    void start() override {
        resolver_.async_resolve(url_.host, url_.port,
                                [self = this->shared_from_this()](beast::error_code ec, tcp::resolver::results_type r) {
                                    self->onResolve(ec, std::move(r));
                                });
    }

    void write(const std::string& data, bool binary) override {
        // Asio does not copy the buffer, and the engine may drop the queued frame while the write
        // is still in progress, so the bytes are kept in the session.
        outgoing_ = data;
        ws_.binary(binary);
        ws_.async_write(asio::buffer(outgoing_), [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
            self->engine_.sessionWriteDone(self.get(), !ec);
        });
    }

    // Tries a proper closing handshake when the connection is open; an attempt not yet open, or a
    // session already finished, has nothing to say goodbye to and is cut off.
    void close(uint16_t code, const std::string& reason) override {
        if (!open_ || finished_) {
            abort();
            return;
        }
        // Bounds the wait for a peer that does not answer. Whichever way it goes, the pending read
        // ends with an error and onRead reports the end; its call to abort also cancels this
        // timer, so the timer does not delay the engine's thread.
        closeTimer_.expires_after(kCloseTimeout);
        closeTimer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
            // No error means the time ran out; a cancelled timer arrives here with an error and
            // must do nothing.
            if (!ec) self->abort();
        });
        ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), [self = this->shared_from_this()](beast::error_code ec) {
            if (ec) self->abort();
        });
    }

    void abort() override {
        resolver_.cancel();
        closeTimer_.cancel();
        beast::error_code ignored;
        // Closing the socket makes pending connect, handshake, read and write operations complete
        // with an error, which is what lets their handlers run and release the session.
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

private:
    // The one exit for failures before the connection opens. finished_ is set ahead of abort and
    // the report, so the engine hears of a session's end once.
    void fail(const std::string& reason) {
        if (finished_) return;
        finished_ = true;
        abort();
        engine_.sessionFailed(this, reason);
    }

    void onResolve(beast::error_code ec, tcp::resolver::results_type results) {
        if (ec) return fail("Unable to resolve host " + url_.host + ": " + ec.message());
        // The stream's own timer: if it expires, the connect ends with a timeout error and takes
        // the failure path in onConnect.
        beast::get_lowest_layer(ws_).expires_after(kHandshakeTimeout);
        beast::get_lowest_layer(ws_).async_connect(
            results, [self = this->shared_from_this()](beast::error_code e, const tcp::endpoint&) { self->onConnect(e); });
    }

    void onConnect(beast::error_code ec) {
        if (ec) return fail("Unable to connect to " + url_.host + " on port " + url_.port + ": " + ec.message());
        if constexpr (Tls) {
            auto& tls = ws_.next_layer();
            // Lets a server with several host names choose its certificate. It must be set before
            // the handshake, because it travels in the first message.
            if (!isIpAddress(url_.host)) SSL_set_tlsext_host_name(tls.native_handle(), url_.host.c_str());
            tls.set_verify_mode(ssl::verify_peer);
            // Chain verification alone would accept a valid certificate issued for some other
            // host; this also matches the certificate against the host in the URL.
            tls.set_verify_callback(ssl::host_name_verification(url_.host));
            beast::get_lowest_layer(ws_).expires_after(kHandshakeTimeout);
            tls.async_handshake(ssl::stream_base::client,
                                [self = this->shared_from_this()](beast::error_code e) { self->onTlsHandshake(e); });
        } else {
            wsHandshake();
        }
    }

    void onTlsHandshake(beast::error_code ec) {
        if constexpr (Tls) {
            if (ec) {
                std::string why = "TLS handshake failed: " + ec.message();
                // The handshake error is often general, so the certificate verdict, such as an
                // expired certificate or unknown issuer, is added when verification is what
                // failed.
                const long verify = SSL_get_verify_result(ws_.next_layer().native_handle());
                if (verify != X509_V_OK) why += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
                return fail(why);
            }
        }
        wsHandshake();
    }

    void wsHandshake() {
        // The deadline set for connect or TLS would otherwise still be running and cut the open
        // connection. From here the WebSocket stream's own timeouts apply: one for the handshake,
        // none for a quiet connection.
        beast::get_lowest_layer(ws_).expires_never();
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = kHandshakeTimeout;
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws_.set_option(timeouts);
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& req) { req.set(beast::http::field::user_agent, "wek-websocket-client"); }));
        // Sends each message as a single frame, whatever its size.
        ws_.auto_fragment(false);
        const bool defaultPort = url_.port == (Tls ? "443" : "80");
        std::string host = url_.host.find(':') != std::string::npos ? "[" + url_.host + "]" : url_.host;
        if (!defaultPort) host += ":" + url_.port;
        ws_.async_handshake(host, url_.target,
                            [self = this->shared_from_this()](beast::error_code ec) { self->onHandshake(ec); });
    }

    void onHandshake(beast::error_code ec) {
        if (ec) return fail("WebSocket handshake failed: " + ec.message());
        // Set before the engine is told, so that a close requested from then on uses the closing
        // handshake. Reading starts after the report, so the Open event precedes the first
        // message.
        open_ = true;
        engine_.sessionOpened(this);
        read();
    }

    void read() {
        if (finished_) return;
        ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
    }

    // Handles a message or the end of the connection, then asks for the next one. Since the next
    // read starts after sessionMessage returns, messages are delivered one at a time and in order,
    // and a slow callback delays those behind it.
    void onRead(beast::error_code ec) {
        if (finished_) return;
        if (ec) {
            finished_ = true;
            std::string reason;
            // The peer completed a closing handshake: its reason is passed on, or a fixed text if
            // it gave none. Other errors mean that the connection broke or was aborted here.
            if (ec == websocket::error::closed) {
                const auto& why = ws_.reason().reason;
                reason = why.empty() ? std::string("Normal closure") : std::string(why.data(), why.size());
            } else {
                reason = "Abnormal closure: " + ec.message();
            }
            abort();
            engine_.sessionClosed(this, reason);
            return;
        }
        std::string payload = beast::buffers_to_string(buffer_.data());
        // The buffer accumulates across reads; without emptying it the next message would be
        // appended to this one.
        buffer_.consume(buffer_.size());
        engine_.sessionMessage(this, std::move(payload));
        read();
    }

    WebSocketClientImpl& engine_;
    tcp::resolver resolver_;
    asio::steady_timer closeTimer_;
    ParsedUrl url_;
    std::shared_ptr<ssl::context> tlsContext_;  // must outlive ws_
    websocket::stream<Next> ws_;
    // Holds the message being received; read fills it and onRead empties it.
    beast::flat_buffer buffer_;
    std::string outgoing_;
    bool open_ = false;
    bool finished_ = false;
};

}  // namespace

// Safe to repeat: with the thread running it does nothing, and an existing connection or back-off
// continues. A thread that has ended is joined first, since assigning over a joinable std::thread
// ends the process.
void WebSocketClientImpl::start() {
    std::lock_guard lifecycle(lifecycleMutex_);
    if (thread_.joinable()) {
        if (threadActive_.load() || onEngineThread()) return;  // already running
        thread_.join();
    }
    // An io_context whose run() has returned will not run again until it is restarted.
    ioc_.restart();
    work_.emplace(asio::make_work_guard(ioc_));
    stopping_ = false;
    retries_ = 0;
    {
        std::lock_guard lock(mutex_);
        accepting_ = true;
    }
    readyState_ = kConnecting;
    // Queued before the thread exists and run by it, which keeps session_, writes_ and the other
    // engine-only members on one thread.
    asio::post(ioc_, [this] { attempt(); });
    // Set before the thread is created: set afterwards, it could overwrite the false that a
    // quickly ending thread had already stored.
    threadActive_ = true;
    thread_ = std::thread([this] {
        threadId_ = std::this_thread::get_id();
        ioc_.run();
        threadId_ = std::thread::id{};
        threadActive_ = false;
    });
}

// Closes the connection and waits for the thread to end, except when called from that thread. The
// io_context keeps running until the session's last handlers are done, so the closing handshake
// can still take place.
void WebSocketClientImpl::stop(uint16_t code, const std::string& reason) {
    std::lock_guard lifecycle(lifecycleMutex_);
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        // An earlier stop came from a callback and could not join its own thread. The thread has
        // ended since, so only the join remains.
        if (!accepting_ && !threadActive_.load()) {
            thread_.join();
            return;
        }
        // Changed under the lock that queueFrame holds while posting, so every accepted frame is
        // queued ahead of the stop handler below and gets an answer; later ones are refused.
        accepting_ = false;
    }
    // Makes queueFrame and the handlers already posted turn frames down at once, before the engine
    // thread gets to the stop handler.
    if (readyState_.load() == kOpen) readyState_ = kClosing;
    asio::post(ioc_, [this, code, reason] {
        // Set first, because the steps after it can lead to callbacks and session reports, which
        // must neither schedule a retry nor emit events any more.
        stopping_ = true;
        retryTimer_.cancel();
        failPendingWrites();
        if (session_) session_->close(code, reason);
        work_.reset();  // the thread ends once the close has played out
    });
    tellLeftOpen();
    if (onEngineThread()) return;  // a callback stopping its own client: joined later
    thread_.join();
    readyState_ = kClosed;
}

bool WebSocketClientImpl::sendFrame(const std::string& data, bool binary) {
    auto frame = queueFrame(data, binary, {});
    return frame && awaitFrame(*frame);
}

// Hands the frame to the engine thread and returns without waiting. On a null result onDone is
// never called, as nothing was posted; otherwise it is told the outcome on the engine thread.
std::shared_ptr<QueuedFrame> WebSocketClientImpl::queueFrame(const std::string& data, bool binary,
                                                             std::function<void(bool)> onDone, bool awaitedElsewhere) {
    if (readyState_.load() != kOpen) return nullptr;
    auto item = std::make_shared<PendingWrite>();
    item->data = data;
    item->binary = binary;
    item->onDone = std::move(onDone);
    auto frame = std::make_shared<QueuedFrame>();
    frame->item = item;
    frame->result = item->result.get_future();
    frame->giveUpAt = std::chrono::steady_clock::now() + kSendWait;
    // On the engine thread (a callback that sends) waiting would deadlock: the frame is queued.
    frame->fromEngine = !awaitedElsewhere && onEngineThread();
    {
        std::lock_guard lock(mutex_);
        if (!accepting_) return nullptr;
        asio::post(ioc_, [this, item] {
            // The connection may have closed between the check at the top and this handler, so the
            // state is looked at again on the thread that owns the session.
            if (!session_ || readyState_.load() != kOpen) return item->finish(false);
            writes_.push_back(item);
            pumpWrites();
        });
    }
    return frame;
}

// Waits for the outcome until giveUpAt, then tries to take the frame back. A frame queued from a
// callback returns true at once, which says that it was queued and not that it was written.
bool WebSocketClientImpl::awaitFrame(QueuedFrame& frame) {
    if (frame.fromEngine) return true;
    auto item = std::static_pointer_cast<PendingWrite>(frame.item);
    auto& result = frame.result;
    if (result.wait_until(frame.giveUpAt) == std::future_status::ready) return result.get();
    int expected = kQueued;
    // Races with pumpWrites, which moves the same state from queued to writing. Just one of the
    // two exchanges succeeds, so a cancelled frame is skipped there.
    if (item->state.compare_exchange_strong(expected, kCancelled)) return false;  // it will never go out
    // The write may have finished between the timeout and the failed cancellation; its real
    // outcome is then used.
    if (result.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return result.get();
    // Stuck on the wire: drop the connection, so that this frame cannot complete later and a
    // retry after the reconnect is the only copy the headset sees.
    asio::post(ioc_, [this, item] {
        // Checked again on the engine thread: if this frame has completed meanwhile, a different
        // one is at the front and the connection is left alone.
        if (session_ && writing_ && !writes_.empty() && writes_.front() == item) session_->abort();
    });
    return false;
}

void WebSocketClientImpl::emit(LibEvent kind, const std::string& payload) {
    EventHandler handler;
    {
        std::lock_guard lock(mutex_);
        // Copied and called without the lock, so a handler may set the URL, queue frames or
        // replace itself without deadlocking on mutex_.
        handler = handler_;
    }
    if (handler) handler(kind, payload);
}

// Makes one session from the current URL and TLS settings. A bad URL or TLS set-up is reported and
// retried like a refused connection, and since the settings are copied anew each time, a
// correction takes effect by itself.
void WebSocketClientImpl::attempt() {
    if (stopping_) return;
    readyState_ = kConnecting;
    std::string url;
    TlsSettings tls;
    {
        std::lock_guard lock(mutex_);
        url = url_;
        tls = tls_;
    }
    auto parsed = parseUrl(url);
    if (!parsed) {
        readyState_ = kClosed;
        emit(LibEvent::Error, "Invalid URL: " + url);
        scheduleRetry();
        return;
    }
    try {
        if (parsed->secure) {
            auto ctx = makeTlsContext(tls);
            // The context is given twice: the shared pointer keeps it alive with the session, and
            // the reference is what the TLS stream is built on.
            session_ = std::make_shared<Session<true>>(*this, ioc_, std::move(*parsed), ctx, ioc_, *ctx);
        } else {
            session_ = std::make_shared<Session<false>>(*this, ioc_, std::move(*parsed), nullptr, ioc_);
        }
    } catch (const std::exception& e) {
        readyState_ = kClosed;
        emit(LibEvent::Error, std::string("TLS configuration failed: ") + e.what());
        scheduleRetry();
        return;
    }
    session_->start();
}

void WebSocketClientImpl::scheduleRetry(int atLeastMs) {
    if (stopping_) return;
    // Waits double from 100 ms: 100, 200, 400 and so on to 6400, then 10000 from the eighth try.
    // Limiting the shift to 10 keeps the product at 102400, so a long outage cannot overflow it.
    const int shift = std::min(retries_, 10);
    const int waitMs = std::max(atLeastMs, std::min(kMaxRetryWaitMs, kMinRetryWaitMs << shift));
    ++retries_;
    retryTimer_.expires_after(std::chrono::milliseconds(waitMs));
    retryTimer_.async_wait([this](beast::error_code ec) {
        // Both tests are needed: a timer that had already expired when stop cancelled it still
        // arrives without an error.
        if (!ec && !stopping_) attempt();
    });
}

void WebSocketClientImpl::sessionOpened(SessionBase* s) {
    if (s != session_.get() || stopping_) return;
    // Reset only once the WebSocket handshake has succeeded, so a host that accepts TCP but fails
    // later still meets growing waits.
    retries_ = 0;
    readyState_ = kOpen;
    emit(LibEvent::Open, {});
    pumpWrites();
}

void WebSocketClientImpl::sessionMessage(SessionBase* s, std::string payload) {
    if (s != session_.get() || stopping_) return;
    emit(LibEvent::Message, payload);
}

void WebSocketClientImpl::sessionClosed(SessionBase* s, const std::string& reason) {
    if (s != session_.get()) return;
    // Leaves session_ null before anyone is told, so frames posted by those callbacks are refused,
    // while the object itself survives until this function returns.
    auto keep = std::move(session_);
    readyState_ = kClosed;
    // Waiting senders are released before the Close event goes out, so its handler does not find
    // them still blocked.
    failPendingWrites();
    if (stopping_) return tellLeftOpen();
    emit(LibEvent::Close, reason);
    tellLeftOpen();
    // A peer that closed is given a moment: one that is stopping (or whose host is) is not
    // met with a refused attempt at once.
    scheduleRetry(kAfterCloseWaitMs);
}

void WebSocketClientImpl::sessionFailed(SessionBase* s, const std::string& reason) {
    if (s != session_.get()) return;
    auto keep = std::move(session_);
    readyState_ = kClosed;
    failPendingWrites();
    if (stopping_) return tellLeftOpen();
    emit(LibEvent::Error, reason);
    tellLeftOpen();
    scheduleRetry();
}

void WebSocketClientImpl::sessionWriteDone(SessionBase* s, bool ok) {
    // failPendingWrites clears writing_, so a write completing after that has no entry left in the
    // queue and must not remove another one.
    if (s != session_.get() || !writing_) return;
    writing_ = false;
    if (!writes_.empty()) {
        writes_.front()->finish(ok);
        writes_.pop_front();
    }
    pumpWrites();
}

// Starts at most one write: the loop repeats only to discard cancelled frames, and stops once
// writing_ is set. sessionWriteDone calls it again for the next frame.
void WebSocketClientImpl::pumpWrites() {
    while (!writing_ && !writes_.empty() && session_ && readyState_.load() == kOpen) {
        int expected = kQueued;
        if (!writes_.front()->state.compare_exchange_strong(expected, kWriting)) {
            writes_.front()->finish(false);  // its sender gave up
            writes_.pop_front();
            continue;
        }
        writing_ = true;
        session_->write(writes_.front()->data, writes_.front()->binary);
    }
}

void WebSocketClientImpl::failPendingWrites() {
    // finish can call back into user code during this loop. That is harmless to the iteration
    // because queueFrame posts to the io_context and does not touch writes_ directly.
    for (auto& w : writes_) w->finish(false);
    writes_.clear();
    writing_ = false;
}

// ---------------------------------------------------------------------------------------
// WebSocketClient

WebSocketClient::WebSocketClient(const std::string& url)
    : url_(url), impl_(std::make_unique<WebSocketClientImpl>(url)) {
    // Set here, before any start, because the engine reads the listener without a lock.
    impl_->setLeftOpenListener([this] { wakeMonitor(); });
    installEventHandler();
}

void WebSocketClient::wakeMonitor() {
    { std::lock_guard lock(monitorMutex_); }
    monitorWake_.notify_all();
}

// The engine is destroyed explicitly while the mutexes, condition variables and callbacks that its
// handlers use still exist.
WebSocketClient::~WebSocketClient() {
    disconnect();
    impl_.reset();
}

// Translates the engine's private event type into the client's own. connect calls it again because
// disconnect replaces the handler with one that does nothing.
void WebSocketClient::installEventHandler() {
    impl_->setEventHandler([this](LibEvent kind, const std::string& payload) {
        switch (kind) {
            case LibEvent::Message: onEvent(EventKind::Message, payload); break;
            case LibEvent::Open: onEvent(EventKind::Open, payload); break;
            case LibEvent::Close: onEvent(EventKind::Close, payload); break;
            case LibEvent::Error: onEvent(EventKind::Error, payload); break;
        }
    });
}

void WebSocketClient::onEvent(EventKind kind, const std::string& payload) {
    switch (kind) {
        case EventKind::Message:
            handleMessage(payload);
            break;
        case EventKind::Open: {
            std::string url;
            {
                std::lock_guard lock(mutex_);
                // Counts a change from false to true only. connect may notice the same opening
                // first, and whichever comes second finds the flag set and does not count it
                // again.
                if (!connected_.exchange(true)) ++opens_;
                url = url_;
            }
            openSignal_.notify_all();
            wakeMonitor();
            wlog::info("WebSocket connected to {}", url);
            tellListener(true);
            break;
        }
        case EventKind::Close: {
            bool was = false;
            {
                std::lock_guard lock(mutex_);
                // The monitor thread clears the same flag when it sees the state leave "open".
                // Only the one that finds it true tells the listener, so a loss is announced once.
                was = connected_.exchange(false);
                lastCloseReason_ = payload;
                wlog::info("WebSocket disconnected from {}", url_);
            }
            if (was) tellListener(false);
            break;
        }
        case EventKind::Error: {
            {
                // Kept even before `connect` has set running: a refused attempt answers at once.
                std::lock_guard lock(mutex_);
                lastError_ = payload;
            }
            if (!running_) return;
            ErrorCallback callback;
            {
                std::lock_guard lock(mutex_);
                connected_ = false;
                callback = errorCallback_;
            }
            // Called without the lock so that a callback may use this client. Its owner
            // reports the error: one line per event.
            if (callback) {
                wlog::debug("WebSocket error: {}", payload);
                callback(payload);
            }
            break;
        }
    }
}

// Starts the engine and waits up to kConnectWaitMs for the connection to open. False after that
// wait does not stop anything: the engine goes on retrying in the background and may still open
// later.
bool WebSocketClient::connect() {
    std::string url;
    std::uint64_t aborts = 0;
    {
        std::lock_guard lock(mutex_);
        if (connected_) {
            wlog::warn("WebSocket already connected");
            return true;
        }
        url = url_;
        lastError_.clear();
        // A counter rather than a flag: aborts from before this call are already included, and one
        // arriving at any later moment, even before the wait begins, makes the numbers differ.
        aborts = connectAborts_;
    }
    // A TLS file that cannot be used fails at once: waiting would only repeat its refusal.
    if (const auto parsed = parseUrl(url); parsed && parsed->secure) {
        if (std::string problem = impl_->tlsProblem(); !problem.empty()) {
            wlog::warn("WebSocket connection to {} not tried: {}", url, problem);
            std::lock_guard lock(mutex_);
            lastError_ = "TLS set-up failed: " + problem;
            return false;
        }
    }
    // Installed before start, so the events of the first attempt are not lost.
    installEventHandler();
    wlog::info("WebSocket connecting to {}", url);
    impl_->setUrl(url);
    impl_->start();
    {
        std::lock_guard lock(mutex_);
        // One monitor serves all attempts until disconnect; a repeated connect finds running_ set
        // and starts no second thread.
        if (!running_) {
            running_ = true;
            monitorExited_ = false;
            monitorThread_ = std::make_unique<std::thread>([this] { run(); });
        }
    }
    {
        std::unique_lock lock(mutex_);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectWaitMs);
        openSignal_.wait_until(lock, deadline, [&] { return connected_.load() || connectAborts_ != aborts; });
        if (!connected_ && connectAborts_ != aborts) {
            lastError_ = "the attempt was ended by a disconnect";
            return false;
        }
    }
    wlog::debug("WebSocket connect wait of {} ms to {} done: connected={} readyState={}", kConnectWaitMs, url,
                connected_.load(), impl_->readyState());
    if (connected_) return true;
    // The engine sets its state just before it emits Open, so the state can be open while
    // connected_ is still false. The flag is then set here, in the same counted way as in the
    // event.
    if (impl_->readyState() == kOpen) {
        {
            std::lock_guard lock(mutex_);
            if (!connected_.exchange(true)) ++opens_;
        }
        wakeMonitor();  // the connection may have closed since it was looked at
        return true;
    }
    return false;
}

std::uint64_t WebSocketClient::opens() const { return opens_.load(); }

// Ends the wait of a connect in progress on another thread, which then returns false. The engine
// itself is not stopped; that is left to disconnect.
void WebSocketClient::abortConnect() {
    std::lock_guard lock(mutex_);
    ++connectAborts_;
    openSignal_.notify_all();
}

// Takes things down in order: flags and callbacks first, then the engine and its thread, then the
// monitor. Sends are refused from the first step on, and events arriving during the close find an
// empty handler.
void WebSocketClient::disconnect() {
    if (!connected_ && !running_) return;
    {
        std::lock_guard lock(mutex_);
        running_ = false;
        connected_ = false;
        messageCallback_ = nullptr;
        errorCallback_ = nullptr;
    }
    impl_->setEventHandler([](LibEvent, const std::string&) {});
    impl_->stop(1000, "Normal closure");

    std::unique_ptr<std::thread> monitor;
    {
        std::lock_guard lock(mutex_);
        // Moved out under the lock, so of two callers at the same time only one gets the thread
        // and joins it.
        monitor = std::move(monitorThread_);
    }
    if (monitor) {
        wakeMonitor();
        bool exited = false;
        {
            std::unique_lock lock(monitorMutex_);
            // The time limit only decides whether a warning is logged; the join below waits for as
            // long as the monitor takes.
            exited = monitorWake_.wait_for(lock, std::chrono::seconds(1), [this] { return monitorExited_.load(); });
        }
        if (!exited) wlog::warn("WebSocket thread did not exit within timeout, forcing join");
        if (monitor->joinable()) monitor->join();
    }
    // Its owner tells of a disconnect it asked for; a close by the peer was told when it came.
    wlog::debug("WebSocket disconnected");
}

void WebSocketClient::run() {
    // Sleeps until there is something to look at: woken by disconnect, by the connection
    // opening (also through connect's own check) and by the ready state leaving "open".
    std::unique_lock lock(monitorMutex_);
    while (running_) {
        monitorWake_.wait(lock, [this] { return !running_ || (connected_ && impl_->readyState() != kOpen); });
        if (!running_) break;
        // Released before taking mutex_ and calling the listener: the engine thread also needs
        // this lock in wakeMonitor and must not wait for user code.
        lock.unlock();
        bool was = false;
        {
            std::lock_guard stateLock(mutex_);
            was = connected_.exchange(false);
        }
        wlog::warn("WebSocket connection lost. Call connect() to reconnect.");
        // Skipped when the Close event has already announced the loss, or when disconnect has
        // begun.
        if (was && running_) tellListener(false);
        lock.lock();
    }
    // Set while holding monitorMutex_, on which disconnect waits, so the change cannot fall
    // between its test and its sleep.
    monitorExited_ = true;
    lock.unlock();
    monitorWake_.notify_all();
}

// Blocks until the frame is written, has failed or has timed out. True means that the local write
// completed, not that the peer has processed the message; within an engine callback it means only
// that it was queued.
bool WebSocketClient::send(const std::string& message) {
    auto frame = queueSend(message, {});
    return frame ? finishSend(*frame) : false;
}

// The half of send that does not wait. A null result means refused, and written is then never
// called. Pass awaitedElsewhere when another thread will call finishSend, so that a frame queued
// on the engine thread still reports its real outcome.
std::shared_ptr<QueuedFrame> WebSocketClient::queueSend(const std::string& message,
                                                        std::function<void(bool)> written, bool awaitedElsewhere) {
    if (!running_) {
        wlog::warn("WebSocket send() called but client is not running (disconnect in progress)");
        return nullptr;
    }
    if (!connected_ || impl_->readyState() != kOpen) {
        wlog::warn("WebSocket not connected. Call connect() to reconnect.");
        return nullptr;
    }
    auto frame = impl_->queueFrame(message, false, std::move(written), awaitedElsewhere);
    if (!frame) {
        sendFailed();
        return nullptr;
    }
    frame->size = message.size();
    return frame;
}

// Asks without blocking whether finishSend would return at once. Use it before finishSend, which
// consumes the future.
bool WebSocketClient::sendSettled(const QueuedFrame& frame) {
    return frame.fromEngine || frame.result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

std::chrono::steady_clock::time_point WebSocketClient::sendGiveUpAt(const QueuedFrame& frame) {
    return frame.giveUpAt;
}

bool WebSocketClient::finishSend(QueuedFrame& frame) {
    if (impl_->awaitFrame(frame)) {
        wlog::debug("WebSocket sent message: {} bytes", frame.size);
        return true;
    }
    sendFailed();
    return false;
}

// After a mere timeout the state may still be open, and then connected_ is left as it is; the flag
// is cleared only when the connection is known to be gone.
void WebSocketClient::sendFailed() {
    if (impl_->readyState() != kOpen) {
        {
            std::lock_guard lock(mutex_);
            connected_ = false;
        }
        wlog::warn("WebSocket connection lost during send. Call connect() to reconnect.");
    }
    wlog::error("WebSocket send error: failed to send message");
}

bool WebSocketClient::sendBinary(const std::string& data) {
    if (!running_) {
        wlog::warn("WebSocket sendBinary() called but client is not running");
        return false;
    }
    if (!connected_ || impl_->readyState() != kOpen) {
        wlog::warn("WebSocket not connected (sendBinary). Call connect() first.");
        return false;
    }
    // Queues and waits in one step, with the same time limit and the same meaning on the engine
    // thread as a text send.
    if (impl_->sendFrame(data, true)) {
        wlog::debug("WebSocket sent binary: {} bytes", data.size());
        return true;
    }
    if (impl_->readyState() != kOpen) {
        std::lock_guard lock(mutex_);
        connected_ = false;
    }
    wlog::error("WebSocket sendBinary error: failed to send {} bytes", data.size());
    return false;
}

bool WebSocketClient::isConnected() const { return connected_.load(); }

// Returns only when no message callback is running, so the caller may then destroy whatever the
// old one refers to. Called from within a callback it returns at once, since waiting for itself
// would never end.
void WebSocketClient::setMessageCallback(MessageCallback callback) {
    std::unique_lock lock(mutex_);
    messageCallback_ = std::move(callback);
    if (std::this_thread::get_id() == callbackThread_) return;  // from within a callback
    callbackDone_.wait(lock, [this] { return callbacksRunning_ == 0; });
}

// Unlike setMessageCallback this does not wait: a call that copied the old callback just before
// may still be running after the return.
void WebSocketClient::setErrorCallback(ErrorCallback callback) {
    std::lock_guard lock(mutex_);
    errorCallback_ = std::move(callback);
}

void WebSocketClient::setConnectionListener(ConnectionListener listener) {
    std::lock_guard lock(mutex_);
    connectionListener_ = std::move(listener);
}

void WebSocketClient::tellListener(bool connected) {
    ConnectionListener listener;
    {
        std::lock_guard lock(mutex_);
        listener = connectionListener_;
    }
    if (listener) listener(connected);
}

void WebSocketClient::handleMessage(const std::string& message) {
    MessageCallback callback;
    {
        std::lock_guard lock(mutex_);
        callback = messageCallback_;
        if (callback) {
            // Raised under the same lock as the copy, so setMessageCallback either sees this call
            // and waits for it, or has already replaced the callback that is copied here.
            ++callbacksRunning_;
            callbackThread_ = std::this_thread::get_id();
        }
    }
    if (!callback) {
        wlog::warn("WebSocket message received but no callback registered");
        return;
    }
    // Lowers the count when the scope ends, even by an exception; otherwise a later
    // setMessageCallback would wait forever.
    struct Done {
        WebSocketClient& client;
        ~Done() {
            {
                std::lock_guard lock(client.mutex_);
                --client.callbacksRunning_;
            }
            client.callbackDone_.notify_all();
        }
    } done{*this};
    callback(message);
}

void WebSocketClient::handleError(const std::string& reason) {
    wlog::error("WebSocket error: {}", reason);
    ErrorCallback callback;
    {
        std::lock_guard lock(mutex_);
        callback = errorCallback_;
    }
    if (callback) callback(reason);
}

// Reads the files now, so later changes to them count only after another call. Empty certificate
// and key names mean no client certificate, and an empty CA name means the system's trust store.
// An open connection keeps the context it was made with.
void WebSocketClient::setTlsOptions(const std::string& certFile, const std::string& keyFile,
                                    const std::string& caFile) {
    TlsSettings tls;
    if (certFile.empty() != keyFile.empty()) {
        tls.problem = "a client certificate needs both a certificate file and a key file";
    } else if (!certFile.empty() && readTlsFile("client certificate file", certFile, tls.certPem, tls.problem) &&
               readTlsFile("client key file", keyFile, tls.keyPem, tls.problem)) {
        tls.certFile = certFile;
        tls.keyFile = keyFile;
    }
    if (!caFile.empty()) wlog::info("Configured TLS with CA certificate: {}", caFile);
    finishTlsSettings(tls, caFile);
    // Stored even when there is a problem: connect then refuses secure URLs with its text, and
    // background attempts fail with it instead of going on with the old settings.
    impl_->setTls(std::move(tls));
}

// Takes the certificate and key as PEM text, so messages about them name no file; the CA still
// comes from a file. One without the other is caught by the trial in finishTlsSettings.
void WebSocketClient::setTlsCredentials(const std::string& certPem, const std::string& keyPem,
                                        const std::string& caFile) {
    TlsSettings tls;
    tls.certPem = certPem;
    tls.keyPem = keyPem;
    finishTlsSettings(tls, caFile);
    impl_->setTls(std::move(tls));
}

std::string WebSocketClient::tlsProblem() const { return impl_->tlsProblem(); }

std::string WebSocketClient::url() const {
    std::lock_guard lock(mutex_);
    return url_;
}

// The latest failure, whether from an engine event or from connect itself. connect clears it at
// the start, so after a false return it concerns that attempt or the retries since.
std::string WebSocketClient::lastError() const {
    std::lock_guard lock(mutex_);
    return lastError_;
}

std::string WebSocketClient::lastCloseReason() const {
    std::lock_guard lock(mutex_);
    return lastCloseReason_;
}

void WebSocketClient::setUrl(const std::string& url) {
    std::lock_guard lock(mutex_);
    url_ = url;
    // The engine's lock is taken here inside mutex_. The reverse order does not occur, because the
    // engine releases its own lock before calling a handler.
    impl_->setUrl(url);
}

}  // namespace wek
