// The front-end pattern over every front end and tunnel: identity, what Init copies, the instance
// field, ChangeConfig, the tunnels' fixed answers, and the factory registry.
#include "zaos/drivers/ZoFrontEnd.h"

#include <gtest/gtest.h>

#include <functional>
#include <type_traits>

#include "platform/chip/ChipRecorder.h"
#include "zaos/drivers/ZoDMA.h"
#include "zaos/drivers/ZoEthercatSlave.h"
#include "zaos/drivers/ZoI2C.h"
#include "zaos/drivers/ZoQSPI.h"
#include "zaos/drivers/ZoSPI.h"
#include "zaos/drivers/tests/FrontEndTesting.h"

namespace {

constexpr uint32_t kMinusOne = 0xFFFFFFFFu;
constexpr int kNoChangeConfig = -1;
constexpr int64_t kSetConfigAnswer = 23;  // the recording chip's answer to the slave's SetConfig

template <class T, class = void>
struct HasChangeConfig : std::false_type {};
template <class T>
struct HasChangeConfig<
    T, std::void_t<decltype(std::declval<T&>().ChangeConfig(std::declval<ZiNodeConfig const&>()))>>
    : std::true_type {};

struct Expected {
    char const* name;
    unsigned id;
    unsigned configWords;  // the exact size of the node configuration Init may read
    int initResult;
    uint32_t instanceFieldAfterCreate;  // when made with instance -1
    // The record Init makes of a node configuration, for a node of instance 0.
    std::function<Words(TestNodeConfig const&)> afterInit;
    int keptByChangeConfig;
};

struct FrontEndCase : Expected {
    ZoNodeFactory* (*newFactory)() = nullptr;
    Words (*record)(ZiNode*) = nullptr;
    // Where the record lies, counted from the start of the module part.
    ptrdiff_t (*recordOffset)(ZiNode*) = nullptr;
    int (*changeConfig)(ZiNode*, ZiNodeConfig const&) = nullptr;  // null without ChangeConfig
};

void PrintTo(FrontEndCase const& c, std::ostream* os) {
    *os << c.name;
}

template <class TNode, class TFactory>
FrontEndCase Row(Expected expected) {
    FrontEndCase row;
    static_cast<Expected&>(row) = std::move(expected);
    row.newFactory = []() -> ZoNodeFactory* { return new TFactory; };
    row.record = [](ZiNode* node) { return AsWords(static_cast<TNode*>(node)->Configuration()); };
    row.recordOffset = [](ZiNode* node) {
        auto* frontEnd = static_cast<TNode*>(node);
        return reinterpret_cast<char*>(&frontEnd->Configuration()) -
               reinterpret_cast<char*>(static_cast<ZiModule*>(frontEnd));
    };
    if constexpr (HasChangeConfig<TNode>::value) {
        row.changeConfig = [](ZiNode* node, ZiNodeConfig const& config) {
            return static_cast<TNode*>(node)->ChangeConfig(config);
        };
    }
    return row;
}

// Init copies the first n words and writes the instance number (0) into the first field.
std::function<Words(TestNodeConfig const&)> CopiesAndStamps(unsigned n) {
    return [n](TestNodeConfig const& config) {
        Words words = FirstWords(config, n);
        words[0] = WithLowHalf(words[0], 0);
        return words;
    };
}

// Init copies the first n words, word 0 included.
std::function<Words(TestNodeConfig const&)> CopiesOnly(unsigned n) {
    return [n](TestNodeConfig const& config) { return FirstWords(config, n); };
}

// The four values the EtherCAT slave's configuration points to.
struct SlaveValues {
    uint64_t word1 = 0x1000000000000001ull;
    uint64_t word2 = 0x2000000000000002ull;
    uint32_t word3Low = 0x30000003u;
    uint64_t word4 = 0x4000000000000004ull;
};
SlaveValues const kSlaveValues;

TestNodeConfig SlaveConfig(uint64_t salt) {
    TestNodeConfig config = Pattern(ZoEthercatSlave::kConfigWords, salt);
    config.SetPointer(10, &kSlaveValues.word1);
    config.SetPointer(11, &kSlaveValues.word2);
    config.SetPointer(12, &kSlaveValues.word3Low);
    config.SetPointer(13, &kSlaveValues.word4);
    return config;
}

// Words 0-9 of the node configuration play no part.
Words SlaveAfterInit(TestNodeConfig const&) {
    return {0,
            kSlaveValues.word1,
            kSlaveValues.word2,
            kSlaveValues.word3Low,
            kSlaveValues.word4,
            0,
            0,
            0,
            0,
            0};
}

std::vector<FrontEndCase> FrontEnds() {
    return {
        Row<ZoDMA, ZoDMAFactory>({"ZoDMA", 2, 10, 0, 0, CopiesAndStamps(10), kNoChangeConfig}),
        Row<ZoI2C, ZoI2CFactory>({"ZoI2C", 17, 9, 0, kMinusOne, CopiesAndStamps(9), 3}),
        Row<ZoSPI, ZoSPIFactory>({"ZoSPI", 12, 8, 0, kMinusOne, CopiesAndStamps(8), 7}),
        Row<ZoQSPI, ZoQSPIFactory>({"ZoQSPI", 34, 9, 0, kMinusOne, CopiesOnly(9), 8}),
        Row<ZoEthercatSlave, ZoEthercatSlaveFactory>({"ZoEthercatSlave", 25, 14, kSetConfigAnswer,
                                                      kMinusOne, SlaveAfterInit, kNoChangeConfig}),
    };
}

class FrontEnd : public ::testing::TestWithParam<FrontEndCase> {
protected:
    void SetUp() override {
        chiprecorder::Reset();
        chiprecorder::SetResult("ZoEthercatSlaveDriver::SetConfig", kSetConfigAnswer);
    }
    TestNodeConfig Config(uint64_t salt) const {
        return GetParam().id == 25 ? SlaveConfig(salt) : Pattern(GetParam().configWords, salt);
    }
};

TEST_P(FrontEnd, FactoryCreatesByNameAndInitFillsTheRecord) {
    FrontEndCase const& c = GetParam();
    ScopedFactory factory(c.newFactory());
    EXPECT_EQ(factory->GetId(), c.id);
    EXPECT_EQ(factory->GetNamespaceId(), 2u);
    EXPECT_STREQ(factory->GetClassName(), c.name);

    int owner = 0;
    ZiNode* node = ZoNodeFactory::Create(c.name, kMinusOne, &owner);
    ASSERT_NE(node, nullptr);
    EXPECT_NE(dynamic_cast<ZiModule*>(node), nullptr);
    EXPECT_EQ(node->GetClassId(), c.id);
    EXPECT_EQ(node->GetInstanceNumber(), 0u);
    EXPECT_EQ(node->GetOwner(), &owner);
    EXPECT_EQ(NodeCount(factory.get()), 1);
    EXPECT_EQ(factory->GetInstanceMask(), 1u);
    EXPECT_EQ(c.recordOffset(node), static_cast<ptrdiff_t>(sizeof(ZiModule)));
    EXPECT_EQ(c.record(node)[0] & 0xFFFFFFFFu, c.instanceFieldAfterCreate);

    TestNodeConfig const config = Config(0);
    EXPECT_EQ(node->Init(config), c.initResult);
    EXPECT_EQ(c.record(node), c.afterInit(config));
    EXPECT_EQ(node->GetFeatures(), 0u);
    node->Process();
    node->Exit();

    delete node;
    EXPECT_EQ(NodeCount(factory.get()), 0);
    EXPECT_EQ(factory->GetInstanceMask(), 0u);
}

TEST_P(FrontEnd, ChangeConfigKeepsOneWordAndWritesTheInstance) {
    FrontEndCase const& c = GetParam();
    // Only the front ends that keep a word offer ChangeConfig at all.
    ASSERT_EQ(c.changeConfig == nullptr, c.keptByChangeConfig == kNoChangeConfig);
    if (c.changeConfig == nullptr) return;

    ScopedFactory factory(c.newFactory());
    ZiNode* node = factory->Create(6, nullptr);
    TestNodeConfig const first = Config(0);
    TestNodeConfig const second = Config(0xFF00FF00FF00FF00ull);
    node->Init(first);
    Words expected = FirstWords(second, c.configWords);
    expected[c.keptByChangeConfig] = c.record(node)[c.keptByChangeConfig];
    expected[0] = WithLowHalf(expected[0], 6);

    EXPECT_EQ(c.changeConfig(node, second), 1);
    EXPECT_EQ(c.record(node), expected);
    delete node;
}

INSTANTIATE_TEST_SUITE_P(All, FrontEnd, ::testing::ValuesIn(FrontEnds()),
                         [](auto const& info) { return std::string(info.param.name); });

struct TunnelCase {
    char const* name;
    unsigned id;
    uint32_t features;
    ZoNodeFactory* (*newFactory)();
};

void PrintTo(TunnelCase const& c, std::ostream* os) {
    *os << c.name;
}

template <class TFactory>
TunnelCase Tunnel(char const* name, unsigned id, uint32_t features) {
    return {name, id, features, []() -> ZoNodeFactory* { return new TFactory; }};
}

class InterruptTunnel : public ::testing::TestWithParam<TunnelCase> {};

TEST_P(InterruptTunnel, FixedAnswers) {
    TunnelCase const& c = GetParam();
    ScopedFactory factory(c.newFactory());
    EXPECT_EQ(factory->GetId(), c.id);
    EXPECT_EQ(factory->GetNamespaceId(), 3u);
    EXPECT_STREQ(factory->GetClassName(), c.name);

    int owner = 0;
    auto* tunnel = dynamic_cast<ZiModuleTunnel*>(ZoNodeFactory::Create(c.name, 4, &owner));
    ASSERT_NE(tunnel, nullptr);
    EXPECT_EQ(tunnel->GetClassId(), c.id);
    EXPECT_EQ(tunnel->GetName(), (std::string(c.name) + "4").c_str());
    EXPECT_EQ(tunnel->GetOwner(), &owner);
    EXPECT_EQ(factory->GetInstanceMask(), uint64_t{1} << 4);

    EXPECT_EQ(tunnel->GetDirection(), ZiModule::kPipeBoth);
    EXPECT_EQ(tunnel->GetSyncMode(), 0);
    EXPECT_EQ(tunnel->GetModule(), nullptr);
    EXPECT_EQ(tunnel->GetTranslator(), nullptr);
    EXPECT_EQ(tunnel->Init(TestNodeConfig(1)), 1);
    EXPECT_EQ(tunnel->GetFeatures(), c.features);
    for (int result : {tunnel->RqTransfer(), tunnel->OnInit(), tunnel->OnExit(),
                       tunnel->OnProgress(ZiModuleTunnel::kProgressHalf, 1, 2),
                       tunnel->OnReceive(ZiModuleTunnel::kReceiveData),
                       tunnel->OnTransmit(ZiModuleTunnel::kTransmitComplete),
                       tunnel->OnError(ZiModuleTunnel::kErrorBus)}) {
        EXPECT_EQ(result, -1);
    }
    tunnel->Process();
    tunnel->Exit();

    factory->Destroy(4);
    EXPECT_EQ(NodeCount(factory.get()), 0);
}

INSTANTIATE_TEST_SUITE_P(
    All, InterruptTunnel,
    ::testing::Values(Tunnel<ZoDMATunnelFactory>("ZoDMATunnel", 27, 0),
                      Tunnel<ZoI2CInterruptFactory>("ZoI2CInterrupt", 36, kMinusOne),
                      Tunnel<ZoSPIInterruptFactory>("ZoSPIInterrupt", 28, kMinusOne),
                      Tunnel<ZoQSPIInterruptFactory>("ZoQSPIInterrupt", 35, kMinusOne),
                      Tunnel<ZoEthercatSlaveInterruptFactory>("ZoEthercatSlaveInterrupt", 29,
                                                              kMinusOne)),
    [](auto const& info) { return std::string(info.param.name); });

TEST(FrontEndRegistry, FrontEndsExistOnlyOnceTheirFactoryIsAdded) {
    EXPECT_EQ(ZoNodeFactory::Create("ZoSPI", 3, nullptr), nullptr);
    {
        ScopedFactory factory(new ZoSPIFactory);
        ZiNode* spi = ZoNodeFactory::Create("ZoSPI", 3, nullptr);
        ASSERT_NE(spi, nullptr);
        EXPECT_EQ(ZoNodeFactory::GetInstance("ZoSPI3", "dev"), spi);
        EXPECT_EQ(ZoNodeFactory::GetInstance("ZoSPI3", "tunnel"), nullptr);
        delete spi;
        EXPECT_EQ(ZoNodeFactory::GetInstance("ZoSPI3", "dev"), nullptr);
    }
    EXPECT_EQ(ZoNodeFactory::Create("ZoSPI", 3, nullptr), nullptr);
}

TEST(FrontEndRegistry, DestroyDeletesTheOldestNodeOfThatInstanceOnly) {
    ScopedFactory factory(new ZoSPIFactory);
    ZiNode* older = factory->Create(3, nullptr);
    ZiNode* other = factory->Create(1, nullptr);
    ZiNode* newer = factory->Create(3, nullptr);

    factory->Destroy(3);
    ZoLinkList& nodes = factory->GetNodeList();
    ASSERT_EQ(nodes.GetCount(), 2);
    EXPECT_EQ(nodes.GetPos(0)->item, other);
    EXPECT_EQ(nodes.GetPos(1)->item, newer);

    factory->Destroy(9);  // no such instance
    EXPECT_EQ(nodes.GetCount(), 2);
    factory->Destroy(3);
    factory->Destroy(1);
    EXPECT_EQ(nodes.GetCount(), 0);
    (void)older;
}

TEST(FrontEndRegistry, DefaultConstructedFrontEndsAndTheDMATunnelsOwnFrontEndJoinNoList) {
    ScopedFactory dma(new ZoDMAFactory);
    ScopedFactory dmaTunnels(new ZoDMATunnelFactory);
    ScopedFactory spi(new ZoSPIFactory);
    {
        ZoDMA loose;
        ZoSPI looseSpi;
        EXPECT_EQ(loose.GetClassId(), 0u);
        EXPECT_EQ(loose.Configuration().instance, 0u);
        EXPECT_EQ(looseSpi.Configuration().instance, 0u);
        EXPECT_EQ(NodeCount(dma.get()), 0);
        EXPECT_EQ(NodeCount(spi.get()), 0);
    }
    EXPECT_EQ(dma->GetInstanceMask(), 0u);

    ZiNode* tunnel = ZoNodeFactory::Create("ZoDMATunnel", 2, nullptr);
    ASSERT_NE(tunnel, nullptr);
    auto* dmaTunnel = static_cast<ZoDMATunnel*>(tunnel);
    EXPECT_EQ(dmaTunnel->GetDMA().GetClassId(), 0u);
    EXPECT_EQ(dmaTunnel->GetModule(), nullptr);
    EXPECT_EQ(NodeCount(dma.get()), 0);
    EXPECT_EQ(NodeCount(dmaTunnels.get()), 1);
    delete tunnel;
    EXPECT_EQ(NodeCount(dmaTunnels.get()), 0);
    EXPECT_EQ(dma->GetInstanceMask(), 0u);
}

TEST(SerialFrontEnds, SetWordConfigFillsWordOneUntilTheNextChangeConfig) {
    ZoSPI spi(kClassIdNone, 2, nullptr);
    spi.Init(Pattern(8));
    spi.SetWordConfig(8, -1);
    Words words = AsWords(spi.Configuration());
    EXPECT_EQ(words[1], 0xFFFFFFFF00000008ull);  // first in the low half, second in the high
    EXPECT_EQ(words[2], Pattern(8)[2]);

    spi.ChangeConfig(Pattern(8, 0x0F));
    EXPECT_EQ(AsWords(spi.Configuration())[1], Pattern(8, 0x0F)[1]);

    ZoQSPI qspi(kClassIdNone, 2, nullptr);
    qspi.SetWordConfig(-2, 3);
    EXPECT_EQ(AsWords(qspi.Configuration())[1], 0x00000003FFFFFFFEull);
}

TEST(SerialFrontEnds, QuadSPIKeepsWordZeroOnInitButNotOnChangeConfig) {
    ZoQSPI qspi(kClassIdNone, 5, nullptr);
    TestNodeConfig config = Pattern(9);
    config[0] = 7;
    EXPECT_EQ(qspi.Init(config), 0);
    EXPECT_EQ(qspi.Configuration().instance, 7u);
    EXPECT_EQ(qspi.ChangeConfig(config), 1);
    EXPECT_EQ(qspi.Configuration().instance, 5u);
}

TEST(SerialFrontEnds, I2CGetConfigIsACopyOfTheRecord) {
    ZoI2C i2c(kClassIdNone, 4, nullptr);
    TestNodeConfig const config = Pattern(9);
    i2c.Init(config);
    ZoI2CDriver::tConfiguration copy = i2c.GetConfig();
    Words expected = FirstWords(config, 9);
    expected[0] = WithLowHalf(expected[0], 4);
    EXPECT_EQ(AsWords(copy), expected);
    copy.settings[0] = 0;
    EXPECT_EQ(AsWords(i2c.Configuration()), expected);
}

}  // namespace
