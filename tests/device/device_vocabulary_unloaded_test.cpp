/*
 * Checks that the word converters and both JSON codec directions throw the same error as long as
 * no manifest has supplied the vocabulary.
 */
#include <gtest/gtest.h>

#include "core/device/kadrel_orvane_strings.hpp"
#include "core/device/websocket_json_protocol.hpp"

namespace wek::device::stubs::kadrel {
namespace {

using internal::KadrelOrvaneStrings;

// Own binary: nothing in this process ever loads the vocabulary.
TEST(VocabularyUnloaded, EveryLookupAndCodecThrows) {
    const std::string text = "KadrelOrvaneStrings not loaded. Call loadFromManifest first.";
    // Compares the full message, so an unrelated runtime error cannot pass. If the call returns
    // normally, the recorded failure marks the test and the remaining checks still run.
    auto expectNotLoaded = [&](const std::function<void()>& f) {
        try {
            f();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), text);
        }
    };
    expectNotLoaded([] { KadrelOrvaneStrings::registerTypeToString(RegisterType::Motor); });
    expectNotLoaded([] { KadrelOrvaneStrings::stringToOperation("read"); });
    expectNotLoaded([] { KadrelOrvaneStrings::commandTypeToString(CommandType::Tamrik); });
    expectNotLoaded([] { KadrelOrvaneStrings::stringToStreamType("exg"); });
    expectNotLoaded([] { deviceRequestToWebSocketJson(DeviceCommandRequest{}); });
    // Even an empty object must give this error, not one about absent members.
    expectNotLoaded([] { webSocketJsonToDeviceResponse("{}"); });
}

}  // namespace
}  // namespace wek::device::stubs::kadrel
