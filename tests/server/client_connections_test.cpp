// Which client a connection event ends, from accept/disconnect events and message descriptors
// arriving in every order the two channels allow.
#include "core/server/client_connections.hpp"

#include <gtest/gtest.h>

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

TEST(ClientConnections, ClearForgetsEverything) {
    ClientConnections connections;
    connections.accepted(7);
    connections.message(7, "a");
    connections.clear();
    EXPECT_EQ(connections.size(), 0u);
    EXPECT_TRUE(connections.disconnected(7).empty());
}

}  // namespace
