/*
 * Owns a ZeroMQ PUB socket with its context and sends log text through it while started. The
 * constructor makes and configures the socket, start binds it, publish sends and stop closes it; a
 * later start then builds a new one. One mutex serialises start, stop and publish, while the
 * atomic running flag lets isRunning read the state without it.
 */
#include "core/server/zmq_log_publisher.hpp"

#include "core/utils/ipc_socket.hpp"
#include "core/utils/logger.hpp"

#include <zmq.hpp>

#include <chrono>
#include <exception>
#include <thread>
#include <utility>

namespace wek {

namespace logger = utils::logger;

struct ZmqLogPublisher::ZmqLogPublisherImpl {
    zmq::context_t context{1, 1023};
    zmq::socket_t socket;
    utils::IpcSocketFile socketFile;  // removed again on stop
};

namespace {

void configurePub(zmq::socket_t& socket) {
    // Unsent frames are dropped on close; with a longer linger, closing the context could wait for
    // a slow subscriber.
    socket.set(zmq::sockopt::linger, 0);
    // Bounds the queue kept for each subscriber; once it is full, PUB drops further frames for
    // that subscriber instead of blocking the sender.
    socket.set(zmq::sockopt::sndhwm, 10);
}

}  // namespace

ZmqLogPublisher::ZmqLogPublisher(std::string address)
    : address(std::move(address)), impl(std::make_unique<ZmqLogPublisherImpl>()) {
    impl->socket = zmq::socket_t(impl->context, zmq::socket_type::pub);
    configurePub(impl->socket);
}

ZmqLogPublisher::~ZmqLogPublisher() {
    stop();
    // stop returns early when nothing was bound, so the socket may still be open here, and closing
    // the context would then block.
    if (impl->socket.handle() != nullptr) impl->socket.close();
    impl->context.close();  // retries while interrupted (EINTR)
}

bool ZmqLogPublisher::start() {
    std::lock_guard<std::mutex> lock(socketMutex);
    if (running) {
        logger::warn("ZMQ log publisher already running");
        return true;
    }
    try {
        // Null after a stop; after a failed bind the socket is still open and is used again.
        if (impl->socket.handle() == nullptr) {
            impl->socket = zmq::socket_t(impl->context, zmq::socket_type::pub);
            configurePub(impl->socket);
        }
        impl->socketFile = utils::bindOwnerOnly(impl->socket, address);
        logger::info("ZMQ log publisher bound to {}", address);
        running = true;
        return true;
    } catch (const zmq::error_t& e) {
        logger::error("ZMQ log publisher bind failed: {} (error code: {})", e.what(), e.num());
    } catch (const std::exception& e) {
        logger::error("ZMQ log publisher bind exception: {}", e.what());
    }
    return false;
}

void ZmqLogPublisher::stop() {
    std::lock_guard<std::mutex> lock(socketMutex);
    if (!running) return;
    running = false;
    impl->socket.close();
    impl->socketFile.remove();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    logger::info("ZMQ log publisher stopped");
}

bool ZmqLogPublisher::publish(const std::string& text) {
    std::lock_guard<std::mutex> lock(socketMutex);
    if (!running) return false;
    try {
        zmq::message_t frame(text.data(), text.size());
        return impl->socket.send(frame, zmq::send_flags::dontwait).has_value();
    } catch (const zmq::error_t&) {
        return false;  // a failing log stream must stay silent
    } catch (const std::exception& e) {
        logger::error("ZMQ log publish exception: {}", e.what());
        return false;
    }
}

bool ZmqLogPublisher::isRunning() const { return running; }

}  // namespace wek
