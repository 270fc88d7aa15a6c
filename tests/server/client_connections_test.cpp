// Which client a connection event ends, from accept/disconnect events and message descriptors
// arriving in every order the two channels allow.
#include "core/server/client_connections.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

using wek::ClientConnections;

struct Step {
    char kind;  // 'A' accepted, 'D' disconnected, 'M' message
    int fd;
    std::string client;                 // for 'M'
    std::vector<std::string> expected;  // clients this step ends
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

std::vector<std::string> apply(ClientConnections& c, const Step& s) {
    switch (s.kind) {
        case 'A': return c.accepted(s.fd);
        case 'D': return c.disconnected(s.fd);
        default: return c.message(s.fd, s.client);
    }
}

const std::vector<Case> kCases = {
    {"a quiet client ends at its disconnect",
     {{'A', 7, "", {}}, {'M', 7, "a", {}}, {'M', 7, "a", {}}, {'D', 7, "", {"a"}}}},
    {"a connection that never sent ends nobody", {{'A', 7, "", {}}, {'D', 7, "", {}}}},
    {"clients on two descriptors end separately",
     {{'A', 7, "", {}}, {'M', 7, "a", {}}, {'A', 8, "", {}}, {'M', 8, "b", {}}, {'D', 8, "", {"b"}},
      {'D', 7, "", {"a"}}}},
    {"descriptor reused after the disconnect was seen",
     {{'A', 7, "", {}}, {'M', 7, "a", {}}, {'D', 7, "", {"a"}}, {'A', 7, "", {}}, {'M', 7, "b", {}},
      {'D', 7, "", {"b"}}}},
    {"new routing id on a known descriptor ends the earlier client; its late disconnect spares the new one",
     {{'A', 7, "", {}}, {'M', 7, "a", {}}, {'M', 7, "b", {"a"}}, {'D', 7, "", {}}, {'A', 7, "", {}},
      {'M', 7, "b", {}}, {'D', 7, "", {"b"}}}},
    {"late accept of the new connection spares it too",
     {{'A', 7, "", {}}, {'M', 7, "a", {}}, {'M', 7, "b", {"a"}}, {'A', 7, "", {}}, {'D', 7, "", {"b"}}}},
    {"a message still queued from the ended client on a reused descriptor changes nothing",
     {{'A', 7, "", {}}, {'M', 7, "a", {}}, {'D', 7, "", {"a"}}, {'A', 7, "", {}}, {'M', 7, "b", {}},
      {'M', 7, "a", {}}, {'D', 7, "", {"b"}}}},
    {"a message read after its connection was seen to end ties nobody to the descriptor",
     {{'A', 7, "", {}}, {'D', 7, "", {}}, {'M', 7, "a", {}}, {'A', 7, "", {}}, {'M', 7, "b", {}},
      {'D', 7, "", {"b"}}}},
    {"the same client back on another descriptor before its end was noticed keeps going",
     {{'A', 7, "", {}}, {'M', 7, "a", {}}, {'A', 8, "", {}}, {'M', 8, "a", {}}, {'D', 7, "", {}},
      {'D', 8, "", {"a"}}}},
    {"the same client back on the same descriptor after its end is tracked again",
     {{'A', 7, "", {}}, {'M', 7, "a", {}}, {'D', 7, "", {"a"}}, {'A', 7, "", {}}, {'M', 7, "a", {}},
      {'D', 7, "", {"a"}}}},
    {"an accept on a descriptor whose disconnect was missed ends its client",
     {{'A', 7, "", {}}, {'M', 7, "a", {}}, {'A', 7, "", {"a"}}, {'M', 7, "b", {}}, {'D', 7, "", {"b"}}}},
};

TEST(ClientConnections, EndsExactlyTheClientWhoseConnectionEnded) {
    for (const Case& c : kCases) {
        ClientConnections connections;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            EXPECT_EQ(apply(connections, s), s.expected) << c.name << ", step " << i + 1;
        }
        EXPECT_EQ(connections.size(), 0u) << c.name << ": every client ended by the last step";
    }
}

// One descriptor, one to three connections in turn, each accepted, then one or two messages of
// its own client, then (but for the last, optionally) disconnected. The monitor's events and
// the messages come on two channels, each in order; every merge of the two is fed.
struct Scenario {
    std::vector<int> messages;  // per connection
    bool lastOpen;
};

struct Entry {
    char kind;  // 'A', 'D' or 'M'
    int connection;
};

void merges(const std::vector<Entry>& events, const std::vector<Entry>& messages, std::size_t e, std::size_t m,
            std::vector<Entry>& order, const std::function<void(const std::vector<Entry>&)>& visit) {
    if (e == events.size() && m == messages.size()) {
        visit(order);
        return;
    }
    for (int side = 0; side < 2; ++side) {
        const bool fromEvents = side == 0;
        if (fromEvents ? e == events.size() : m == messages.size()) continue;
        order.push_back(fromEvents ? events[e] : messages[m]);
        merges(events, messages, e + (fromEvents ? 1 : 0), m + (fromEvents ? 0 : 1), order, visit);
        order.pop_back();
    }
}

std::string describe(const std::vector<Entry>& order) {
    std::string text;
    for (const Entry& s : order) text += std::string(1, s.kind) + std::to_string(s.connection) + " ";
    return text;
}

TEST(ClientConnections, EveryInterleavingLeavesExactlyTheLiveClients) {
    const int fd = 7;
    std::vector<Scenario> scenarios;
    for (int connections = 1; connections <= 3; ++connections) {
        for (int shape = 0; shape < (1 << connections); ++shape) {
            for (const bool open : {false, true}) {
                Scenario s{{}, open};
                for (int c = 0; c < connections; ++c) s.messages.push_back(1 + ((shape >> c) & 1));
                scenarios.push_back(s);
            }
        }
    }
    for (const Scenario& s : scenarios) {
        const int count = static_cast<int>(s.messages.size());
        std::vector<Entry> events;
        std::vector<Entry> messages;
        for (int c = 1; c <= count; ++c) {
            events.push_back({'A', c});
            if (c < count || !s.lastOpen) events.push_back({'D', c});
            for (int i = 0; i < s.messages[c - 1]; ++i) messages.push_back({'M', c});
        }
        const auto client = [](int connection) { return std::string(1, static_cast<char>('a' + connection - 1)); };
        const std::string live = s.lastOpen ? client(count) : std::string();
        std::vector<Entry> order;
        merges(events, messages, 0, 0, order, [&](const std::vector<Entry>& steps) {
            ClientConnections connections;
            for (const Entry& step : steps) {
                std::vector<std::string> ended;
                if (step.kind == 'A') ended = connections.accepted(fd);
                else if (step.kind == 'D') ended = connections.disconnected(fd);
                else ended = connections.message(fd, client(step.connection));
                for (const auto& id : ended) {
                    ASSERT_NE(id, live) << "the live client was ended in " << describe(steps);
                }
            }
            for (int c = 1; c <= count; ++c) {
                EXPECT_EQ(connections.contains(client(c)), client(c) == live)
                    << "client " << client(c) << " after " << describe(steps);
            }
            EXPECT_EQ(connections.size(), live.empty() ? 0u : 1u) << describe(steps);
        });
    }
}

TEST(ClientConnections, ClearForgetsEverything) {
    ClientConnections connections;
    connections.accepted(7);
    connections.message(7, "a");
    connections.clear();
    EXPECT_EQ(connections.size(), 0u);
    EXPECT_TRUE(connections.disconnected(7).empty());
}

}  // namespace
