/*
 * Implements the shared halves of the generated server stubs: building answers, subscribing,
 * publishing and unsubscribing. Every answer is a ReturnStatus whose error becomes the header
 * status; on failure the serialized Error replaces the payload. Subscriptions are held both in
 * per-topic key maps and in the ZoSubscriptionLimit. Subscribe records a subscription in both,
 * Unsubscribe ends it in the limit and erases it from the map, and Publish only reads the map.
 */
#include "api/server/services/ZoServiceStub.h"

namespace {

// The text is empty by default, so the 1/5 default answer carries no description.
Tamrix::Api::Error MakeError(Tamrix::Api::ErrorCodes code, Tamrix::Api::SubErrorCodes subCode,
                             std::string text = {}) {
    Tamrix::Api::Error error;
    error.set_error_code(code);
    error.set_sub_error_code(subCode);
    error.set_description(std::move(text));
    return error;
}

ReturnStatus Status(Tamrix::Api::Error const& error) {
    ReturnStatus status;
    status.error = error;
    return status;
}

// Failure answer: the error both as status and, serialized, as payload.
ReturnStatus Fail(Tamrix::Api::Error const& error, std::string* payload) {
    // The payload is overwritten, so the request bytes are gone once a failure is answered.
    error.SerializeToString(payload);
    return Status(error);
}

// A key counts as taken when any topic of the stub holds it, since notification keys are unique
// across all of the stub's topics.
bool KeyInUse(unsigned short key, ZoSubscriptionMaps all) {
    for (ZoSubscriptionMap const* map : all) {
        if (map->count(key) != 0) return true;
    }
    return false;
}

}  // namespace

Tamrix::Api::Error ZoServiceStub::DefaultAnswer() {
    return MakeError(Tamrix::Api::ERROR_PROTOCOL_SERVER, Tamrix::Api::UNSUPPORTED_METHOD);
}

ReturnStatus ZoServiceStub::Answer(Tamrix::Api::Error const& error,
                                   google::protobuf::MessageLite const& response,
                                   std::string* payload) {
    // On an error the handler's response is never serialized; a handler returning 1/5, for
    // example, yields the serialized Error as the payload.
    if (error.error_code() != 0) return Fail(error, payload);
    response.SerializeToString(payload);
    return Status(error);
}

ReturnStatus ZoServiceStub::Undecodable(std::string* payload) {
    return Fail(MakeError(Tamrix::Api::ERROR_PROTOCOL_SERVER, Tamrix::Api::PAYLOAD_DECODING_ERR,
                          "Deserialization error: the request payload could not be deserialized."),
                payload);
}

ReturnStatus ZoServiceStub::HandlerFailed(char const* what, std::string* payload) {
    return Fail(MakeError(Tamrix::Api::ERROR_INTERNAL, Tamrix::Api::METHOD_FAILED, what), payload);
}

ReturnStatus ZoServiceStub::Subscribe(ZoApiRouter* router, zoapi::ZoSubscriptionLimit& limit,
                                      ZoApiRouter::tSessionInfo const& session,
                                      google::protobuf::MessageLite* request, std::string* payload,
                                      ZoSubscriptionMap& topic, ZoSubscriptionMaps all) {
    // A payload that does not parse is refused before any limit is checked or any id is drawn.
    if (!request->ParseFromString(*payload)) return Undecodable(payload);
    uint32_t const connectionId = session.connection.connectionId;
    // The per-connection limit is checked before drawing, so a refused request uses up no
    // notification id.
    if (!limit.HasRoom(connectionId)) {
        return Fail(
            MakeError(Tamrix::Api::ERROR_PROTOCOL_SERVER, Tamrix::Api::NO_MORE_STORAGE_SPACE,
                      "This connection holds " + std::to_string(limit.PerConnection()) +
                          " subscriptions of the service, the most it may."),
            payload);
    }
    // At most 65536 draws: by then every key has been offered once.
    for (unsigned tries = 0; tries <= 0xFFFF; ++tries) {
        unsigned int const id = router->GetNextNotificationId();
        // Only the low 16 bits key the maps: id 65541 (0x10005) gives key 5, and that id is
        // skipped if a live subscription already holds key 5.
        auto const key = static_cast<unsigned short>(id & 0xFFFF);
        if (KeyInUse(key, all)) continue;
        // The map entry and the limit's record are written together, so Unsubscribe can later find
        // both through the whole id.
        topic.emplace(key, session.connection);
        limit.Hold(connectionId, key, id);
        Tamrix::Api::Common::NotificationHandle handle;
        handle.set_identifier(id);
        handle.SerializeToString(payload);
        // The reply carries the full id; notifications carry only its low 16 bits as the message
        // id.
        return Status(MakeError(Tamrix::Api::ERROR_NONE, Tamrix::Api::SUB_ERROR_NONE));
    }
    return Fail(MakeError(Tamrix::Api::ERROR_PROTOCOL_SERVER, Tamrix::Api::NO_MORE_STORAGE_SPACE,
                          "Every subscription key of the service is in use."),
                payload);
}

void ZoServiceStub::Publish(ZoApiRouter* router, ZoSubscriptionMap& topic,
                            google::protobuf::MessageLite const& message, int serviceId,
                            int functionId) {
    // Returning early skips serialization when the topic has no subscriber.
    if (topic.empty()) return;
    std::string bytes = message.SerializeAsString();
    // Steps by key, so that an error callback of the router that ends a session (and with it
    // entries of this map) cannot leave the loop on an erased entry.
    for (auto it = topic.begin(); it != topic.end();) {
        unsigned short const key = it->first;
        router->Notify(it->second, key, &bytes, 1, serviceId, functionId);
        // upper_bound on the saved key finds the next subscriber even if the entry for `key` was
        // erased during Notify.
        it = topic.upper_bound(key);
    }
}

Tamrix::Api::Error ZoServiceStub::Unsubscribe(zoapi::ZoSubscriptionLimit& limit,
                                              ZoApiRouter::tSessionInfo const& session,
                                              Tamrix::Api::Common::NotificationHandle const& handle,
                                              ZoSubscriptionMaps all) {
    // Derives the same 16-bit key that Subscribe used, so identifier 65541 looks under key 5.
    auto const key = static_cast<unsigned short>(handle.identifier() & 0xFFFF);
    uint32_t const connectionId = session.connection.connectionId;
    int erased = 0;
    // By the whole identifier: a spent handle's key may belong to a newer subscription now.
    if (limit.End(connectionId, key, handle.identifier())) {
        // Runs only when the limit recognised this connection's whole identifier. Every map is
        // searched, but because Subscribe keeps keys unique across the stub's topics, at most one
        // map matches.
        for (ZoSubscriptionMap* map : all) {
            auto it = map->find(key);
            // The connection check stops one connection from erasing another connection's entry
            // under the same key.
            if (it != map->end() && it->second.connectionId == connectionId) {
                map->erase(it);
                ++erased;
            }
        }
    }
    // A rejected identifier and a recognised one with no matching map entry both answer 1/11.
    if (erased == 0) {
        return MakeError(Tamrix::Api::ERROR_PROTOCOL_SERVER,
                         Tamrix::Api::UNREGISTERED_NOTIFICATION_RECEIVED);
    }
    return MakeError(Tamrix::Api::ERROR_NONE, Tamrix::Api::SUB_ERROR_NONE);
}
