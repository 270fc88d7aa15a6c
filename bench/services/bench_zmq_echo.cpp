// A bare C++ ROUTER echo for the pyzmq benchmark scripts: binds the endpoint given as its one
// argument and answers every message as [routing id, empty frame, last frame], until killed.
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <cstdio>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_zmq_echo ENDPOINT\n");
        return 2;
    }
    zmq::context_t ctx(1);
    zmq::socket_t router(ctx, zmq::socket_type::router);
    router.set(zmq::sockopt::linger, 0);
    router.set(zmq::sockopt::sndhwm, 0);
    router.bind(argv[1]);
    std::vector<zmq::message_t> frames;
    for (;;) {
        frames.clear();
        if (!zmq::recv_multipart(router, std::back_inserter(frames)) || frames.size() < 2) continue;
        std::vector<zmq::message_t> reply;
        reply.push_back(std::move(frames.front()));
        reply.emplace_back();
        reply.push_back(std::move(frames.back()));
        zmq::send_multipart(router, reply);
    }
}
