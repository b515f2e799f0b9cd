// The device demo's ActuatorConfig service as a peer drives it through a router: it keeps what
// a setting means and nothing else a request carries, and every list it stores is bounded, so
// what one client can make the device hold is small.
#include "examples/device_demo/DemoActuatorConfigService.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "api/server/services/tests/StubHarness.h"
#include "examples/tests/HeapTesting.h"
#include "schemas/ActuatorConfig.pb.h"

namespace {

namespace AC = Tamrix::Api::ActuatorConfig;
using stub_test::Sent;
using stub_test::StubHarness;

constexpr uint32_t kService = 10;

// A length-delimited field 1000 that no ActuatorConfig message knows, of `length` bytes.
std::string UnknownField(size_t length) {
    std::string bytes("\xC2\x3E", 2);  // tag: field 1000, wire type 2
    for (size_t rest = length; ; rest >>= 7) {
        if (rest < 0x80) {
            bytes.push_back(static_cast<char>(rest));
            break;
        }
        bytes.push_back(static_cast<char>((rest & 0x7F) | 0x80));
    }
    return bytes + std::string(length, 'u');
}

class ActuatorConfigDemo : public ::testing::Test {
protected:
    void SetUp() override {
        service.Init(&h.router);
        h.Request(kService, 30, {});  // creates the session, which the service requires open
        h.Open(1);
    }

    Sent Ask(uint32_t function, std::string const& payload, uint32_t deviceId = 3) {
        auto frames = h.Request(kService, function, payload, 1, 7, deviceId);
        EXPECT_EQ(frames.size(), 1u);
        return frames.empty() ? Sent{} : frames.front();
    }

    StubHarness h;
    DemoActuatorConfigService service;
};

AC::ControlLoopParameters Loop(uint32_t selection, size_t coefficients) {
    AC::ControlLoopParameters loop;
    loop.set_loop_selection(selection);
    loop.set_error_saturation(2.5f);
    for (size_t i = 0; i < coefficients; ++i) {
        loop.add_kaz(0.5f);
        loop.add_kbz(0.25f);
    }
    return loop;
}

AC::CustomDataSelection Channels(size_t count) {
    AC::CustomDataSelection selection;
    for (size_t i = 0; i < count; ++i) selection.add_channel(static_cast<uint32_t>(i));
    return selection;
}

struct SettingCase {
    char const* name;
    uint32_t set;
    uint32_t get;
    std::string value;      // the setting as the schema knows it
    std::string getRequest;  // what the Get function takes
};

std::vector<SettingCase> Settings() {
    AC::TorqueOffset torque;
    torque.set_torque_offset(1.25f);
    AC::ControlModeInformation control;
    control.set_control_mode(4);
    AC::CommandModeInformation command;
    command.set_command_mode(2);
    AC::Servoing servoing;
    servoing.set_enabled(true);
    AC::ControlLoop loop;
    loop.set_control_loop(3);
    AC::TorqueCalibration calibration;
    calibration.set_global_gain(1.5f);
    AC::VectorDriveParameters drive;
    drive.set_kpq(0.5f);
    AC::EncoderDerivativeParameters encoder;
    encoder.set_min_angle(9);
    AC::CoggingFeedforwardModeInformation cogging;
    cogging.set_cogging_feedforward_mode(1);
    AC::LoopSelection selection;
    selection.set_loop_selection(2);
    return {
        {"SetTorqueOffset", 5, 30, torque.SerializeAsString(), ""},
        {"SetControlMode", 7, 6, control.SerializeAsString(), ""},
        {"SetCommandMode", 24, 28, command.SerializeAsString(), ""},
        {"SetServoing", 26, 29, servoing.SerializeAsString(), ""},
        {"SetActivatedControlLoop", 9, 8, loop.SerializeAsString(), ""},
        {"WriteTorqueCalibration", 4, 3, calibration.SerializeAsString(), ""},
        {"SetVectorDriveParameters", 11, 10, drive.SerializeAsString(), ""},
        {"SetEncoderDerivativeParameters", 13, 12, encoder.SerializeAsString(), ""},
        {"SetCoggingFeedforwardMode", 31, 32, cogging.SerializeAsString(), ""},
        {"SelectCustomData", 22, 23, Channels(3).SerializeAsString(), ""},
        {"SetControlLoopParameters", 15, 14, Loop(2, 4).SerializeAsString(),
         selection.SerializeAsString()},
    };
}

TEST_F(ActuatorConfigDemo, ASettingKeepsOnlyWhatTheSchemaKnowsOfItsRequest) {
    for (SettingCase const& c : Settings()) {
        SCOPED_TRACE(c.name);
        Sent const set = Ask(c.set, c.value + UnknownField(256 * 1024));
        EXPECT_EQ(set.errorCode(), 0u);
        Sent const get = Ask(c.get, c.getRequest);
        EXPECT_EQ(get.errorCode(), 0u);
        EXPECT_EQ(get.payload().size(), c.value.size());
        EXPECT_TRUE(get.payload() == c.value);
    }
}

TEST_F(ActuatorConfigDemo, ASettingHoldsMemoryInProportionToItsValuesWhateverItsRequestCarried) {
    // Every setting on two actuators of its own, each from a request of half a mebibyte of the
    // smallest unknown fields (a parser keeps an entry of 16 bytes per 3 bytes of them).
    std::vector<SettingCase> const settings = Settings();
    size_t const before = heap_testing::HeapInUse();
    uint32_t device = 0;
    for (SettingCase const& c : settings) {
        for (int copy = 0; copy < 2; ++copy, ++device) {
            std::string const request = c.value + heap_testing::TinyUnknownFields(512 * 1024);
            EXPECT_EQ(Ask(c.set, request, device).errorCode(), 0u) << c.name;
        }
    }
    long long const held =
        static_cast<long long>(heap_testing::HeapInUse()) - static_cast<long long>(before);
    // What the store counts is what it holds (give or take the allocator's rounding, and a
    // little the process allocates meanwhile: the fault held megabytes).
    long long const kElsewhere = 64 * 1024;
    EXPECT_LE(held, static_cast<long long>(2 * service.StoredBytes()) + kElsewhere)
        << "held " << held << " bytes, StoredBytes " << service.StoredBytes();
    EXPECT_LE(held, static_cast<long long>(DemoActuatorConfigService::kMaxStoredBytes));
    // And each keeps its value.
    device = 0;
    for (SettingCase const& c : settings) {
        for (int copy = 0; copy < 2; ++copy, ++device) {
            EXPECT_TRUE(Ask(c.get, c.getRequest, device).payload() == c.value) << c.name;
        }
    }
}

TEST_F(ActuatorConfigDemo, EveryStoredListHasABoundRefusedWithAClearError) {
    struct Case {
        char const* name;
        uint32_t function;
        std::string request;
        bool stored;
    };
    size_t const coefficients = DemoActuatorConfigService::kMaxLoopCoefficients;
    size_t const channels = DemoActuatorConfigService::kMaxCustomDataChannels;
    Case const cases[] = {
        {"loop coefficients at the bound", 15, Loop(1, coefficients).SerializeAsString(), true},
        {"loop coefficients past the bound", 15, Loop(1, coefficients + 1).SerializeAsString(),
         false},
        {"channels at the bound", 22, Channels(channels).SerializeAsString(), true},
        {"channels past the bound", 22, Channels(channels + 1).SerializeAsString(), false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Sent const answer = Ask(c.function, c.request);
        if (c.stored) {
            EXPECT_EQ(answer.errorCode(), 0u);
            continue;
        }
        EXPECT_EQ(answer.errorCode(), uint32_t{Tamrix::Api::ERROR_DEVICE});
        EXPECT_EQ(answer.subCode(), uint32_t{Tamrix::Api::NO_MORE_STORAGE_SPACE});
        Tamrix::Api::Error error;
        ASSERT_TRUE(error.ParseFromString(answer.payload()));
        EXPECT_NE(error.description().find("at most"), std::string::npos)
            << error.description();
    }
    // What was refused left what was stored.
    AC::LoopSelection selection;
    selection.set_loop_selection(1);
    EXPECT_EQ(Ask(14, selection.SerializeAsString()).payload(),
              Loop(1, coefficients).SerializeAsString());
    EXPECT_EQ(Ask(23, {}).payload(), Channels(channels).SerializeAsString());
}

// A setting with a number that is not finite is refused as an invalid parameter, and what was
// stored stays.
TEST_F(ActuatorConfigDemo, SettingsWithNumbersThatAreNotFiniteAreRefused) {
    float const notFinite[] = {std::numeric_limits<float>::quiet_NaN(),
                               std::numeric_limits<float>::infinity(),
                               -std::numeric_limits<float>::infinity()};
    AC::AxisPosition position;
    position.set_position(1.25f);
    ASSERT_EQ(Ask(2, position.SerializeAsString()).errorCode(), 0u);
    ASSERT_EQ(Ask(15, Loop(1, 2).SerializeAsString()).errorCode(), 0u);
    std::string const offsets = Ask(1, {}).payload();
    for (float const bad : notFinite) {
        AC::AxisPosition badPosition;
        badPosition.set_position(bad);
        AC::ControlLoopParameters badCoefficient = Loop(1, 2);
        badCoefficient.add_kbz(bad);
        AC::ControlLoopParameters badSaturation = Loop(1, 2);
        badSaturation.set_output_saturation(bad);
        for (auto const& request : {std::make_pair(2u, badPosition.SerializeAsString()),
                                    std::make_pair(15u, badCoefficient.SerializeAsString()),
                                    std::make_pair(15u, badSaturation.SerializeAsString())}) {
            Sent const refused = Ask(request.first, request.second);
            EXPECT_EQ(refused.errorCode(), uint32_t{Tamrix::Api::ERROR_DEVICE}) << bad;
            EXPECT_EQ(refused.subCode(), uint32_t{Tamrix::Api::INVALID_PARAM}) << bad;
        }
    }
    EXPECT_EQ(Ask(1, {}).payload(), offsets);
    AC::LoopSelection selection;
    selection.set_loop_selection(1);
    EXPECT_EQ(Ask(14, selection.SerializeAsString()).payload(), Loop(1, 2).SerializeAsString());
}

TEST_F(ActuatorConfigDemo, WhatOneClientCanMakeTheDeviceHoldIsBounded) {
    // Every actuator (device id) with every setting at its largest, each request carrying bytes
    // the schema does not know.
    std::string const junk = UnknownField(1024);
    std::vector<SettingCase> const settings = Settings();
    for (uint32_t device = 0; device < 256; ++device) {
        for (SettingCase const& c : settings) Ask(c.set, c.value + junk, device);
        Ask(22, Channels(DemoActuatorConfigService::kMaxCustomDataChannels).SerializeAsString() +
                    junk,
            device);
        for (uint32_t loop = 0; loop < DemoActuatorConfigService::kMaxControlLoops; ++loop) {
            std::string const request =
                Loop(loop, DemoActuatorConfigService::kMaxLoopCoefficients).SerializeAsString();
            EXPECT_EQ(Ask(15, request + junk, device).errorCode(), 0u);
        }
    }
    EXPECT_GT(service.StoredBytes(), 0u);
    EXPECT_LE(service.StoredBytes(), DemoActuatorConfigService::kMaxStoredBytes);
}

}  // namespace

// A refused setting takes no room: control loops whose parameters were refused as not finite
// leave every place of the bound to loops that are stored.
TEST_F(ActuatorConfigDemo, RefusedControlLoopsTakeNoPlaceOfTheBound) {
    size_t const bound = DemoActuatorConfigService::kMaxControlLoops;
    for (uint32_t loop = 0; loop < bound; ++loop) {
        AC::ControlLoopParameters bad = Loop(100 + loop, 1);
        bad.set_error_saturation(std::numeric_limits<float>::quiet_NaN());
        EXPECT_EQ(Ask(15, bad.SerializeAsString()).subCode(),
                  uint32_t{Tamrix::Api::INVALID_PARAM});
    }
    for (uint32_t loop = 0; loop < bound; ++loop) {
        EXPECT_EQ(Ask(15, Loop(loop, 1).SerializeAsString()).errorCode(), 0u) << loop;
    }
}
