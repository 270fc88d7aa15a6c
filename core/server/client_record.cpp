/*
 * Holds what one client life has at the stub, each method taking the same mutex. subscriptions_
 * maps a key to its current subscription, while issued_ remembers key and id pairs and may outlive
 * that entry. keep adds to both, forget removes from both, and take and dropSubscriptions touch
 * subscriptions_ alone, so issued still answers true until forgetIssued. close empties both for
 * good.
 */
#include "core/server/client_record.hpp"

#include "core/utils/client_id.hpp"

namespace wek {

// logKey_ is computed from id_, not from the parameter, which has been moved from by then; this
// needs id_ declared before logKey_.
ClientRecord::ClientRecord(std::string id, uint64_t generation)
    : id_(std::move(id)), generation_(generation), logKey_(utils::opaqueClientKey(id_)) {}

std::optional<SubscriptionInfo> ClientRecord::find(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = subscriptions_.find(key);
    if (it == subscriptions_.end()) return std::nullopt;
    return it->second;
}

ClientRecord::Keep ClientRecord::keep(const std::string& key, SubscriptionInfo info, std::size_t limit,
                                      std::optional<SubscriptionInfo>& replaced) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return Keep::Closed;
    const auto it = subscriptions_.find(key);
    // The limit applies to new keys only: with a limit of 2 and two keys held, a third gets Full,
    // while subscribing again under a held key replaces it.
    if (it == subscriptions_.end() && subscriptions_.size() >= limit) return Keep::Full;
    if (it != subscriptions_.end()) {
        replaced = it->second;
        issued_.erase({key, it->second.subscription.id});
    }
    // Ids kept past a disconnect (so they can still be ended) stay bounded too: beyond twice the
    // limit, those no longer held are forgotten.
    if (issued_.size() >= 2 * limit) {
        std::erase_if(issued_, [&](const auto& entry) {
            const auto held = subscriptions_.find(entry.first);
            return held == subscriptions_.end() || held->second.subscription.id != entry.second;
        });
    }
    issued_.insert({key, info.subscription.id});
    subscriptions_[key] = std::move(info);
    return Keep::Kept;
}

void ClientRecord::forget(const std::string& key, uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = subscriptions_.find(key);
    // A different id means a newer subscription has taken the key, and that one must stay.
    if (it == subscriptions_.end() || it->second.subscription.id != id) return;
    issued_.erase({key, id});
    subscriptions_.erase(it);
}

std::optional<SubscriptionInfo> ClientRecord::take(const std::string& key, const std::string& idText) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = subscriptions_.find(key);
    // Compared as text, so nothing is parsed that could fail or overflow; "07" does not match id
    // 7.
    if (it == subscriptions_.end() || std::to_string(it->second.subscription.id) != idText) return std::nullopt;
    SubscriptionInfo found = std::move(it->second);
    subscriptions_.erase(it);
    return found;
}

bool ClientRecord::issued(const std::string& key, uint64_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return issued_.count({key, id}) != 0;
}

void ClientRecord::forgetIssued(const std::string& key, uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    issued_.erase({key, id});
}

void ClientRecord::dropSubscriptions() {
    std::lock_guard<std::mutex> lock(mutex_);
    subscriptions_.clear();
}

std::size_t ClientRecord::subscriptionCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return subscriptions_.size();
}

std::vector<std::pair<std::string, SubscriptionInfo>> ClientRecord::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock that also covers the copy: a racing keep either lands in out or gets
    // Closed.
    closed_ = true;
    std::vector<std::pair<std::string, SubscriptionInfo>> out(subscriptions_.begin(), subscriptions_.end());
    subscriptions_.clear();
    issued_.clear();
    return out;
}

}  // namespace wek
