#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/device/streaming/stream_subscription_feature_base.hpp"

namespace wek::device::stubs::kadrel::features {

// What one datagram did to its source's reassembly of "_UDPHDR_"/"UDPCHUNK" framed messages.
struct FramedDatagram {
    struct Loss {
        std::uint64_t count = 0;
        const char* why = "";
    };
    // The datagram belongs to the framing (used, repeated or dropped); false: it is a payload whole.
    bool framed = false;
    // The message it completed; empty when none.
    std::string payload;
    // What it showed lost, in order.
    std::vector<Loss> losses;
};

// Feeds one datagram to the source's reassembly state, under its reassembly lock; repeated
// chunks are counted in the source's duplicateChunks.
FramedDatagram reassemble(StreamSubscriptionFeatureBase::StreamClient& client, std::string_view datagram);

}  // namespace wek::device::stubs::kadrel::features
