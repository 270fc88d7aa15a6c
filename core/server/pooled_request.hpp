#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/server/client_record.hpp"
#include "core/server/request_envelope.hpp"
#include "core/utils/request_pool.hpp"
#include "core/utils/request_ticket.hpp"

namespace wek {

using utils::RequestTicket;

// A client request as the server's pool runs it.
struct PooledRequest {
    std::string clientId;
    std::string payload;
    std::shared_ptr<ClientRecord> client;  // the life of its client it was read in
    std::shared_ptr<RequestTicket> ticket;
    // The envelope of a stub operation, when the receiving thread has read it already.
    std::optional<RequestEnvelope> envelope;
};

using RequestPool = utils::RequestPool<PooledRequest>;

}  // namespace wek
