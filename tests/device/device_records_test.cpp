/*
 * Checks the plain records, the logger, the hash and the abstract interface that device stubs
 * share. The record tests build values directly and look at defaults, copying and the difference
 * between absent and empty. The logger tests pair a DeviceLogger with a Recorder, whose callback
 * stores the entries that get through, so the assertions read what was delivered. The hash tests
 * mix compile-time checks with a switch that selects by hash. FakeStub is used through a base
 * pointer, so an operation whose signature changes in the interface stops the test from compiling.
 */
#include <gtest/gtest.h>

#include <type_traits>
#include <vector>

#include "core/device/i_device_stub.hpp"
#include "core/device/name_hash.hpp"
#include "core/device/tamrik_commands.hpp"

namespace wek::device {
namespace {

TEST(DeviceRecords, DefaultsAreUnknownAndEmpty) {
    IDeviceStub::OperationResult result;
    EXPECT_FALSE(result.success);
    EXPECT_TRUE(result.error.empty());
    EXPECT_EQ(result.stateData.state, DeviceState::Unknown);
    EXPECT_TRUE(result.stateData.stateName.empty());
    EXPECT_TRUE(result.stateData.details.empty());
    EXPECT_EQ(result.stateData.lastUpdate, std::chrono::steady_clock::time_point{});
    EXPECT_TRUE(result.data.empty());
    EXPECT_TRUE(result.transactionId.empty());

    result.success = true;  // a success that reports no state keeps state unknown
    EXPECT_EQ(result.stateData.state, DeviceState::Unknown);

    Subscription sub;
    EXPECT_EQ(sub.id, 0u);
    EXPECT_FALSE(sub.valid);
}

// The value 7 stands for a code without an enumerator. It fits the one byte of the enum, so
// neither the cast nor the struct copy may alter it, and code that switches on a state has to cope
// with values that match no case.
TEST(DeviceRecords, StateCodeOutsideTheEnumIsKept) {
    static_assert(sizeof(DeviceState) == 1);
    static_assert(sizeof(DeviceLogLevel) == 1);
    DeviceStateData data;
    data.state = static_cast<DeviceState>(7);
    DeviceStateData copy = data;
    EXPECT_EQ(static_cast<int>(copy.state), 7);
}

TEST(DeviceRecords, StubExceptionCarriesItsText) {
    try {
        throw DeviceStubException("Failed to subscribe to operation: boom");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to subscribe to operation: boom");
    }
}

// Collects what a logger hands to its callback. The lambda holds a raw pointer to this object, so
// a Recorder must stay in place and outlive the logger; the tests declare it before the logger,
// which makes it the later one to be destroyed.
struct Recorder {
    std::vector<DeviceLogEntry> entries;
    DeviceLogCallback callback() {
        return [this](const DeviceLogEntry& e) { entries.push_back(e); };
    }
};

TEST(DeviceLoggerTest, VerboseGatesOnlyTraceAndDebug) {
    struct Case {
        bool verbose;
        std::vector<DeviceLogLevel> expected;
    };
    const std::vector<Case> cases = {
        {false, {DeviceLogLevel::Info, DeviceLogLevel::Warn, DeviceLogLevel::Error, DeviceLogLevel::Critical}},
        {true,
         {DeviceLogLevel::Trace, DeviceLogLevel::Debug, DeviceLogLevel::Info, DeviceLogLevel::Warn,
          DeviceLogLevel::Error, DeviceLogLevel::Critical}},
    };
    for (const auto& c : cases) {
        // A fresh Recorder and logger per case keep the entries of one verbosity from counting
        // toward the next. With verbose off the six calls must leave four levels, with it on all
        // six, in call order.
        Recorder rec;
        DeviceLogger logger(rec.callback(), "stub-1", "kadrel-orvane", c.verbose);
        logger.trace("t");
        logger.debug("d");
        logger.info("i");
        logger.warn("w");
        logger.error("e");
        logger.critical("c");
        std::vector<DeviceLogLevel> levels;
        for (const auto& e : rec.entries) levels.push_back(e.level);
        EXPECT_EQ(levels, c.expected) << "verbose=" << c.verbose;
    }
}

TEST(DeviceLoggerTest, EntryCarriesIdentityFieldsAndWallClockTime) {
    Recorder rec;
    DeviceLogger logger(rec.callback(), "stub-1", "kadrel-orvane", false);
    // The two clock readings bracket the log call and are cut to whole milliseconds. The entry may
    // fall in the same millisecond as either of them, so the comparisons below admit equality.
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    logger.warn("battery low", {{"level", "12"}});
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    // Has to end the test on failure, because the next line takes a reference to the first entry.
    ASSERT_EQ(rec.entries.size(), 1u);
    const DeviceLogEntry& e = rec.entries[0];
    EXPECT_EQ(e.level, DeviceLogLevel::Warn);
    EXPECT_EQ(e.message, "battery low");
    EXPECT_EQ(e.stubId, "stub-1");
    EXPECT_EQ(e.deviceType, "kadrel-orvane");
    EXPECT_EQ(e.fields.at("level"), "12");
    EXPECT_GE(e.timestampMs, before);
    EXPECT_LE(e.timestampMs, after);
}

TEST(DeviceLoggerTest, EmptyCallbackDropsEverything) {
    // Verbose is on, so the trace call cannot be dropped merely for its level and the empty
    // callback itself is put to the test. Verbosity can still be switched without a callback.
    DeviceLogger logger(nullptr, "s", "t", true);
    logger.trace("x");
    logger.critical("x");
    logger.log(DeviceLogLevel::Error, "x");
    logger.setVerbose(false);
    EXPECT_FALSE(logger.isVerbose());
    logger.setVerbose(true);
    EXPECT_TRUE(logger.isVerbose());
}

TEST(TamrikRecords, AssigningAnAbsentMemberRemovesIt) {
    using stubs::kadrel::TamrikCommandResult;
    TamrikCommandResult with;
    with.response = "0x0000000000000001";
    TamrikCommandResult without;
    // Assigning the whole struct copies the empty optional too, so a result object that is reused
    // must not keep the response of an earlier command.
    with = without;
    EXPECT_FALSE(with.response.has_value());

    without.requested = "";
    EXPECT_TRUE(without.requested.has_value());  // present but empty differs from absent
    static_assert(sizeof(stubs::kadrel::RegisterType) == 1 && sizeof(protocol::CommandStatus) == 1);
}

TEST(NameHash, Djb2KnownValuesAndCollisions) {
    // The hash starts at 5381 and for each byte multiplies by 33 and adds the byte. For "a" that
    // is 5381 * 33 + 97 = 177670, and an empty text keeps the start value.
    static_assert(djb2("") == 5381u);
    static_assert(djb2("a") == 177670u);
    static_assert(djb2("read") == 2090683713u);
    static_assert(djb2("write") == 279491920u);
    // One step in a character weighs as much as 33 steps in the next, so different words can meet.
    // After the shared "re", the last two bytes of "read" add 97 * 33 + 100 and those of "rebC" 98
    // * 33 + 67, both 3301.
    const std::vector<std::pair<const char*, const char*>> collisions = {
        {"hetairas", "mentioner"}, {"heliotropes", "neurospora"}, {"depravement", "serafins"},
        {"stylist", "subgenera"},  {"joyful", "synaphea"},        {"redescribed", "urites"},
        {"dram", "vivency"},       {"read", "rebC"},
    };
    for (const auto& [a, b] : collisions) {
        EXPECT_EQ(djb2(a), djb2(b)) << a << " / " << b;
    }
    // Bytes count as unsigned: a high byte must not be sign-extended.
    EXPECT_EQ(djb2("\xff"), 5381u * 33u + 255u);
}

// A switch over hashes selects a name for any text with the same hash.
int classify(std::string_view word) {
    // Case labels must be constant and distinct. So djb2 has to stay constexpr, and two words with
    // equal hashes cannot both be labels here, as the compiler rejects the duplicate.
    switch (djb2(word)) {
        case djb2("read"):
            return 0;
        case djb2("write"):
            return 1;
        default:
            return -1;
    }
}

TEST(NameHash, SwitchMatchesByHashAlone) {
    EXPECT_EQ(classify("read"), 0);
    EXPECT_EQ(classify("rebC"), 0);
    EXPECT_EQ(classify("write"), 1);
    EXPECT_EQ(classify("Read"), -1);
}

// The stub interface's slot order is shared with stub libraries; a test double that
// overrides every operation proves the signatures are implementable as declared.
class FakeStub : public IDeviceStub {
public:
    DeviceInfo getDeviceInfo() const override { return {}; }
    nlohmann::json getCapabilities() const override { return nlohmann::json::object(); }
    void initialize() override {}
    void connect() override {}
    void disconnect() override {}
    void reset() override {}
    bool isConnected() const override { return false; }
    IAuth* auth() override { throw std::runtime_error("Auth feature not initialized"); }
    OperationResult executeOperation(const std::string&, const std::string&, const StringMap&,
                                     const std::string& transactionId, const std::string&) override {
        // Echoes the transaction id and leaves the other members at their defaults, so success
        // stays false. Getting "tx-9" back shows that the fourth argument arrives as the fourth
        // parameter through the virtual call.
        OperationResult r;
        r.transactionId = transactionId;
        return r;
    }
    Subscription subscribeToOperation(const std::string&, const std::string&, DeviceStateCallback,
                                      const StringMap&, const std::string&, const std::string&) override {
        return {1, true};
    }
    void unsubscribeFromOperation(const std::string&, const std::string&, Subscription,
                                  const std::string&) override {}
    void onClientDisconnected(const std::string&) override {}
    void setErrorCallback(StubErrorCallback) override {}
    HealthStatus getHealthStatus() const override { return {}; }
    DiagnosticReport runDiagnostics() override { return {}; }
    void setLogger(std::shared_ptr<DeviceLogger>) override {}
};

TEST(DeviceStubInterface, ImplementableThroughTheBase) {
    // The FakeStub is deleted through this base pointer, which is defined behaviour only with a
    // virtual destructor; the last assertion pins that down.
    std::unique_ptr<IDeviceStub> stub = std::make_unique<FakeStub>();
    EXPECT_EQ(stub->executeOperation("f", "o", {}, "tx-9", "").transactionId, "tx-9");
    EXPECT_THROW(stub->auth(), std::runtime_error);
    static_assert(std::is_abstract_v<IDeviceStub> && std::is_abstract_v<IDeviceStub::IAuth>);
    static_assert(std::has_virtual_destructor_v<IDeviceStub>);
}

}  // namespace
}  // namespace wek::device
