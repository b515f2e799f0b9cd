// The generated stubs of the Base, DeviceConfig, ActuatorConfig, VisionConfig and
// InterconnectConfig services against their function-id tables: the schemas themselves (names,
// ids, types), the registration order, and every id, gap and topic driven through a router.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <functional>
#include <map>
#include <memory>

#include "api/server/services/ActuatorConfigServerRpc.h"
#include "api/server/services/BaseServerRpc.h"
#include "api/server/services/DeviceConfigServerRpc.h"
#include "api/server/services/InterconnectConfigServerRpc.h"
#include "api/server/services/VisionConfigServerRpc.h"
#include "api/server/services/tests/ServiceTables.h"
#include "api/server/services/tests/StubHarness.h"
#include "schemas/ControlConfig.pb.h"
#include "schemas/TamrixOptions.pb.h"

namespace {

namespace gp = google::protobuf;
using stub_test::DefaultAnswerBytes;
using stub_test::Sent;
using stub_test::StubHarness;
using stub_test::TableRow;
using Tamrix::Api::Common::NotificationHandle;

// Only the first "::" splits the name: "A::B::C" becomes "Tamrix.Api.A.B::C".
std::string FullName(std::string const& shortName) {  // "Base::Pose" -> "Tamrix.Api.Base.Pose"
    return "Tamrix.Api." + shortName.substr(0, shortName.find("::")) + "." +
           shortName.substr(shortName.find("::") + 2);
}

// One service as its schema must declare it: its name, its service_id option and its expected
// function table.
struct Schema {
    char const* service;
    unsigned serviceId;
    std::vector<TableRow> const* table;
};

TEST(ConfigStubs, SchemasDeclareExactlyTheTables) {
    // ControlConfig is checked here against its schema only; the router test below does not drive
    // it.
    Schema const schemas[] = {
        {"Base", 2, &stub_test::kBaseTable},
        {"DeviceConfig", 9, &stub_test::kDeviceConfigTable},
        {"ActuatorConfig", 10, &stub_test::kActuatorConfigTable},
        {"VisionConfig", 5, &stub_test::kVisionConfigTable},
        {"InterconnectConfig", 14, &stub_test::kInterconnectConfigTable},
        {"ControlConfig", 16, &stub_test::kControlConfigTable},
    };
    for (auto const& s : schemas) {
        SCOPED_TRACE(s.service);
        // Services are looked up as Tamrix.Api.<Name>.<Name>, for example Tamrix.Api.Base.Base for
        // service id 2.
        std::string const name = std::string("Tamrix.Api.") + s.service + "." + s.service;
        gp::ServiceDescriptor const* service =
            gp::DescriptorPool::generated_pool()->FindServiceByName(name);
        ASSERT_NE(service, nullptr);
        EXPECT_EQ(service->options().GetExtension(Tamrix::Api::service_id), s.serviceId);
        std::map<unsigned, gp::MethodDescriptor const*> byId;
        for (int i = 0; i < service->method_count(); ++i) {
            auto const* m = service->method(i);
            // emplace reports false for an id already in the map, which flags two methods that
            // share one function_id.
            EXPECT_TRUE(byId.emplace(m->options().GetExtension(Tamrix::Api::function_id), m).second)
                << "function id used twice: " << m->name();
        }
        // Equal counts, plus every table row being found below, make the schema's ids exactly the
        // table's, provided the table lists no id twice.
        ASSERT_EQ(byId.size(), s.table->size());
        for (auto const& row : *s.table) {
            auto it = byId.find(row.functionId);
            ASSERT_NE(it, byId.end()) << "function id " << row.functionId;
            EXPECT_EQ(it->second->name(), row.method) << row.functionId;
            // Request and response types are compared by full proto name, built from the table's
            // short C++-style names.
            EXPECT_EQ(it->second->input_type()->full_name(), FullName(row.request)) << row.method;
            EXPECT_EQ(it->second->output_type()->full_name(), FullName(row.response)) << row.method;
        }
    }
}

// Base's function table is in id order except for 13 and 14, which the generated stub registers
// right after 220.
TEST(ConfigStubs, BaseRegistersThirteenAndFourteenAfterTwoHundredTwenty) {
    std::vector<unsigned> expected;
    for (auto const& row : stub_test::kBaseTable) {
        // The expected order is the table with 13 and 14 removed and put back directly after 220.
        if (row.functionId != 13 && row.functionId != 14) expected.push_back(row.functionId);
        if (row.functionId == 220) {
            expected.push_back(13);
            expected.push_back(14);
        }
    }
    std::vector<unsigned> registered;
    int handlers = 0;
    for (auto const& f : BaseServer::FunctionTable()) {
        registered.push_back(f.functionId);
        // The bool adds as 0 or 1, so this counts the rows that a handler answers.
        handlers += f.role == ZoStubRole::kHandler;
    }
    EXPECT_EQ(registered, expected);
    // Also pins the position: 13 sits at index 135, so 220 is the 135th registration.
    EXPECT_EQ(registered[135], 13u);
    EXPECT_EQ(handlers, 138);
}

// A topic of a stub: its subscription's function id and the stub's operations on it.
struct Topic {
    unsigned functionId;
    // Publishes a default message through the stub's Notify<Topic>.
    std::function<void(ZoApiService*)> notify;
    // Tells whether the stub reports a live subscription to the topic.
    std::function<bool(ZoApiService*)> listened;
};

// Builds a Topic whose lambdas cast the ZoApiService back to the concrete stub and call its
// Notify##Name and IsThere##Name##SubscribedNotif members, so a misspelled topic name fails to
// compile.
#define TOPIC(Stub, fid, Name, Message)                                         \
    Topic {                                                                     \
        fid,                                                                    \
            [](ZoApiService* s) {                                               \
                Message m;                                                      \
                static_cast<Stub*>(s)->Notify##Name(m);                         \
            },                                                                  \
            [](ZoApiService* s) {                                               \
                return static_cast<Stub*>(s)->IsThere##Name##SubscribedNotif(); \
            }                                                                   \
    }

// Everything the router test needs from one generated stub, taken from the stub's own constants
// where it has them.
struct StubCase {
    char const* name;
    unsigned serviceId;
    std::vector<TableRow> const* table;
    std::function<std::unique_ptr<ZoApiService>(ZoApiRouter*)> make;
    std::vector<ZoStubFunction> registered;
    std::vector<Topic> topics;
    unsigned unsubscribe;  // function id of Unsubscribe, 0 when the service has none
};

// The service id and function table come from the stub class itself, so the test compares the
// generated code against the hand-kept table rows.
template <class Stub>
StubCase Case(char const* name, std::vector<TableRow> const* table, std::vector<Topic> topics,
              unsigned unsubscribe) {
    return {name,
            Stub::kServiceId,
            table,
            [](ZoApiRouter* router) {
                // Constructed with true, like the test's own subclasses, and registered with the
                // router through Init before any frame is answered.
                auto stub = std::make_unique<Stub>(true);
                stub->Init(router);
                return stub;
            },
            Stub::FunctionTable(),
            std::move(topics),
            unsubscribe};
}

namespace B = Tamrix::Api::Base;

// Each service with its topics in function-id order; among these five, only Base has an
// Unsubscribe function, id 97.
std::vector<StubCase> Cases() {
    return {
        Case<BaseServer>(
            "Base", &stub_test::kBaseTable,
            {TOPIC(BaseServer, 98, ConfigurationChangeTopic, B::ConfigurationChangeNotification),
             TOPIC(BaseServer, 99, MappingInfoTopic, B::MappingInfoNotification),
             TOPIC(BaseServer, 100, ControlModeTopic, B::ControlModeNotification),
             TOPIC(BaseServer, 101, OperatingModeTopic, B::OperatingModeNotification),
             TOPIC(BaseServer, 102, SequenceInfoTopic, B::SequenceInfoNotification),
             TOPIC(BaseServer, 103, ProtectionZoneTopic, B::ProtectionZoneNotification),
             TOPIC(BaseServer, 104, UserTopic, B::UserNotification),
             TOPIC(BaseServer, 105, ControllerTopic, B::ControllerNotification),
             TOPIC(BaseServer, 106, ActionTopic, B::ActionNotification),
             TOPIC(BaseServer, 107, RobotEventTopic, B::RobotEventNotification),
             TOPIC(BaseServer, 154, ServoingModeTopic, B::ServoingModeNotification),
             TOPIC(BaseServer, 164, FactoryTopic, B::FactoryNotification),
             TOPIC(BaseServer, 174, NetworkTopic, B::NetworkNotification),
             TOPIC(BaseServer, 176, ArmStateTopic, B::ArmStateNotification)},
            97),
        Case<DeviceConfigServer>(
            "DeviceConfig", &stub_test::kDeviceConfigTable,
            {TOPIC(DeviceConfigServer, 28, SafetyTopic, Tamrix::Api::Common::SafetyNotification)},
            0),
        Case<ActuatorConfigServer>("ActuatorConfig", &stub_test::kActuatorConfigTable, {}, 0),
        Case<VisionConfigServer>("VisionConfig", &stub_test::kVisionConfigTable,
                                 {TOPIC(VisionConfigServer, 6, VisionTopic,
                                        Tamrix::Api::VisionConfig::VisionNotification)},
                                 0),
        Case<InterconnectConfigServer>("InterconnectConfig", &stub_test::kInterconnectConfigTable,
                                       {}, 0),
    };
}

// Sends every function id from 0 to two past the last table row to each stub and checks the kind
// of answer by role. It then drives each topic through subscribe, notify and release.
TEST(ConfigStubs, EveryFunctionIdGapAndTopicAnswersThroughTheRouter) {
    for (auto const& c : Cases()) {
        SCOPED_TRACE(c.name);
        StubHarness h;
        auto stub = c.make(&h.router);
        std::map<unsigned, ZoStubRole> roles;
        for (auto const& f : c.registered) roles[f.functionId] = f.role;
        // The registration table must match the hand-kept table exactly, one row per id.
        ASSERT_EQ(roles.size(), c.table->size());
        for (auto const& row : *c.table) EXPECT_EQ(roles.count(row.functionId), 1u) << row.method;

        // Running past the last row exercises ids the stub never registered, which must answer the
        // same way as gaps.
        for (unsigned fid = 0; fid <= c.table->back().functionId + 2; ++fid) {
            SCOPED_TRACE("function " + std::to_string(fid));
            Sent a = h.Answer(c.serviceId, fid);
            EXPECT_EQ(a.type(), Tamrix::Api::FRAME_TYPE_RESPONSE);
            EXPECT_EQ(a.functionId(), fid);
            auto role = roles.find(fid);
            // An id the stub never registered is answered 1/5 with an empty payload.
            if (role == roles.end()) {
                EXPECT_EQ(a.errorCode(), 1u);
                EXPECT_EQ(a.subCode(), 5u);
                EXPECT_TRUE(a.payload().empty());
            } else if (role->second == ZoStubRole::kHandler) {
                EXPECT_EQ(a.errorCode(), 1u);
                EXPECT_EQ(a.subCode(), 5u);
                EXPECT_EQ(a.payload(), DefaultAnswerBytes());
            } else if (role->second == ZoStubRole::kSubscription) {
                // The subscription is granted, and its entries stay until the session is removed
                // after the loop.
                EXPECT_EQ(a.errorCode(), 0u);
            } else {
                EXPECT_EQ(fid, c.unsubscribe);
                EXPECT_EQ(a.subCode(), 11u);
            }
        }
        // Clearing connection 1 makes the topic checks below start with no listener.
        h.router.RemoveSessionInfo(StubHarness::Connection(1));  // ends the subscriptions above

        // Each topic starts without a listener, is subscribed from connection 3, receives exactly
        // one notification and is then released.
        for (auto const& t : c.topics) {
            SCOPED_TRACE("topic " + std::to_string(t.functionId));
            EXPECT_EQ(roles[t.functionId], ZoStubRole::kSubscription);
            EXPECT_FALSE(t.listened(stub.get()));
            // Using connection 3 keeps these subscriptions apart from those of connection 1, which
            // were already ended above.
            Sent reply = h.Answer(c.serviceId, t.functionId, {}, 3);
            NotificationHandle handle;
            ASSERT_TRUE(handle.ParseFromString(reply.payload()));
            EXPECT_TRUE(t.listened(stub.get()));
            t.notify(stub.get());
            auto frames = h.Take();
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0].type(), Tamrix::Api::FRAME_TYPE_NOTIFICATION);
            EXPECT_EQ(frames[0].connectionId, 3u);
            EXPECT_EQ(frames[0].serviceId(), c.serviceId);
            EXPECT_EQ(frames[0].functionId(), t.functionId);
            // The notification's message id is the subscription key, the low 16 bits of the
            // identifier in the reply.
            EXPECT_EQ(frames[0].messageId(), handle.identifier() & 0xFFFF);
            // Base cancels through its Unsubscribe function; the other services have none, so
            // their subscription ends with the session.
            if (c.unsubscribe != 0) {
                EXPECT_EQ(
                    h.Answer(c.serviceId, c.unsubscribe, handle.SerializeAsString(), 3).errorCode(),
                    0u);
            } else {
                h.router.RemoveSessionInfo(StubHarness::Connection(3));
            }
            EXPECT_FALSE(t.listened(stub.get()));
            t.notify(stub.get());
            // No frame is sent after release, because Publish returns early for a topic with no
            // subscriber.
            EXPECT_TRUE(h.Take().empty());
        }
        // Nothing was added to the harness's error list during the whole case.
        EXPECT_TRUE(h.errors.empty());
    }
}

// Subclasses that override a few handlers show that a registered id reaches the override and that
// the others keep the default answer.
TEST(ConfigStubs, OverriddenHandlersAreReachedByTheirOwnFunctionIds) {
    struct Base : BaseServer {
        Base() : BaseServer(true) {}
        Tamrix::Api::Error DeleteSequenceTask(ZoApiRouter::tSessionInfo const&,
                                              B::SequenceTaskHandle* request,
                                              Tamrix::Api::Common::Empty*) override {
            // Records the decoded field so the test can tell which handler each function id
            // reached.
            seen.push_back(request->task_index());
            return {};
        }
        Tamrix::Api::Error DeleteAllSequenceTasks(ZoApiRouter::tSessionInfo const&,
                                                  B::SequenceHandle* request,
                                                  Tamrix::Api::Common::Empty*) override {
            seen.push_back(request->identifier());
            return {};
        }
        std::vector<unsigned> seen;
    } base;
    struct Actuator : ActuatorConfigServer {
        Actuator() : ActuatorConfigServer(true) {}
        Tamrix::Api::Error GetTorqueOffset(
            ZoApiRouter::tSessionInfo const&, Tamrix::Api::Common::Empty*,
            Tamrix::Api::ActuatorConfig::TorqueOffset* response) override {
            response->set_torque_offset(1.5f);
            return {};
        }
    } actuator;
    StubHarness h;
    base.Init(&h.router);
    actuator.Init(&h.router);

    B::SequenceTaskHandle task;
    task.set_task_index(4);
    B::SequenceHandle sequence;
    sequence.set_identifier(9);
    // Functions 13 and 14 of service 2, registered after 220, land in DeleteSequenceTask and
    // DeleteAllSequenceTasks in that order, giving {4, 9}.
    EXPECT_EQ(h.Answer(2, 13, task.SerializeAsString()).errorCode(), 0u);
    EXPECT_EQ(h.Answer(2, 14, sequence.SerializeAsString()).errorCode(), 0u);
    EXPECT_EQ(base.seen, (std::vector<unsigned>{4, 9}));

    // Function 30 of service 10 reaches GetTorqueOffset, whose response carries the overridden
    // value 1.5.
    Sent offset = h.Answer(10, 30);
    Tamrix::Api::ActuatorConfig::TorqueOffset value;
    ASSERT_TRUE(value.ParseFromString(offset.payload()));
    EXPECT_EQ(offset.errorCode(), 0u);
    EXPECT_EQ(value.torque_offset(), 1.5f);
    EXPECT_EQ(h.Answer(10, 5).payload(), DefaultAnswerBytes());  // SetTorqueOffset: not overridden
}

}  // namespace
