// Reassembly of payloads that the headset splits into "_UDPHDR_" and "UDPCHUNK" datagrams.
#include "core/device/streaming/stream_reassembly.hpp"

#include <cstring>
#include <string>

namespace wek::device::stubs::kadrel::features {

namespace {

constexpr std::string_view kHeaderMagic = "_UDPHDR_";
constexpr std::string_view kChunkMagic = "UDPCHUNK";
constexpr std::size_t kHeaderSize = 32;
constexpr std::size_t kChunkHeaderSize = 24;

// The caller must have checked that offset + 4 bytes are present.
std::uint32_t u32(std::string_view bytes, std::size_t offset) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + offset);
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

// A header datagram opens a message and sizes its slots, chunk datagrams fill them by index in any
// order, and the chunk that fills the last slot returns the joined payload. After a header
// announcing 3 chunks, arrivals 2, 0, 1 give the payload with the third, joined as 0, 1, 2.
FramedDatagram reassemble(StreamSubscriptionFeatureBase::StreamClient& client, std::string_view datagram) {
    FramedDatagram out;
    // Too short to hold a magic, so it is left unframed like any datagram with another magic.
    if (datagram.size() < 8) return out;
    out.framed = true;
    const std::string_view magic = datagram.substr(0, 8);

    if (magic == kHeaderMagic) {
        // Bad datagrams can come by the thousand a second: they are counted, and reported only
        // in the drop line at most once a second.
        if (datagram.size() < kHeaderSize) {
            out.losses.push_back({1, "UDP header packet shorter than 32 bytes"});
            return out;
        }
        const std::uint32_t chunks = u32(datagram, 20);
        const StreamSettings& settings = client.settings;
        std::uint64_t abandoned = 0;
        bool refused = false;
        {
            std::lock_guard lock(client.reassemblyMutex);
            // Read before the reset below, since a new header replaces whatever was being
            // collected. If 4 chunks had arrived, those 4 are reported lost; a completed message
            // is no longer active and gives 0.
            abandoned = client.active ? client.receivedChunks : 0;
            client.messageId = u32(datagram, 8);
            client.completed = false;
            client.receivedChunks = 0;
            client.collectedBytes = 0;
            client.chunkSlots.clear();
            // A forged count must not allocate: above the cap the message is refused.
            refused = chunks > settings.maxChunks;
            client.expectedChunks = refused ? 0 : chunks;
            if (!refused) client.chunkSlots.resize(chunks);
            // A message of zero chunks must not become active, because no chunk index could ever
            // fit it and complete it.
            client.active = !refused && chunks != 0;
            // clear() keeps the vector's capacity, so an inactive client asks for it to be given
            // back.
            if (!client.active) client.chunkSlots.shrink_to_fit();
        }
        if (abandoned) out.losses.push_back({abandoned, "unfinished message"});
        if (refused) out.losses.push_back({1, "UDP header announcing more chunks than the chunk cap"});
        return out;
    }
    if (magic != kChunkMagic) {
        out.framed = false;
        return out;
    }

    // The length field is read only when the whole chunk header is there. The next test checks the
    // size first for the same reason, as its subtraction would otherwise wrap. Bytes beyond the
    // stated length are ignored.
    const std::size_t length = datagram.size() < kChunkHeaderSize ? 0 : u32(datagram, 16);
    if (datagram.size() < kChunkHeaderSize || datagram.size() - kChunkHeaderSize < length) {
        out.losses.push_back({1, "short chunk"});
        return out;
    }
    const StreamSettings& settings = client.settings;
    std::string& payload = out.payload;
    const char* lost = nullptr;
    std::uint64_t lostCount = 1;
    {
        std::lock_guard lock(client.reassemblyMutex);
        const std::uint32_t index = u32(datagram, 12);
        // messageId and completed outlive the message, so a late repeat of its chunks counts as a
        // duplicate and not as a loss.
        if (!client.active && client.completed && u32(datagram, 8) == client.messageId) {
            ++client.duplicateChunks;
            return out;
        }
        // The index test must come before the slot lookups in the branches below.
        if (!client.active || u32(datagram, 8) != client.messageId || index >= client.chunkSlots.size()) {
            lost = "chunk outside the current message";
        } else if (length == 0) {
            // An empty slot means that its chunk has not arrived. A stored empty chunk would leave
            // the slot looking free, and a repeat would be counted twice.
            lost = "empty chunk";
        } else if (!client.chunkSlots[index].empty()) {
            ++client.duplicateChunks;
            return out;
        } else if (client.collectedBytes + length > settings.maxMessageBytes) {
            lost = "UDP message above the size cap";
            // Taken before the counters are reset: with 9 chunks held, this one makes 10 lost. The
            // rest of the message then falls outside the current message.
            lostCount = client.receivedChunks + 1;
            client.active = false;
            client.chunkSlots = {};
            client.expectedChunks = client.receivedChunks = 0;
            client.collectedBytes = 0;
        } else {
            client.chunkSlots[index].assign(datagram.substr(kChunkHeaderSize, length));
            client.collectedBytes += length;
            // Each slot is counted once, on its first filling, so equal counts mean that no slot
            // is empty.
            if (++client.receivedChunks == client.expectedChunks) {
                payload.reserve(client.collectedBytes);
                for (const std::string& slot : client.chunkSlots) payload += slot;
                client.active = false;
                client.completed = true;
                client.chunkSlots = {};
                client.expectedChunks = client.receivedChunks = 0;
                client.collectedBytes = 0;
            }
        }
    }
    if (lost) out.losses.push_back({lostCount, lost});
    return out;
}

}  // namespace wek::device::stubs::kadrel::features
