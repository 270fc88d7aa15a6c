// Which clients a connection event ends, fed every order ZeroMQ can produce: the monitor's
// events in order, each connection's messages after its accept, one routing id's messages in
// the order of its connections, and the messages of different routing ids in any order (its
// fair queue does not keep their arrival order, even on one descriptor).
#include "core/server/client_connections.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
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

std::vector<std::string> apply(ClientConnections& c, const Step& s) {
    switch (s.kind) {
        case 'A': return c.accepted(s.fd);
        case 'D': return c.disconnected(s.fd);
        default: return c.message(s.fd, s.client);
    }
}

struct Case {
    const char* name;
    std::vector<Step> steps;
    std::set<std::string> kept;  // still tracked after the last step
};

const std::vector<Case> kCases = {
    {"a quiet client ends at its disconnect",
     {{'A', 7, "", {}}, {'M', 7, "a", {}}, {'M', 7, "a", {}}, {'D', 7, "", {"a"}}},
     {}},
    {"a connection that never sent ends nobody", {{'A', 7, "", {}}, {'D', 7, "", {}}}, {}},
    {"clients on two descriptors end separately",
     {{'A', 7, "", {}}, {'M', 7, "a", {}}, {'A', 8, "", {}}, {'M', 8, "b", {}}, {'D', 8, "", {"b"}},
      {'D', 7, "", {"a"}}},
     {}},
    {"a message read after its connection closed ends its client behind it",
     {{'A', 7, "", {}}, {'D', 7, "", {}}, {'M', 7, "a", {"a"}}},
     {}},
    // A accepted, A closed, B accepted on the same descriptor; B's message read before A's.
    {"fair-queue reordering on a reused descriptor ends neither until the open connection closes",
     {{'A', 18, "", {}}, {'D', 18, "", {}}, {'A', 18, "", {}}, {'M', 18, "b", {}}, {'M', 18, "a", {}},
      {'M', 18, "b", {}}, {'D', 18, "", {"a", "b"}}},
     {}},
    {"a late message of the earlier client leaves the later one alone",
     {{'A', 7, "", {}}, {'M', 7, "a", {}}, {'D', 7, "", {"a"}}, {'A', 7, "", {}}, {'M', 7, "b", {}},
      {'M', 7, "a", {}}},
     {"a", "b"}},
    {"the same client back on another descriptor keeps going",
     {{'A', 7, "", {}}, {'M', 7, "a", {}}, {'A', 8, "", {}}, {'M', 8, "a", {}}, {'D', 7, "", {}},
      {'D', 8, "", {"a"}}},
     {}},
    {"the same client back on the same descriptor is tracked again",
     {{'A', 7, "", {}}, {'M', 7, "a", {}}, {'D', 7, "", {"a"}}, {'A', 7, "", {}}, {'M', 7, "a", {}},
      {'D', 7, "", {"a"}}},
     {}},
    {"an accept on a descriptor whose disconnect was missed ends its client",
     {{'A', 7, "", {}}, {'M', 7, "a", {}}, {'A', 7, "", {"a"}}, {'M', 7, "b", {}}, {'D', 7, "", {"b"}}},
     {}},
};

TEST(ClientConnections, EndsExactlyTheClientsThatCertainlyEnded) {
    for (const Case& c : kCases) {
        ClientConnections connections;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            auto got = apply(connections, s);
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, s.expected) << c.name << ", step " << i + 1;
        }
        EXPECT_EQ(connections.size(), c.kept.size()) << c.name;
        for (const auto& id : c.kept) EXPECT_TRUE(connections.contains(id)) << c.name << ": " << id;
    }
}

// One descriptor, one to three connections in turn; each connection's routing id follows a
// pattern ("aba": the first client comes back on the third connection), each sends one or two
// messages, and all but the last (optionally that too) close. Every order ZeroMQ allows is fed.
struct Entry {
    char kind;
    int connection;  // 1-based
};

struct Scenario {
    std::string ids;            // routing id per connection
    std::vector<int> messages;  // per connection
    bool lastOpen;
};

void orders(const Scenario& s, const std::function<void(const std::vector<Entry>&)>& visit) {
    const int count = static_cast<int>(s.ids.size());
    std::vector<Entry> events;
    for (int c = 1; c <= count; ++c) {
        events.push_back({'A', c});
        if (c < count || !s.lastOpen) events.push_back({'D', c});
    }
    std::vector<int> sent(count + 1, 0);
    std::vector<Entry> order;
    std::function<void(std::size_t)> next = [&](std::size_t e) {
        bool done = e == events.size();
        for (int c = 1; c <= count; ++c) done = done && sent[c] == s.messages[c - 1];
        if (done) {
            visit(order);
            return;
        }
        if (e < events.size()) {
            order.push_back(events[e]);
            next(e + 1);
            order.pop_back();
        }
        for (int c = 1; c <= count; ++c) {
            if (sent[c] == s.messages[c - 1]) continue;
            // After its accept; after every message of an earlier connection of the same id.
            bool accepted = false;
            for (std::size_t i = 0; i < e; ++i) accepted = accepted || (events[i].kind == 'A' && events[i].connection == c);
            bool earlierDone = true;
            for (int p = 1; p < c; ++p) {
                if (s.ids[p - 1] == s.ids[c - 1] && sent[p] != s.messages[p - 1]) earlierDone = false;
            }
            if (!accepted || !earlierDone) continue;
            ++sent[c];
            order.push_back({'M', c});
            next(e);
            order.pop_back();
            --sent[c];
        }
    };
    next(0);
}

std::string describe(const Scenario& s, const std::vector<Entry>& order) {
    std::string text = s.ids + ": ";
    for (const Entry& e : order) text += std::string(1, e.kind) + std::to_string(e.connection) + " ";
    return text;
}

TEST(ClientConnections, NoOrderZeroMqProducesEndsALiveClientOrKeepsOneWithoutConnections) {
    std::vector<Scenario> scenarios;
    for (const std::string ids : {"a", "ab", "aa", "abc", "aba", "aab", "abb"}) {
        const int count = static_cast<int>(ids.size());
        for (int shape = 0; shape < (1 << count); ++shape) {
            for (const bool open : {false, true}) {
                Scenario s{ids, {}, open};
                for (int c = 0; c < count; ++c) s.messages.push_back(1 + ((shape >> c) & 1));
                scenarios.push_back(s);
            }
        }
    }
    const int fd = 18;
    std::size_t fed = 0;
    for (const Scenario& s : scenarios) {
        const int count = static_cast<int>(s.ids.size());
        orders(s, [&](const std::vector<Entry>& order) {
            ++fed;
            ClientConnections connections;
            std::vector<bool> open(count + 1, false);
            std::vector<int> read(count + 1, 0);
            for (const Entry& step : order) {
                std::vector<std::string> ended;
                if (step.kind == 'A') {
                    open[step.connection] = true;
                    ended = connections.accepted(fd);
                } else if (step.kind == 'D') {
                    open[step.connection] = false;
                    ended = connections.disconnected(fd);
                } else {
                    ++read[step.connection];
                    ended = connections.message(fd, std::string(1, s.ids[step.connection - 1]));
                }
                // Live: an open connection of the client that it has been heard on.
                for (const auto& id : ended) {
                    for (int c = 1; c <= count; ++c) {
                        ASSERT_FALSE(open[c] && read[c] > 0 && s.ids[c - 1] == id[0])
                            << "live client " << id << " ended in " << describe(s, order);
                    }
                }
            }
            const std::string live = s.lastOpen ? std::string(1, s.ids.back()) : std::string();
            if (!live.empty()) {
                EXPECT_TRUE(connections.contains(live)) << describe(s, order);
            }
            for (const char id : s.ids) {
                const std::string client(1, id);
                if (client == live || !connections.contains(client)) continue;
                // Kept without a connection only where it cannot be told from the live one.
                EXPECT_TRUE(connections.uncertain(client)) << client << " kept in " << describe(s, order);
            }
            if (!s.lastOpen) {
                EXPECT_EQ(connections.size(), 0u) << describe(s, order);
            }
        });
    }
    EXPECT_GT(fed, 1000u);
}

TEST(ClientConnections, AClientThatCannotBeToldApartEndsWhenIdleAndUnreached) {
    using Clock = ClientConnections::Clock;
    const auto t0 = Clock::now();
    ClientConnections connections;
    connections.accepted(18);
    connections.disconnected(18);
    connections.accepted(18);
    connections.message(18, "b", t0);
    connections.message(18, "a", t0);  // late: a's connection had closed
    ASSERT_TRUE(connections.uncertain("a"));
    ASSERT_TRUE(connections.uncertain("b"));
    // Heard since the bound, or reached since last heard: kept.
    const auto neverReached = [](const std::string&, Clock::time_point) { return false; };
    EXPECT_TRUE(connections.idle(t0, neverReached).empty());
    const auto bReached = [](const std::string& id, Clock::time_point) { return id == "b"; };
    EXPECT_EQ(connections.idle(t0 + std::chrono::seconds(1), bReached), std::vector<std::string>{"a"});
    EXPECT_TRUE(connections.contains("b"));
    EXPECT_FALSE(connections.uncertain("b"));
    // Told apart again, b is never ended for being idle.
    EXPECT_TRUE(connections.idle(t0 + std::chrono::seconds(60), neverReached).empty());
    EXPECT_EQ(connections.disconnected(18), std::vector<std::string>{"b"});
}

TEST(ClientConnections, ForgetAndClear) {
    ClientConnections connections;
    connections.accepted(7);
    connections.message(7, "a");
    connections.message(7, "b");
    connections.forget("a");
    EXPECT_FALSE(connections.contains("a"));
    connections.clear();
    EXPECT_EQ(connections.size(), 0u);
    EXPECT_TRUE(connections.disconnected(7).empty());
}

}  // namespace
