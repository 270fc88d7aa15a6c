// Drives one WekZmqClient from JSON command lines on stdin and reports every result and
// callback as one JSON line on stdout, so the pytest suites can script it against real
// and fake servers. Usage: client_driver ENDPOINT TIMEOUT_MS
#include "core/server/wek_zmq_client.hpp"
#include "wek_stream.pb.h"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;

namespace {

// Keeps output lines whole: the command loop, the send_async threads and the subscription
// callbacks all write to stdout through emit().
std::mutex outputMutex;

void emit(const json& line) {
    // Serialised before the lock is taken, so other writers wait only for the write itself. If
    // dump() throws, as it does on a string that is not valid UTF-8, no partial line has gone out.
    const std::string text = line.dump();
    std::lock_guard<std::mutex> lock(outputMutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    // A piped stdout is fully buffered, so without the flush the reader could wait for a line
    // still held here.
    std::fflush(stdout);
}

std::string toHex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The bytes must be unsigned: where char is signed, 0xA7 would be negative and c >> 4 would
    // index before the table. Here it gives digits[10] and digits[7], "a7".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0x0F];
    }
    return out;
}

// The payload travels as hex because arbitrary bytes need not be valid UTF-8 and could make dump()
// throw in emit().
json protoEvent(const std::string& name, const wek::stream::StreamNotification& n) {
    return {{"event", "proto"},          {"name", name},
            {"transaction_id", n.transaction_id()}, {"feature", n.feature()},
            {"operation", n.operation()}, {"stream_id", n.stream_id()},
            {"feature_name", n.feature_name()},     {"raw_hex", toHex(n.raw_stream_data())}};
}

// Gives an object with one key, "reply" or "error", which callers merge into their output line.
// Catching here matters for send_async, where an exception leaving the thread function would end
// the process.
json sendResult(wek::utils::WekZmqClient& client, const json& request) {
    try {
        return {{"reply", client.sendLogical(request)}};
    } catch (const std::exception& e) {
        return {{"error", e.what()}};
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: client_driver ENDPOINT TIMEOUT_MS\n";
        return 2;
    }
    // The client logs through spdlog's default logger; keep stdout for the protocol.
    auto logger = spdlog::stderr_color_mt("driver");
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);

    std::vector<std::thread> background;
    {
        // The inner scope destroys the client before the exit line is written, so "exit" also
        // means its destructor has returned.
        wek::utils::WekZmqClient client(argv[1], std::stoi(argv[2]));
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.empty()) continue;
            json command;
            try {
                command = json::parse(line);
            } catch (const std::exception& e) {
                emit({{"cmd", "?"}, {"error", e.what()}});
                continue;
            }
            const std::string cmd = command.value("cmd", "");
            json out = {{"cmd", cmd}};
            // Echoed so the reader can match a send_async result that arrives after the lines of
            // later commands.
            if (command.contains("tag")) out["tag"] = command["tag"];
            if (cmd == "connect") {
                out["ok"] = client.connect();
            } else if (cmd == "send") {
                out.update(sendResult(client, command.at("request")));
            } else if (cmd == "send_async") {
                // The thread owns copies of out and request because the loop's own end with this
                // iteration. client is a reference, so the thread must be joined before the client
                // goes away.
                background.emplace_back([&client, out, request = command.at("request")]() mutable {
                    out.update(sendResult(client, request));
                    emit(out);
                });
                continue;
            } else if (cmd == "subscribe") {
                const std::string name = command.value("name", "");
                const json payload = command.value("payload", json());
                try {
                    if (command.value("proto", false)) {
                        out["id"] = client.subscribeProtobuf(
                            command.at("feature"), command.at("operation"),
                            [name](const wek::stream::StreamNotification& n) { emit(protoEvent(name, n)); }, payload);
                    } else {
                        out["id"] = client.subscribe(
                            command.at("feature"), command.at("operation"),
                            [name](const json& m) { emit({{"event", "json"}, {"name", name}, {"message", m}}); },
                            payload);
                    }
                } catch (const std::exception& e) {
                    out["error"] = e.what();
                }
            } else if (cmd == "unsubscribe") {
                client.unsubscribe(command.at("id"));
                out["done"] = true;
            } else if (cmd == "disconnect") {
                client.disconnect();
                out["done"] = true;
            } else if (cmd == "flood") {
                // Sends until something other than a time-out comes back (or max attempts).
                const int max = command.value("max", 10000);
                int attempts = 0;
                std::string last;
                while (attempts < max) {
                    ++attempts;
                    json r = sendResult(client, command.at("request"));
                    if (!r.contains("error")) {
                        last = "replied";
                        break;
                    }
                    last = r["error"];
                    // rfind with position 0 is a prefix test, so the time-out value at the end of
                    // the message does not matter. With max 3 and three time-outs, attempts is 3
                    // and error holds the last time-out text; a reply stops the loop and puts
                    // "replied" there.
                    if (last.rfind("Request timed out", 0) != 0) break;
                }
                out["attempts"] = attempts;
                out["error"] = last;
            } else if (cmd == "quit") {
                break;
            } else {
                out["error"] = "unknown command";
            }
            emit(out);
        }
        // Reached by quit or end of input; outstanding sends finish and report before the exit
        // line.
        for (auto& t : background) t.join();
    }
    emit({{"cmd", "exit"}});
    return 0;
}
