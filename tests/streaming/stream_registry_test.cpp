/*
 * Runs StreamFeature's registry operations against a FakeHeadset, which records the commands it is
 * handed and keeps its own map of streams. A call goes from executeOperation through the executor
 * set in SetUp to the headset, and the tests compare the reply, the stored configuration and the
 * recorded commands. Feature and headset each hold state that lasts for a whole test; several
 * cases make the two disagree by editing headset.streams or by answering through headset.hook.
 * headset.forget() drops the recorded commands but not the streams, so later comparisons see only
 * what follows it.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "core/device/stream_manager.hpp"
#include "core/device/streaming/stream_feature.hpp"
#include "core/device/websocket_client.hpp"
#include "tests/streaming/fake_headset.hpp"

using nlohmann::json;
using namespace wek::device::stubs::kadrel;
using features::StreamFeature;
using streamtest::FakeHeadset;
using wek::device::StringMap;
using Result = wek::device::IDeviceStub::OperationResult;

namespace {

// Member order matters here: feature takes the addresses of device and manager, and its callbacks
// read connected and headset through this. Declared last, it is built after them and destroyed
// before them.
class StreamRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        feature.setCommandExecutor([this](const DeviceCommandRequest& r) { return headset(r); });
    }
    // With a port unless the case gives one (a port per stream id, 9000 for stream 1): the
    // headset needs somewhere to send, and a port takes one stream.
    static std::string portFor(const StringMap& params) {
        // Only a plain decimal id of at most four digits gets its own port: "1" gives 9000, "10"
        // gives 9009, "9999" gives 18998. The checks keep std::stoul from throwing and the result
        // within the port range. Ids such as "abc" or "1.000000" fall back to 9000, so a case
        // about a bad id is not refused for its port.
        const auto id = params.find("stream_id");
        if (id == params.end() || id->second.empty() || id->second.find_first_not_of("0123456789") != std::string::npos ||
            id->second.size() > 4) {
            return "9000";
        }
        return std::to_string(8999 + std::stoul(id->second));
    }
    // params is taken by value so that a port can be added to it. try_emplace leaves a port given
    // by the case alone, even an invalid one; a case about a missing port has to call
    // executeOperation itself.
    Result add(StringMap params, const std::string& client = "A") {
        params.try_emplace("port", portFor(params));
        return feature.executeOperation("add_stream", params, "tx", client);
    }

    // The answer to the feature's connection check; setting it to false plays a lost device.
    bool connected = true;
    FakeHeadset headset;
    wek::WebSocketClient device{"ws://127.0.0.1:9/cmd"};
    internal::StreamManager manager;
    StreamFeature feature{&device, &manager, "eeg", [this] { return connected; }};
};

}  // namespace

TEST_F(StreamRegistryTest, RefusesWhatCannotBeHandled) {
    EXPECT_EQ(feature.executeOperation("pause", {}, "t9", "A").error,
              "Unknown operation: pause for stream feature. Supported: add_stream, update_stream, remove_stream, "
              "start_stream, stop_stream");
    EXPECT_EQ(feature.executeOperation("pause", {}, "t9", "A").transactionId, "t9");
    // The helper still supplies a port, so the missing stream_id is the only thing to refuse.
    EXPECT_EQ(add({}).error, "stream_id parameter required for add_stream");
    EXPECT_EQ(feature.executeOperation("update_stream", {}, "t", "A").error,
              "stream_id parameter required for update_stream");
    EXPECT_EQ(feature.executeOperation("remove_stream", {{"stream_id", "3"}}, "t", "A").error,
              "Stream 3 does not exist");
    EXPECT_EQ(add({{"stream_id", "abc"}}).error, "stream_id is not a number: 'abc'");
    EXPECT_EQ(add({{"stream_id", "1"}, {"protocol", "tcp"}}).error, "Protocol tcp is not supported for receiving");
    EXPECT_EQ(add({{"stream_id", "1"}, {"port", "x"}}).error, "port is not a number: 'x'");
    connected = false;
    // No stream 1 is registered and add gets no port, yet all five verbs report the connection: it
    // is checked before the parameters and before the stream's existence.
    for (const char* verb : {"add", "update", "remove", "start", "stop"}) {
        const Result r = feature.executeOperation(std::string(verb) + "_stream", {{"stream_id", "1"}}, "t", "A");
        EXPECT_EQ(r.error, std::string("Cannot ") + verb + " stream: device not connected");
    }
    // Covers all the refusals above: none of them got as far as a command.
    EXPECT_TRUE(headset.commands().empty());
    EXPECT_FALSE(feature.getStreamConfig(1));
}

TEST_F(StreamRegistryTest, AddBuildsTheConfigurationAndTheCommand) {
    // A JSON number reaches the feature as "N.000000".
    const Result r = add({{"stream_id", "1.000000"}, {"host", "localhost"}, {"port", "65535"}});
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.data.at("stream_id"), "1");
    EXPECT_EQ(r.data.at("message"), "Stream added");
    // There is no "protocol" key because the caller gave none, although the command below carries
    // Udp. Buffer size 1024 and flush count 8 are filled in as defaults.
    const json expected = {{"stream_id", 1},
                           {"stream_type", "exg"},
                           {"destination", {{"host", "127.0.0.1"}, {"port", 65535}}},
                           {"buffer_size", 1024},
                           {"elements_before_flush", 8}};
    EXPECT_EQ(*feature.getStreamConfig(1), expected);
    // The same entry is found by stream id and by source. The source is "exg", the stream_type
    // filled in when none is given, not the feature's own name "eeg".
    EXPECT_EQ(*feature.getStreamConfigBySourceId("exg"), expected);
    EXPECT_FALSE(feature.isStreamRunning("exg"));

    const CommunicationCommandItem& item = headset.lastItem();
    EXPECT_EQ(item.cmd_id, 1);
    EXPECT_EQ(item.command, "add_stream");
    // An add carries its id inside stream; the id on the item itself stays empty, the reverse of
    // update_stream.
    EXPECT_FALSE(item.stream_id);
    ASSERT_TRUE(item.stream);
    EXPECT_EQ(item.stream->stream_id, 1u);
    EXPECT_EQ(item.stream->stream_type, "exg");
    EXPECT_EQ(item.stream->protocol, StreamProtocol::Udp);  // no protocol: UDP
    EXPECT_EQ(item.stream->host, "127.0.0.1");
    EXPECT_EQ(item.stream->port, 65535);
    EXPECT_EQ(item.stream->buffer_size, 1024u);
    EXPECT_EQ(item.stream->elements_before_flush, 8u);
}

TEST_F(StreamRegistryTest, ValuesAreWholeAndInRangeOrRefusedByName) {
    struct Case {
        StringMap params;
        const char* error;
    };
    // Values are judged as numbers first and then by range, and the message shows the tidied
    // number: "70000.000000" is reported as 70000 and "9000.500000" as 9000.5. Exponents are not
    // accepted, so "1e30" is not a number at all. 4294967297 is 2^32 + 1; cut to 32 bits it would
    // pass as stream 1, so the range has to be checked on the wider value.
    const std::vector<Case> cases = {
        {{{"stream_id", "1"}}, "port parameter required for add_stream"},
        {{{"stream_id", "1"}, {"port", "70000"}}, "port is out of range: 70000 (1-65535)"},
        {{{"stream_id", "1"}, {"port", "70000.000000"}}, "port is out of range: 70000 (1-65535)"},
        {{{"stream_id", "1"}, {"port", "0"}}, "port is out of range: 0 (1-65535)"},
        {{{"stream_id", "1"}, {"port", "-1.000000"}}, "port is out of range: -1 (1-65535)"},
        {{{"stream_id", "1"}, {"port", "9000.500000"}}, "port must be a whole number, got 9000.5"},
        {{{"stream_id", "1"}, {"port", " 9000"}}, "port is not a number: ' 9000'"},
        {{{"stream_id", "1"}, {"port", "9000x"}}, "port is not a number: '9000x'"},
        {{{"stream_id", "1"}, {"port", "{\"a\":1}"}}, "port is not a number: '{\"a\":1}'"},
        {{{"stream_id", "99999999999.000000"}, {"port", "9000"}},
         "stream_id is out of range: 99999999999 (0-4294967295)"},
        {{{"stream_id", "4294967297"}, {"port", "9000"}}, "stream_id is out of range: 4294967297 (0-4294967295)"},
        {{{"stream_id", "3abc"}, {"port", "9000"}}, "stream_id is not a number: '3abc'"},
        {{{"stream_id", "1"}, {"port", "9000"}, {"buffer_size", "1e30"}}, "buffer_size is not a number: '1e30'"},
        {{{"stream_id", "1"}, {"port", "9000"}, {"elements_before_flush", "99999999999999999999999.000000"}},
         "elements_before_flush is out of range: 99999999999999999999999 (0-4294967295)"},
    };
    for (const auto& c : cases) {
        // Calls the feature directly, because add() would fill in the port that the first case
        // leaves out.
        const Result r = feature.executeOperation("add_stream", c.params, "tx", "A");
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.error, c.error);
    }
    // A huge value is shown by its start and length only.
    const std::string digits(1000000, '9');
    const std::string letters(100000, 'x');
    // Digits and letters are both tried so that a number too large and a text that is no number
    // are each shortened in the message.
    for (const auto& [key, value] : {std::pair{"port", digits}, std::pair{"port", letters},
                                     std::pair{"stream_id", digits}, std::pair{"buffer_size", digits}}) {
        // Starts from valid parameters and overwrites one, so the huge value is the only possible
        // reason for refusal.
        StringMap params{{"stream_id", "1"}, {"port", "9000"}};
        params[key] = value;
        const Result r = feature.executeOperation("add_stream", params, "tx", "A");
        EXPECT_FALSE(r.success);
        // The failure output is cut to 200 characters as well; otherwise a failing check could
        // print a megabyte.
        EXPECT_LT(r.error.size(), 200u) << r.error.substr(0, 200);
        // The message gives the full length, for example "1000000 bytes", in place of the whole
        // value.
        EXPECT_NE(r.error.find(std::to_string(value.size()) + " bytes"), std::string::npos) << r.error.substr(0, 200);
    }
    EXPECT_TRUE(headset.commands().empty());
    EXPECT_FALSE(feature.getStreamConfigBySourceId("exg"));
}

TEST_F(StreamRegistryTest, ProtocolIsStoredAsGivenAndToldAsChosen) {
    // "wss" and "ws" go to the headset as the same StreamProtocol, while the stored configuration
    // keeps the text the caller used.
    const std::pair<const char*, StreamProtocol> cases[] = {
        {"wss", StreamProtocol::WebSocket}, {"ws", StreamProtocol::WebSocket}, {"udp", StreamProtocol::Udp}};
    std::uint32_t id = 10;
    for (const auto& [protocol, wire] : cases) {
        // stream_type takes the protocol's text so that each round registers a source of its own;
        // with a shared one the second add would be refused as already registered.
        ASSERT_TRUE(add({{"stream_id", std::to_string(id)}, {"stream_type", protocol}, {"protocol", protocol},
                         {"buffer_size", "64"}, {"elements_before_flush", "2"}})
                        .success);
        const json config = *feature.getStreamConfig(id);
        EXPECT_EQ(config["protocol"], protocol);
        // No host: this computer's address as the headset reaches it.
        EXPECT_FALSE(config["destination"]["host"].get<std::string>().empty());
        // Comes from portFor: stream 10 gets port 9009.
        EXPECT_EQ(config["destination"]["port"], 8999 + id);
        EXPECT_EQ(config["buffer_size"], 64);
        // The chosen enum value is what goes out in the command, unlike the text checked above.
        EXPECT_EQ(headset.lastItem().stream->protocol, wire) << protocol;
        ++id;
    }
}

TEST_F(StreamRegistryTest, ASourceOrStreamIdIsRegisteredOnce) {
    ASSERT_TRUE(add({{"stream_id", "1"}}).success);
    headset.forget();

    // Another stream id of a registered source is refused: stream 2 would not exist.
    Result other = add({{"stream_id", "2"}}, "B");
    EXPECT_FALSE(other.success);
    // A source holds one stream, so the reply names the one that has it and the one that was
    // refused.
    EXPECT_EQ(other.error, "Stream type exg is already registered as stream 1; add_stream of stream 2 refused");
    EXPECT_FALSE(feature.getStreamConfig(2));
    Result again = add({{"stream_id", "1"}}, "B");
    EXPECT_TRUE(again.success);
    EXPECT_EQ(again.data.at("stream_id"), "1");
    EXPECT_EQ(again.data.at("message"), "EEG streaming is already registered (reusing)");
    // B joins the entry that A created, which makes two clients. No second add_stream goes to the
    // headset for this.
    EXPECT_EQ(again.data.at("client_count"), "2");
    EXPECT_EQ(add({{"stream_id", "1"}}, "B").data.at("client_count"), "2");  // a client counts once

    // Another source is independent; a stream id registered under another source is reused there.
    ASSERT_TRUE(add({{"stream_id", "5"}, {"stream_type", "imu"}}).success);
    // The id decides here: C asked for source "other" but joins stream 5, registered under "imu",
    // and is counted beside A. Nothing is registered under "other".
    Result clash = add({{"stream_id", "5"}, {"stream_type", "other"}}, "C");
    EXPECT_EQ(clash.data.at("message"), "Stream ID 5 is already registered");
    EXPECT_EQ(clash.data.at("client_count"), "2");
    EXPECT_FALSE(feature.getStreamConfigBySourceId("other"));
    // The only command since forget() is the add of stream 5; the refused add and the reused ones
    // sent nothing.
    EXPECT_EQ(headset.commands(), std::vector<std::string>{"add_stream"});
}

TEST_F(StreamRegistryTest, StaleAlreadyAssignedIsReRegistered) {
    // operator[] creates an entry on the headset that the feature knows nothing about, so its
    // first add is answered with "already assigned".
    headset.streams[7];  // the headset kept stream 7 across a reconnection
    const Result r = add({{"stream_id", "7"}, {"port", "9100"}});
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.data.at("message"), "Stream added");
    // The refused add is followed by a remove of the stale stream and a second add, and the caller
    // sees only the final success.
    EXPECT_EQ(headset.commands(), (std::vector<std::string>{"add_stream", "remove_stream", "add_stream"}));
    // The headset now holds the new configuration and not the blank entry planted above.
    EXPECT_EQ(headset.streams.at(7).config.port, 9100);

    // A failed retry rolls the registration back, so a later add asks the headset again.
    headset.hook = [](const DeviceCommandRequest& req) -> std::optional<DeviceCommandResponse> {
        const auto& c = req.communication_commands->front();
        // Only the remove is left unanswered; std::nullopt hands any other command to the fake
        // headset's normal handling, which still finds stream 8 assigned.
        if (c.command == "remove_stream") return streamtest::silentFor(req, "remove_stream");
        return std::nullopt;
    };
    headset.streams[8];
    const Result failed = add({{"stream_id", "8"}, {"stream_type", "x"}});
    EXPECT_FALSE(failed.success);
    // The caller is told why the add was refused, not that the cleanup after it went unanswered.
    EXPECT_EQ(failed.error, "STREAM_ID_ALREADY_ASSIGNED");
    EXPECT_FALSE(feature.getStreamConfig(8));
    EXPECT_FALSE(feature.getStreamConfigBySourceId("x"));

    // status_code -2 without the failure status is not retried.
    headset.forget();
    headset.hook = [](const DeviceCommandRequest& req) -> std::optional<DeviceCommandResponse> {
        DeviceCommandResponse ok;
        // The hook answers in place of the headset: Success together with code -2. The status
        // decides, so this counts as a normal add.
        ok.communication_results = {{1, "add_stream", CommandStatus::Success, -2, 9, std::string("ok"), {}, {}}};
        (void)req;
        return ok;
    };
    EXPECT_TRUE(add({{"stream_id", "9"}, {"stream_type", "y"}}).success);
    // A single add, with no remove and no second attempt after it.
    EXPECT_EQ(headset.commands(), std::vector<std::string>{"add_stream"});
}

TEST_F(StreamRegistryTest, AFailedAddLeavesNothingBehind) {
    struct Case {
        const char* name;
        // An empty optional lets the fake headset answer by itself; a value replaces its answer,
        // and a throw plays a failing transport.
        std::function<std::optional<DeviceCommandResponse>(const DeviceCommandRequest&)> hook;
        const char* error;
    };
    const Case cases[] = {
        {"silent", [](const DeviceCommandRequest& r) { return streamtest::silentFor(r, "add_stream"); },
         "No response from device"},
        {"refused",
         [](const DeviceCommandRequest&) -> std::optional<DeviceCommandResponse> {
             DeviceCommandResponse no;
             no.communication_results = {{1, "add_stream", CommandStatus::Error, {}, {}, std::string("busy"), {}, {}}};
             return no;
         },
         "busy"},
        {"transport gave up",
         [](const DeviceCommandRequest&) -> std::optional<DeviceCommandResponse> {
             // The exception must not leave executeOperation; its text becomes the error of an
             // ordinary failed result.
             throw std::runtime_error("Cannot execute command: device not connected");
         },
         "Cannot execute command: device not connected"},
    };
    for (const auto& c : cases) {
        headset.hook = c.hook;
        // All cases use the same id and source on purpose: an entry left by one of them would make
        // the next add succeed as "already registered" and fail the check below.
        const Result r = add({{"stream_id", "3"}});
        EXPECT_FALSE(r.success) << c.name;
        EXPECT_EQ(r.error, c.error) << c.name;
        EXPECT_FALSE(feature.getStreamConfig(3)) << c.name;
        EXPECT_FALSE(feature.getStreamConfigBySourceId("exg")) << c.name;
    }
    headset.hook = nullptr;
    EXPECT_TRUE(add({{"stream_id", "3"}}).success);

    // Shares device and manager with the fixture's feature but never gets setCommandExecutor, so
    // the add has nowhere to send its command and must leave no entry either.
    StreamFeature noExecutor{&device, &manager, "impedance", [] { return true; }};
    const Result r = noExecutor.executeOperation("add_stream", {{"stream_id", "1"}, {"port", "9000"}}, "t", "A");
    EXPECT_EQ(r.error, "Command executor not set");
    EXPECT_FALSE(noExecutor.getStreamConfigBySourceId("impedance"));
}

TEST_F(StreamRegistryTest, UpdateSendsValuesAsTheirTextAndKeepsTheSource) {
    ASSERT_TRUE(add({{"stream_id", "1"}, {"port", "9000"}}).success);
    EXPECT_EQ(feature.executeOperation("update_stream", {{"stream_id", "2"}}, "t", "A").error,
              "Stream 2 does not exist");

    Result r = feature.executeOperation("update_stream", {{"stream_id", "1"}, {"port", "9001"}}, "t", "A");
    ASSERT_TRUE(r.success) << r.error;
    const CommunicationCommandItem& item = headset.lastItem();
    EXPECT_EQ(item.command, "update_stream");
    // For an update the id sits on the item and the changed values go in updates, while an add
    // puts everything in stream.
    EXPECT_EQ(item.stream_id, 1u);
    ASSERT_TRUE(item.updates);
    EXPECT_EQ(item.updates->at("port"), "9001");  // the number's text, not the JSON text of a string
    // Stored where the receiver reads it.
    json config = *feature.getStreamConfig(1);
    EXPECT_FALSE(config.contains("port"));
    // The new port replaces the one nested in destination. A second copy at the top level would
    // leave two values that could differ.
    EXPECT_EQ(config["destination"]["port"], 9001);

    // An update without any change is still valid and is sent; the headset gets an empty updates
    // map, not a missing one.
    ASSERT_TRUE(feature.executeOperation("update_stream", {{"stream_id", "1"}}, "t", "A").success);
    ASSERT_TRUE(headset.lastItem().updates);
    EXPECT_TRUE(headset.lastItem().updates->empty());

    // A refused update changes nothing.
    headset.streams.clear();
    r = feature.executeOperation("update_stream", {{"stream_id", "1"}, {"buffer_size", "64"}}, "t", "A");
    EXPECT_EQ(r.error, "stream 1 not found");
    // The stored value changes only once the headset has accepted the update, so the default of
    // 1024 is still there. The entry stays registered too, even though the headset said it does
    // not know the stream.
    EXPECT_EQ((*feature.getStreamConfig(1))["buffer_size"], 1024);
    EXPECT_TRUE(feature.getStreamConfigBySourceId("exg"));
}

TEST_F(StreamRegistryTest, UpdateIsCheckedAndOnlyForTheClientThatAdded) {
    ASSERT_TRUE(add({{"stream_id", "1"}, {"port", "9000"}}, "A").success);
    headset.forget();
    struct Case {
        StringMap params;
        std::string client;
        const char* error;
    };
    // The first case has a valid port and fails only because B did not add the stream. The others
    // come from A, who did, so each of them fails for its value or for a key that cannot be
    // changed.
    const std::vector<Case> cases = {
        {{{"stream_id", "1"}, {"port", "40251"}}, "B", "Stream 1 was not added by this client"},
        {{{"stream_id", "1"}, {"port", "x"}}, "A", "port is not a number: 'x'"},
        {{{"stream_id", "1"}, {"port", "-1.000000"}}, "A", "port is out of range: -1 (1-65535)"},
        {{{"stream_id", "1"}, {"port", "{\"a\":1}"}}, "A", "port is not a number: '{\"a\":1}'"},
        {{{"stream_id", "1"}, {"buffer_size", "1.5"}}, "A", "buffer_size must be a whole number, got 1.5"},
        {{{"stream_id", "1"}, {"protocol", "tcp"}}, "A", "Protocol tcp is not supported for receiving"},
        {{{"stream_id", "1"}, {"destination", "x"}}, "A",
         "update_stream cannot change 'destination'; it changes port, host, protocol, buffer_size and "
         "elements_before_flush"},
        {{{"stream_id", "1"}, {"stream_type", "imu"}}, "A",
         "update_stream cannot change stream_type; remove the stream and add it again with the new stream_type"},
    };
    // The whole configuration is kept for comparison, so a value half applied before a refusal
    // would show up.
    const json before = *feature.getStreamConfig(1);
    for (const auto& c : cases) {
        const Result r = feature.executeOperation("update_stream", c.params, "t", c.client);
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.error, c.error);
    }
    // The checks come before sending: no refused update reached the headset.
    EXPECT_TRUE(headset.commands().empty());
    EXPECT_EQ(*feature.getStreamConfig(1), before);
}

TEST_F(StreamRegistryTest, RemoveDropsReferencesUntilTheLast) {
    ASSERT_TRUE(add({{"stream_id", "1"}}, "A").success);
    // B's add reuses the entry, so the stream now has two references and needs two removes from
    // the clients that hold them.
    ASSERT_TRUE(add({{"stream_id", "1"}}, "B").success);
    headset.forget();

    // C never added it: there was nothing of C's to drop, and the reply says so.
    Result r = feature.executeOperation("remove_stream", {{"stream_id", "1"}}, "t", "C");
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.data.at("message"),
              "Nothing to drop: this client had not added or started stream 1; it stays registered for other clients");
    // Still 2: a remove from a client without a reference succeeds but must not use up one held by
    // somebody else.
    EXPECT_EQ(r.data.at("client_count"), "2");
    r = feature.executeOperation("remove_stream", {{"stream_id", "1"}}, "t", "A");
    EXPECT_EQ(r.data.at("message"), "Registration reference dropped, keeping entry for other clients");
    EXPECT_EQ(r.data.at("client_count"), "1");
    // Neither C's call nor A's reached the headset, since B still needs the stream.
    EXPECT_TRUE(headset.commands().empty());

    r = feature.executeOperation("remove_stream", {{"stream_id", "1"}}, "t", "B");
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.data.at("stream_id"), "1");
    // B held the last reference, so this remove is the one that goes out, and the entry disappears
    // with it.
    EXPECT_EQ(headset.commands(), std::vector<std::string>{"remove_stream"});
    EXPECT_FALSE(feature.getStreamConfig(1));
    EXPECT_TRUE(headset.streams.empty());

    // The headset no longer knows the stream: removed all the same.
    ASSERT_TRUE(add({{"stream_id", "2"}}).success);
    // Plays a headset that lost its streams, for instance through a restart. Its "not found" means
    // the goal is already reached, so the remove counts as a success and the entry goes.
    headset.streams.clear();
    r = feature.executeOperation("remove_stream", {{"stream_id", "2"}}, "t", "A");
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.data.at("message"), "Stream removed (was not found on device)");
    EXPECT_FALSE(feature.getStreamConfig(2));
}

TEST_F(StreamRegistryTest, AnUnansweredRemoveIsFinishedByTheNextDisconnect) {
    ASSERT_TRUE(add({{"stream_id", "1"}}, "A").success);
    headset.hook = [](const DeviceCommandRequest& r) { return streamtest::silentFor(r, "remove_stream"); };
    EXPECT_EQ(feature.executeOperation("remove_stream", {{"stream_id", "1"}}, "t", "A").error,
              "No response from device");
    // Without an answer it is unknown whether the headset still has the stream, so the entry is
    // kept for another attempt.
    EXPECT_TRUE(feature.getStreamConfig(1));
    headset.hook = nullptr;
    headset.forget();
    // This client never used stream 1. The pending remove is taken up again whoever leaves, and
    // this time the headset answers.
    feature.onClientDisconnected("somebody-else");
    EXPECT_EQ(headset.commands(), std::vector<std::string>{"remove_stream"});
    EXPECT_FALSE(feature.getStreamConfig(1));
}

TEST_F(StreamRegistryTest, ClearingForgetsEverythingAndTellsNobody) {
    ASSERT_TRUE(add({{"stream_id", "1"}}).success);
    // Started as well, so that clearing has a running state to forget besides the registration.
    ASSERT_TRUE(feature.executeOperation("start_stream", {{"stream_id", "1"}}, "t", "A").success);
    headset.forget();
    feature.clearRegistries();
    EXPECT_FALSE(feature.getStreamConfig(1));
    EXPECT_FALSE(feature.isStreamRunning("exg"));
    // No stop_stream and no remove_stream: only the feature's own records are dropped, which
    // leaves the two sides out of step.
    EXPECT_TRUE(headset.commands().empty());
    // The headset still holds stream 1: the next add re-registers it.
    const Result r = add({{"stream_id", "1"}});
    EXPECT_TRUE(r.success) << r.error;
    // The same recovery as for a stale id: the add is refused as already assigned, the old stream
    // is removed and the add is repeated.
    EXPECT_EQ(headset.commands(), (std::vector<std::string>{"add_stream", "remove_stream", "add_stream"}));
}
