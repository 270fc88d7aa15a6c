// Line-driven driver of one WebSocketClient for the integration tests.
// stdin:  connect | disconnect | connected | send HEX | sendbin HEX | reply on|off | url URL |
//         tls CERT KEY CA (use "-" for an empty argument) | quit
// stdout: one line per command result, plus "message HEX" and "error TEXT" from the callbacks.
#include "core/device/websocket_client.hpp"
#include "core/utils/logger.hpp"

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

namespace {

// Held for every line printed, because command results come from the main thread while callbacks
// may print from the client's own thread.
std::mutex outMutex;

// The lock covers text and newline together, so lines never interleave, and std::endl flushes so
// that a test reading through a pipe sees each line at once.
void emit(const std::string& line) {
    std::lock_guard lock(outMutex);
    std::cout << line << std::endl;
}

// Iterating as unsigned char matters: a signed byte of 0x80 or above would shift to a negative
// index. Byte 0xe9 gives digits[14] and digits[9], "e9".
std::string toHex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Takes two digits per byte and ignores an odd last one: "6a7" yields the single byte 0x6a. The
// input must be hex, since std::stoi throws when a pair does not start with a digit it can
// convert.
std::string fromHex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Words are read with >>, which cannot yield an empty one, hence the placeholder.
std::string arg(const std::string& word) { return word == "-" ? std::string() : word; }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: websocket_probe URL\n");
        return 2;
    }
    wek::utils::logger::initialize("wek", wek::utils::logger::LogLevel::Debug);
    // Atomic because the command loop writes it while a message callback may read it. Declared
    // before the client, so it outlives the callbacks that hold a reference to it.
    std::atomic<bool> reply{false};
    wek::WebSocketClient client(argv[1]);
    wek::WebSocketClient* self = &client;
    // Kept as a lambda so that the "callbacks" command can replace both callbacks at run time,
    // even on a connected client.
    auto installCallbacks = [&] {
        client.setMessageCallback([&reply, self](const std::string& message) {
            emit("message " + toHex(message));
            // Sending from inside the callback must not block the client's own thread.
            if (reply) emit(std::string("reply ") + (self->send("re:" + message) ? "true" : "false"));
        });
        client.setErrorCallback([self](const std::string& reason) {
            emit("error " + reason);
            (void)self->isConnected();
        });
    };
    installCallbacks();

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "connect") {
            emit(std::string("connect ") + (client.connect() ? "true" : "false"));
        } else if (cmd == "disconnect") {
            client.disconnect();
            emit("disconnected");
        } else if (cmd == "callbacks") {
            installCallbacks();
            emit("callbacks");
        } else if (cmd == "connected") {
            emit(std::string("connected ") + (client.isConnected() ? "true" : "false"));
        } else if (cmd == "send" || cmd == "sendbin") {
            std::string hex;
            in >> hex;
            // Hex lets a payload hold spaces, newlines and zero bytes despite the line-based
            // input; a missing HEX word sends an empty payload.
            const std::string payload = fromHex(hex);
            const bool ok = cmd == "send" ? client.send(payload) : client.sendBinary(payload);
            emit(cmd + (ok ? " true" : " false"));
        } else if (cmd == "reply") {
            std::string onOff;
            in >> onOff;
            // Any word other than "on", or none, turns replies off.
            reply = onOff == "on";
            emit("replying " + onOff);
        } else if (cmd == "url") {
            std::string url;
            in >> url;
            client.setUrl(url);
            emit("url");
        } else if (cmd == "tls") {
            std::string cert, key, ca;
            in >> cert >> key >> ca;
            client.setTlsOptions(arg(cert), arg(key), arg(ca));
            emit("tls");
        } else if (cmd == "quit") {
            break;
        } else {
            emit("unknown " + cmd);
        }
    }
    // Reached by "quit" and by end of input alike; "bye" is printed only after the disconnect has
    // returned.
    client.disconnect();
    emit("bye");
    return 0;
}
