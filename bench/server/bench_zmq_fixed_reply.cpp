// The floor of a request-reply server on this machine: binds the endpoint given as its one
// argument and answers every message with one fixed reply text (as long as the server's
// "get_state" reply), waiting in zmq_poll on its ROUTER socket and a second socket, as the
// server waits on its socket and its wake-up, until killed.
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <chrono>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_zmq_fixed_reply ENDPOINT\n");
        return 2;
    }
    const std::string reply =
        R"({"data":{"broken":"{not json","echo":"system.get_state","params":{},"stateData":{"lastUpdate":1765966100000,)"
        R"("state":"disconnected","statusMessage":""}},"error_code":"0x01","feature":"system","message":"Operation )"
        R"(completed successfully","operation":"get_state","status":"success","status_code":"0x01","success":true,)"
        R"("transactionId":"b"})";
    zmq::context_t ctx(1);
    zmq::socket_t router(ctx, zmq::socket_type::router);
    router.set(zmq::sockopt::linger, 0);
    router.set(zmq::sockopt::sndhwm, 0);
    router.bind(argv[1]);
    zmq::socket_t wake(ctx, zmq::socket_type::pair);  // never signalled: the second thing waited on
    wake.bind("inproc://wake");
    zmq::pollitem_t items[2] = {{router.handle(), 0, ZMQ_POLLIN, 0}, {wake.handle(), 0, ZMQ_POLLIN, 0}};
    std::vector<zmq::message_t> frames;
    for (;;) {
        if (zmq::poll(items, 2, std::chrono::milliseconds(1000)) <= 0 || !(items[0].revents & ZMQ_POLLIN)) continue;
        frames.clear();
        if (!zmq::recv_multipart(router, std::back_inserter(frames), zmq::recv_flags::dontwait) || frames.size() < 2)
            continue;
        router.send(frames.front(), zmq::send_flags::sndmore);
        router.send(zmq::message_t(), zmq::send_flags::sndmore);
        router.send(zmq::buffer(reply), zmq::send_flags::none);
    }
}
