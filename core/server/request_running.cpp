// The running of requests: where each one read goes (in place, the pool, or an answer at once),
// the bookkeeping around it, and its one answer.
#include "core/utils/client_id.hpp"
#include "core/server/message_text.hpp"
#include "core/server/payload_params.hpp"
#include "core/server/response.hpp"
#include "core/server/server_limits.hpp"
#include "core/server/wek_interface_server.hpp"
#include "core/utils/json_limits.hpp"
#include "core/utils/logger.hpp"

#include <system_error>

namespace wek {

namespace logger = utils::logger;
using namespace server_limits;

namespace {

// The request this thread runs: its reply claims the request's one answer.
thread_local RequestTicket* currentTicket = nullptr;

struct TicketScope {
    explicit TicketScope(RequestTicket* ticket) : previous(currentTicket) { currentTicket = ticket; }
    ~TicketScope() { currentTicket = previous; }
    RequestTicket* previous;
};

}  // namespace

void WekInterfaceServer::onRequest(const std::string& clientId, const std::string& payload) {
    RequestPool::Request r{clientId, payload, clients.received(clientId), std::make_shared<RequestTicket>(), {}};
    if (answerInPlace(r)) return;
    try {
        switch (requests->admit(r)) {
            case RequestPool::Admission::Queued:
            case RequestPool::Admission::Full:  // admit waits for room instead
                return;
            case RequestPool::Admission::Closed:
                if (answerUnstarted(r, kShuttingDown)) ++shutdownAnswers;
                return;
            case RequestPool::Admission::ClientFull:
                if (const auto n = refusedBusy.count())
                    logger::warn("Client {} has {} requests waiting: {} further one(s) answered \"Server busy\"",
                                 utils::clientLogKey(clientId), kMaxQueuedRequestsPerClient, *n);
                answerUnstarted(r, "Server busy: " + std::to_string(kMaxQueuedRequestsPerClient) +
                                       " requests of this client wait already; send more as answers come");
                return;
        }
    } catch (const std::system_error& e) {
        // Out of threads: answer on this thread rather than drop the request silently.
        logger::error("Failed to start request task: {}", e.what());
        answerUnstarted(r, "Server busy: request could not be started");
    }
}

void WekInterfaceServer::logReceived(const RequestPool::Request& r) {
    logger::debug("📥 Received ZMQ message from client {}: {}", utils::clientLogKey(r.clientId), r.payload);
}

template <typename Run>
void WekInterfaceServer::runAnswered(const RequestPool::Request& r, Begun begun, Run&& run) {
    const TicketScope scope(r.ticket.get());
    if (begun == Begun::No) beginRequest(r.client);
    try {
        run();
    } catch (const nlohmann::json::exception& e) {
        rejectUnreadable(r.clientId, r.payload, e);  // as for a request parsed here
    } catch (const std::exception& e) {
        logger::error("Request of client {} failed: {}", utils::clientLogKey(r.clientId), e.what());
    }
    endRequest(r.client);
}

void WekInterfaceServer::runRequest(const RequestPool::Request& r) {
    awaitStart();
    device::IDeviceStub* stub = r.envelope ? getStub() : nullptr;
    if (stub == nullptr) {
        runAnswered(r, Begun::No, [&] { handleZmqMessage(r.client, r.payload); });
        return;
    }
    // Read already on the receiving thread: not parsed again.
    logReceived(r);
    logger::debug("Handling {}.{} from client {}", r.envelope->feature, r.envelope->operation,
                  utils::clientLogKey(r.clientId));
    runAnswered(r, Begun::No, [&] { runFeatureOperation(*stub, r.clientId, *r.envelope); });
}

bool WekInterfaceServer::answerInPlace(RequestPool::Request& r) {
    // Whatever may wait for the server goes to the pool: the start.
    if (status != kRunning) return false;
    device::IDeviceStub* stub = inPlaceStub;
    if (stub == nullptr) return false;
    // The plain envelope most requests have is read without a tree; any other is parsed whole.
    std::optional<RequestEnvelope> request = readPlainEnvelope(r.payload);
    if (!request) {
        request = readFullEnvelope(r.payload);
        if (!request) return false;  // the pool's handler answers it
    }
    const std::string& featureName = request->feature;
    const std::string& operationName = request->operation;
    if (!isStubOperation(featureName, operationName)) return false;
    if (request->transactionId.size() > kMaxNameBytes) return false;  // the pool's handler refuses it
    const device::IMemoryAnswers* memory = memoryAnswers;
    const bool mayTakeLong = memory == nullptr || !memory->answersFromMemory(featureName, operationName);
    if (mayTakeLong) {
        if (device::IStartedOperations* starter = startedOperations; starter != nullptr &&
                                                                       startInPlace(r, *request, *starter))
            return true;
        // One at a time: while one runs long, the thread that took over receiving hands on the rest.
        if (!inPlace.beginOwn(r)) {
            r.envelope = std::move(request);
            return false;
        }
    }
    logReceived(r);
    runAnswered(r, Begun::No, [&] {
        // The stub may take its time; clients behind this one are not held up meanwhile.
        if (mayTakeLong) bridge->mayOverrun();
        runFeatureOperation(*stub, r.clientId, *request);
    });
    if (mayTakeLong) inPlace.endOwn();
    return true;
}

bool WekInterfaceServer::startInPlace(const RequestPool::Request& r, const RequestEnvelope& request,
                                      device::IStartedOperations& stub) {
    // Recorded first: the completion may come on another thread before the start returns.
    // It takes one of its client's share of the pool, so one client's reads never hold all of
    // the headset's places; beyond it, the client's requests wait in the pool for their turn.
    if (!requests->holdShare(r.clientId)) return false;
    if (!inPlace.beginStarted(r)) {
        requests->releaseShare(r.clientId);
        return false;
    }
    logReceived(r);
    beginRequest(r.client);  // here: the completion may come before the start returns
    device::IStartedOperations::Done done = [this, r, request](device::IDeviceStub::OperationResult result) {
        runAnswered(r, Begun::Yes, [&] { answerOperation(r.clientId, request, result); });
        inPlace.endStarted(r.ticket.get());
        requests->releaseShare(r.clientId);
    };
    if (stub.startOperation(request.feature, request.operation, request.params, request.transactionId, r.clientId,
                            std::move(done)))
        return true;
    inPlace.endStarted(r.ticket.get());
    requests->releaseShare(r.clientId);
    return false;
}

void WekInterfaceServer::beginRequest(const Client& client) {
    // A request read before its client was found gone runs, but brings it back for nothing.
    if (clients.begin(client)) idle->requestBegun();
}

void WekInterfaceServer::endRequest(const Client& client) {
    // Found gone before or while the request ran: what the request left at the stub goes too.
    if (client->gone() && status == kRunning) removals->queue(client);
}

bool WekInterfaceServer::answerUnstarted(const RequestPool::Request& r, const std::string& message) {
    if (r.ticket && !r.ticket->claim()) return false;
    nlohmann::json request = nlohmann::json::object();
    try {
        request = utils::parseJsonLimited(r.payload);
    } catch (const nlohmann::json::exception&) {
        // The reply then carries no transaction id.
    }
    if (!request.is_object()) request = nlohmann::json::object();
    // Only a transaction id that is text is echoed.
    if (const auto tid = request.find("transactionId"); tid != request.end() && !tid->is_string()) request.erase(tid);
    const TicketScope none(nullptr);
    return sendText(r.clientId, toMessageText(buildErrorResponseFromRequest(request, message)));
}

void WekInterfaceServer::sendJson(const std::string& clientId, const nlohmann::json& message) {
    sendText(clientId, toMessageText(message));
}

bool WekInterfaceServer::sendText(const std::string& clientId, std::string text) {
    // Answered already (by a stop that could not wait for this request): the late one is dropped.
    if (currentTicket != nullptr && !currentTicket->claim()) return false;
    return bridge->sendReply(clientId, std::move(text));
}

void WekInterfaceServer::sendErrorResponse(const std::string& clientId, const nlohmann::json& request,
                                           const std::string& message) {
    sendJson(clientId, buildErrorResponseFromRequest(request, message));
}

void WekInterfaceServer::sendErrorResponse(const std::string& clientId, const std::string& message) {
    sendJson(clientId, Response::createError("", "", message, "").toJson());
}

void WekInterfaceServer::sendSuccessResponse(const std::string& clientId, const nlohmann::json& request,
                                             nlohmann::json data, const std::string& message) {
    sendJson(clientId, buildSuccessResponseHelper(request, std::move(data), message));
}

}  // namespace wek
