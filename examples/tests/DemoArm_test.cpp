// The device demo's simulated arm as a peer drives it through a router: a user profile keeps
// what its fields say and nothing else its request carried, so the profile table holds memory in
// proportion to its values.
#include "examples/device_demo/DemoArm.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "api/server/services/tests/StubHarness.h"
#include "examples/tests/HeapTesting.h"
#include "schemas/Base.pb.h"

namespace {

namespace Base = Tamrix::Api::Base;
using stub_test::Sent;
using stub_test::StubHarness;

constexpr uint32_t kBase = 2;
constexpr uint32_t kCreateUserProfile = 1;
constexpr uint32_t kUpdateUserProfile = 2;
constexpr uint32_t kReadUserProfile = 3;

class ArmDemo : public ::testing::Test {
protected:
    void SetUp() override {
        service.Init(&h.router);
        h.Request(kBase, 5, {});  // creates the session, which the service requires open
        h.Open(1);
    }

    StubHarness h;
    DemoArmService service;
};

Base::UserProfile Profile(uint32_t id, std::string const& name) {
    Base::UserProfile profile;
    profile.mutable_handle()->set_identifier(id);
    profile.set_username(name);
    return profile;
}

TEST_F(ArmDemo, AProfileHoldsMemoryInProportionToItsValuesWhateverItsRequestCarried) {
    // Half a mebibyte of the smallest unknown fields per request, in the profile itself, in its
    // handle and around it: a parser keeps an entry of 16 bytes per 3 bytes of them.
    std::string const junk = heap_testing::TinyUnknownFields(512 * 1024);
    auto const create = [&] {
        std::string const profile = Profile(0, "user").SerializeAsString() + junk;
        EXPECT_EQ(
            h.Answer(kBase, kCreateUserProfile, heap_testing::LengthDelimited(1, profile) + junk)
                .errorCode(),
            0u);
    };
    create();  // the first one also sets up what serving any request needs once
    constexpr uint32_t kProfiles = 8;
    size_t const before = heap_testing::HeapInUse();
    for (uint32_t i = 1; i <= kProfiles; ++i) create();
    for (uint32_t id = 1; id <= kProfiles + 1; ++id) {
        std::string const handle =
            heap_testing::LengthDelimited(1, Profile(id, "").handle().SerializeAsString() + junk);
        Base::UserProfile renamed;
        renamed.set_username("renamed");
        std::string const update = handle + renamed.SerializeAsString() + junk;
        EXPECT_EQ(h.Answer(kBase, kUpdateUserProfile, update).errorCode(), 0u) << id;
    }
    long long const held =
        static_cast<long long>(heap_testing::HeapInUse()) - static_cast<long long>(before);
    // A profile of a few short fields: well below a kibibyte each with the table's node.
    EXPECT_LE(held, static_cast<long long>(kProfiles * 1024)) << "held " << held << " bytes";
    for (uint32_t id = 1; id <= kProfiles + 1; ++id) {
        Sent const read =
            h.Answer(kBase, kReadUserProfile, Profile(id, "").handle().SerializeAsString());
        EXPECT_TRUE(read.payload() == Profile(id, "renamed").SerializeAsString()) << id;
    }
}

}  // namespace
