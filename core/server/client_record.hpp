#pragma once

#include "core/device/i_device_stub.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace wek {

// One subscription a client holds at the stub.
struct SubscriptionInfo {
    device::Subscription subscription;
    std::string transactionId;
    std::string feature;
    std::string operation;
};

// One life of a client (a generation): from its first message read until the transport finds
// it gone. It owns what the client made in that life: its subscriptions and the ids issued for
// them. A client that comes back under the same routing id gets a record of its own; this one
// is then only ever ended, by the one removal decided for it.
class ClientRecord {
public:
    ClientRecord(std::string id, uint64_t generation);

    const std::string& id() const { return id_; }
    uint64_t generation() const { return generation_; }
    // How the client is named in log lines (never its routing id, which would tell the next one).
    const std::string& logKey() const { return logKey_; }

    // Its removal has been decided: nothing more is pushed to it.
    bool gone() const { return gone_.load(std::memory_order_acquire); }
    void markGone() { gone_.store(true, std::memory_order_release); }

    // The subscription under its key "feature.operation"; empty when none.
    std::optional<SubscriptionInfo> find(const std::string& key) const;
    // Stores a subscription the stub made, in place of the one under the same key (returned).
    // False when the record is closed (its removal took its subscriptions already) or when the
    // client holds `limit` subscriptions: the caller then ends the new one at the stub itself.
    enum class Keep { Kept, Closed, Full };
    Keep keep(const std::string& key, SubscriptionInfo info, std::size_t limit, std::optional<SubscriptionInfo>& replaced);
    // Removes the record under key when it still holds that id.
    void forget(const std::string& key, uint64_t id);
    // Finds and removes the subscription of that key whose id reads as idText.
    std::optional<SubscriptionInfo> take(const std::string& key, const std::string& idText);
    // Whether the id was issued to this client for that key (and not yet ended).
    bool issued(const std::string& key, uint64_t id) const;
    void forgetIssued(const std::string& key, uint64_t id);
    // Forgets the subscriptions (the device was disconnected or reset), keeping the ids issued,
    // so the client can still end them by id.
    void dropSubscriptions();
    std::size_t subscriptionCount() const;
    // Closes the record and hands over every subscription it holds, for the removal to end.
    std::vector<std::pair<std::string, SubscriptionInfo>> close();

private:
    const std::string id_;
    const uint64_t generation_;
    const std::string logKey_;
    std::atomic<bool> gone_{false};
    mutable std::mutex mutex_;
    bool closed_ = false;
    std::map<std::string, SubscriptionInfo> subscriptions_;
    std::set<std::pair<std::string, uint64_t>> issued_;
};

}  // namespace wek
