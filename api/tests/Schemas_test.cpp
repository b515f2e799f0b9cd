// The schemas compiled into every program: registration before main, the held schemas' exact
// descriptors and their enums.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "schemas/Common.pb.h"
#include "schemas/DeviceManagerMessage.pb.h"
#include "schemas/Errors.pb.h"
#include "schemas/GripperConfig.pb.h"
#include "schemas/GripperCyclic.pb.h"
#include "schemas/InterconnectCyclic.pb.h"

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;
using google::protobuf::FileDescriptorProto;

namespace {
// Looked up by name only, so it proves the descriptor registered itself at start-up.
FileDescriptor const* FindFile(char const* name) {
    // Searches only the generated pool, which holds the files whose generated code is linked in;
    // returns nullptr for an absent name.
    return DescriptorPool::generated_pool()->FindFileByName(name);
}

// Taken before main: registration must not wait for the first use of a message class.
bool const errorsRegisteredBeforeMain = FindFile("Errors.proto") != nullptr;
}  // namespace

// The macro checks that the linked protobuf library is compatible with the headers the generated
// code was built against. The flag taken before main is checked here.
TEST(Schemas, RuntimeMatchesTheGeneratedCode) {
    GOOGLE_PROTOBUF_VERIFY_VERSION;
    EXPECT_TRUE(errorsRegisteredBeforeMain);
}

// Pins the serialized size of each held file's descriptor, so any change to a name, field, value
// or method changes the size. These files declare no message types and no file options.
TEST(Schemas, HeldSchemasAreByteExact) {
    struct Case {
        char const* file;
        size_t size;
    };
    for (auto const& c :
         {Case{"Errors.proto", 2920}, Case{"GripperConfig.proto", 567},
          Case{"InterconnectCyclic.proto", 578}, Case{"GripperCyclic.proto", 523}}) {
        FileDescriptor const* file = FindFile(c.file);
        ASSERT_NE(file, nullptr) << c.file;
        FileDescriptorProto proto;
        file->CopyTo(&proto);
        EXPECT_EQ(proto.SerializeAsString().size(), c.size) << c.file;
        // Only enums and services are held in these files; a message type added to them fails
        // here.
        EXPECT_EQ(file->message_type_count(), 0) << c.file;
        EXPECT_EQ(proto.has_options(), false) << c.file;
    }
}

// Only the listed values are members. Values in between, like 3, and values one step past the
// largest, like 512 and 16, are refused, and each ServiceVersion enum accepts 1 but not 2.
TEST(Schemas, HeldEnumsAcceptOnlyTheirValues) {
    using namespace Tamrix::Api;
    for (int v : {0, 1, 2, 4, 8, 16, 32, 64, 128, 256})
        EXPECT_TRUE(GripperConfig::SafetyIdentifier_IsValid(v)) << v;
    EXPECT_FALSE(GripperConfig::SafetyIdentifier_IsValid(3));
    EXPECT_FALSE(GripperConfig::SafetyIdentifier_IsValid(512));
    for (int v : {0, 1, 2, 4, 8}) EXPECT_TRUE(GripperConfig::RobotiqGripperStatusFlags_IsValid(v));
    EXPECT_FALSE(GripperConfig::RobotiqGripperStatusFlags_IsValid(16));
    EXPECT_TRUE(InterconnectCyclic::ServiceVersion_IsValid(1));
    EXPECT_FALSE(InterconnectCyclic::ServiceVersion_IsValid(2));
    EXPECT_FALSE(GripperCyclic::ServiceVersion_IsValid(2));

    // Two distinct ServiceVersion enums, one per package.
    auto const* a = InterconnectCyclic::ServiceVersion_descriptor();
    auto const* b = GripperCyclic::ServiceVersion_descriptor();
    // Distinct descriptors with package-qualified names show that the two same-named enums do not
    // collide in the pool.
    EXPECT_NE(a, b);
    EXPECT_EQ(a->full_name(), "Tamrix.Api.InterconnectCyclic.ServiceVersion");
    EXPECT_EQ(b->full_name(), "Tamrix.Api.GripperCyclic.ServiceVersion");
}

// Each service must list exactly four methods, with fixed names and types in this order; the test
// name ties a method's position to its function id.
TEST(Schemas, CyclicServicesDeclareTheirMethodsInFunctionIdOrder) {
    struct Case {
        char const* file;
        char const* package;
    };
    for (auto const& c : {Case{"InterconnectCyclic.proto", "Tamrix.Api.InterconnectCyclic"},
                          Case{"GripperCyclic.proto", "Tamrix.Api.GripperCyclic"}}) {
        FileDescriptor const* file = FindFile(c.file);
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(file->service_count(), 1);
        auto const* service = file->service(0);
        ASSERT_EQ(service->method_count(), 4);
        // FileDescriptorProto stores type names fully qualified with a leading dot, as in
        // .Tamrix.Api.GripperCyclic.Command, so the expected names are built the same way.
        std::string const p = std::string(".") + c.package + ".";
        char const* expected[4][3] = {{"Refresh", "Command", "Feedback"},
                                      {"RefreshCommand", "Command", ""},
                                      {"RefreshFeedback", "MessageId", "Feedback"},
                                      {"RefreshCustomData", "MessageId", "CustomData"}};
        FileDescriptorProto proto;
        file->CopyTo(&proto);
        for (int i = 0; i < 4; ++i) {
            auto const& m = proto.service(0).method(i);
            EXPECT_EQ(m.name(), expected[i][0]);
            EXPECT_EQ(m.input_type(), p + expected[i][1]);
            // An empty third entry stands for the shared Empty message from Common, which
            // RefreshCommand returns instead of a package message.
            EXPECT_EQ(m.output_type(), *expected[i][2] ? p + expected[i][2]
                                                       : std::string(".Tamrix.Api.Common.Empty"));
        }
        // Both files publicly import exactly two files, so anything importing either one also sees
        // those files' types.
        ASSERT_EQ(proto.public_dependency_size(), 2);
    }
}

// Round-trips a message from one package that holds a message from another, so both generated
// files must be linked and registered.
TEST(Schemas, SharedMessagesRoundTrip) {
    using namespace Tamrix::Api;
    DeviceManager::DeviceHandles handles;
    Common::DeviceHandle* h = handles.add_device_handles();
    h->set_device_type(7);
    h->set_device_id(5);
    h->set_device_order(1);
    DeviceManager::DeviceHandles back;
    ASSERT_TRUE(back.ParseFromString(handles.SerializeAsString()));
    ASSERT_EQ(back.device_handles_size(), 1);
    EXPECT_EQ(back.device_handles(0).device_id(), 5u);

    Common::NotificationHandle handle;
    handle.set_identifier(65537);
    // Pins the exact wire bytes of a value that needs more than 16 bits, so a change to the
    // field's number or type fails here.
    EXPECT_EQ(handle.SerializeAsString(), std::string("\x08\x81\x80\x04", 4));
}
