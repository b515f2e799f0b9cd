// The front-end pattern over every front end and tunnel: identity, what Init copies, the instance
// field, ChangeConfig, the tunnels' fixed answers, and the factory registry.
#include "zaos/drivers/ZoFrontEnd.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "platform/chip/ChipRecorder.h"
#include "zaos/drivers/ZoADC.h"
#include "zaos/drivers/ZoDMA.h"
#include "zaos/drivers/ZoEthSwitch.h"
#include "zaos/drivers/ZoEthercatSlave.h"
#include "zaos/drivers/ZoEthernet.h"
#include "zaos/drivers/ZoFlash.h"
#include "zaos/drivers/ZoGPIO.h"
#include "zaos/drivers/ZoI2C.h"
#include "zaos/drivers/ZoIPC.h"
#include "zaos/drivers/ZoQEI.h"
#include "zaos/drivers/ZoQSPI.h"
#include "zaos/drivers/ZoSPI.h"
#include "zaos/drivers/ZoTimer.h"
#include "zaos/drivers/ZoWDT.h"
#include "zaos/drivers/tests/FrontEndTesting.h"

namespace {

// This all-ones value serves three purposes. It is the instance passed to Create, after which
// GetInstanceNumber reports 0. It is the instance field that most records hold right after that
// Create. It is also the feature word of the interrupt tunnels.
constexpr uint32_t kMinusOne = 0xFFFFFFFFu;
// This sentinel in keptByChangeConfig marks a front end without ChangeConfig. The ChangeConfig
// test requires that it match a null changeConfig pointer.
constexpr int kNoChangeConfig = -1;
constexpr bool kDereferences = true;
// SetUp gives the recorder this answer, so the slave's row expects 23 from Init.
constexpr int64_t kSetConfigAnswer = 23;  // the recording chip's answer to the slave's SetConfig

// This is a detection trait. It is true only when T has a ChangeConfig callable with a
// ZiNodeConfig const&. Row uses it so that types without one still compile.
template <class T, class = void>
struct HasChangeConfig : std::false_type {};
template <class T>
struct HasChangeConfig<
    T, std::void_t<decltype(std::declval<T&>().ChangeConfig(std::declval<ZiNodeConfig const&>()))>>
    : std::true_type {};

using ConfigMaker = std::function<TestNodeConfig(uint64_t salt)>;
using AfterInit = std::function<Words(TestNodeConfig const&, ZiNode*)>;

// Each row holds the plain expectations for one front end, as written in FrontEnds. Row adds the
// entries that depend on the concrete types.
struct Expected {
    char const* name;
    unsigned id;
    // A node configuration of exactly the words Init may read.
    ConfigMaker config;
    int initResult;
    uint32_t instanceFieldAfterCreate;  // when made with instance -1
    // The record Init makes of a node configuration, for a node of instance 0.
    AfterInit afterInit;
    // This is the index of the record word that ChangeConfig leaves as Init set it, or
    // kNoChangeConfig.
    int keptByChangeConfig;
    bool dereferences;  // the destructor calls the factory's Dereference
};

// A front end's factory that notes the instances it is told about.
template <class TFactory>
class DereferenceNoting : public TFactory {
public:
    // The override records the instance and does not call TFactory's own Dereference, so
    // dereferencesOnDelete sees exactly what the destructor reported.
    void Dereference(unsigned instance) override { noted.push_back(instance); }
    std::vector<unsigned> noted;
};

// The added members are captureless lambdas stored as function pointers. Row instantiates them per
// node type, so one parameterised test can reach typed members through a plain ZiNode*.
struct FrontEndCase : Expected {
    ZoNodeFactory* (*newFactory)() = nullptr;
    // Makes a front end of instance 3 through a noting factory, deletes it and returns what the
    // factory was told.
    std::vector<unsigned> (*dereferencesOnDelete)() = nullptr;
    // The record is read by static_cast to the concrete node type. This relies on the node having
    // been made by this row's factory.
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
    // The assignment fills only the Expected base part of the row. The pointers are set below.
    static_cast<Expected&>(row) = std::move(expected);
    row.newFactory = []() -> ZoNodeFactory* { return new TFactory; };
    row.dereferencesOnDelete = []() {
        // The noting factory stays registered while ScopedFactory lives. Create(3) followed by
        // delete runs the destructor, and noted is copied out on return while the factory is still
        // in scope.
        auto* noting = new DereferenceNoting<TFactory>;
        ScopedFactory factory(noting);
        delete noting->Create(3, nullptr);
        return noting->noted;
    };
    row.record = [](ZiNode* node) { return AsWords(static_cast<TNode*>(node)->Configuration()); };
    row.recordOffset = [](ZiNode* node) {
        auto* frontEnd = static_cast<TNode*>(node);
        // This is the byte distance from the ZiModule base subobject to the record. The first test
        // expects it to be sizeof(ZiModule), which means the record sits right after the module
        // part.
        return reinterpret_cast<char*>(&frontEnd->Configuration()) -
               reinterpret_cast<char*>(static_cast<ZiModule*>(frontEnd));
    };
    // Under if constexpr, the ChangeConfig call is instantiated only for types that have one.
    // Otherwise changeConfig stays null.
    if constexpr (HasChangeConfig<TNode>::value) {
        row.changeConfig = [](ZiNode* node, ZiNodeConfig const& config) {
            return static_cast<TNode*>(node)->ChangeConfig(config);
        };
    }
    return row;
}

ConfigMaker PatternOf(unsigned n) {
    // The salt is passed through to Pattern, so callers can build two configurations from
    // different salts.
    return [n](uint64_t salt) { return Pattern(n, salt); };
}

// Init copies the first n words and writes the instance number (0) into the first field.
AfterInit CopiesAndStamps(unsigned n) {
    return [n](TestNodeConfig const& config, ZiNode*) {
        Words words = FirstWords(config, n);
        // The instance field is the low half of word 0. Its high half keeps the pattern.
        words[0] = WithLowHalf(words[0], 0);
        return words;
    };
}

// Init copies the first n words, word 0 included.
AfterInit CopiesOnly(unsigned n) {
    // Word 0 stays as the configuration gave it, so the instance field is overwritten by the
    // caller's word.
    return [n](TestNodeConfig const& config, ZiNode*) { return FirstWords(config, n); };
}

// The Ethernet configuration asks for 5 receive entries (low half of word 3); Init also puts the
// address of the front end's raw-socket list into word 9.
TestNodeConfig EthernetConfig(uint64_t salt) {
    TestNodeConfig config = Pattern(11, salt);
    // With 5 asked, the Ethernet test elsewhere shows the ring rounding up to 8 entries. The
    // record still keeps 5.
    config[3] = WithLowHalf(config[3], 5);
    return config;
}
Words EthernetAfterInit(TestNodeConfig const& config, ZiNode* node) {
    // The stamped copy is reused, and then word 9 is replaced, because Init writes the list's
    // address there whatever the caller supplied.
    Words words = CopiesAndStamps(11)(config, node);
    words[9] = reinterpret_cast<uintptr_t>(&static_cast<ZoEthernet*>(node)->GetRawSockets());
    return words;
}

// The four values the EtherCAT slave's configuration points to.
struct SlaveValues {
    uint64_t word1 = 0x1000000000000001ull;
    uint64_t word2 = 0x2000000000000002ull;
    uint32_t word3Low = 0x30000003u;
    uint64_t word4 = 0x4000000000000004ull;
};
// Static storage keeps the four pointers in any SlaveConfig valid for as long as a test uses it.
SlaveValues const kSlaveValues;

TestNodeConfig SlaveConfig(uint64_t salt) {
    TestNodeConfig config = Pattern(ZoEthercatSlave::kConfigWords, salt);
    // Words 10-13 are the address words. These match the kConfigWord...Address constants that the
    // slave's own test uses.
    config.SetPointer(10, &kSlaveValues.word1);
    config.SetPointer(11, &kSlaveValues.word2);
    config.SetPointer(12, &kSlaveValues.word3Low);
    config.SetPointer(13, &kSlaveValues.word4);
    return config;
}

// Words 0-9 of the node configuration play no part.
Words SlaveAfterInit(TestNodeConfig const&, ZiNode*) {
    // Only ten record words are compared. Word 0 is the instance 0. Words 5-9 and word 3's high
    // half are expected to stay zero after a fresh Create.
    Words words(10, 0);
    words[1] = kSlaveValues.word1;
    words[2] = kSlaveValues.word2;
    words[3] = kSlaveValues.word3Low;
    words[4] = kSlaveValues.word4;
    return words;
}

// There are fourteen rows here. The registry test adds the five tunnels to reach nineteen.
std::vector<FrontEndCase> FrontEnds() {
    // name, id, configuration, Init result, instance field when made with -1, record after Init,
    // word kept by ChangeConfig, Dereference on delete
    return {
        Row<ZoDMA, ZoDMAFactory>({"ZoDMA", 2, PatternOf(10), 0, 0, CopiesAndStamps(10),
                                  kNoChangeConfig, !kDereferences}),
        Row<ZoEthernet, ZoEthernetFactory>({"ZoEthernet", 38, EthernetConfig, 0, kMinusOne,
                                            EthernetAfterInit, kNoChangeConfig, kDereferences}),
        Row<ZoI2C, ZoI2CFactory>(
            {"ZoI2C", 17, PatternOf(9), 0, kMinusOne, CopiesAndStamps(9), 3, !kDereferences}),
        Row<ZoSPI, ZoSPIFactory>(
            {"ZoSPI", 12, PatternOf(8), 0, kMinusOne, CopiesAndStamps(8), 7, !kDereferences}),
        Row<ZoQSPI, ZoQSPIFactory>(
            {"ZoQSPI", 34, PatternOf(9), 0, kMinusOne, CopiesOnly(9), 8, !kDereferences}),
        Row<ZoTimer, ZoTimerFactory>({"ZoTimer", 19, PatternOf(9), 0, kMinusOne, CopiesAndStamps(9),
                                      kNoChangeConfig, kDereferences}),
        Row<ZoEthSwitch, ZoEthSwitchFactory>({"ZoEthSwitch", 40, PatternOf(6), 0, kMinusOne,
                                              CopiesAndStamps(6), kNoChangeConfig, kDereferences}),
        Row<ZoEthercatSlave, ZoEthercatSlaveFactory>({"ZoEthercatSlave", 25, SlaveConfig,
                                                      kSetConfigAnswer, kMinusOne, SlaveAfterInit,
                                                      kNoChangeConfig, !kDereferences}),
        Row<ZoADC, ZoADCFactory>({"ZoADC", 23, PatternOf(6), 1, kMinusOne, CopiesAndStamps(6),
                                  kNoChangeConfig, !kDereferences}),
        Row<ZoGPIO, ZoGPIOFactory>({"ZoGPIO", 6, PatternOf(2), 1, kMinusOne, CopiesAndStamps(2),
                                    kNoChangeConfig, !kDereferences}),
        Row<ZoFlash, ZoFlashFactory>({"ZoFlash", 5, PatternOf(2), 1, kMinusOne, CopiesOnly(2),
                                      kNoChangeConfig, !kDereferences}),
        Row<ZoWDT, ZoWDTFactory>({"ZoWDT", 24, PatternOf(2), 1, kMinusOne, CopiesOnly(2),
                                  kNoChangeConfig, !kDereferences}),
        Row<ZoQEI, ZoQEIFactory>({"ZoQEI", 30, PatternOf(6), 0, kMinusOne, CopiesAndStamps(6),
                                  kNoChangeConfig, !kDereferences}),
        Row<ZoIPC, ZoIPCFactory>({"ZoIPC", 37, PatternOf(2), 0, kMinusOne, CopiesAndStamps(2),
                                  kNoChangeConfig, !kDereferences}),
    };
}

class FrontEnd : public ::testing::TestWithParam<FrontEndCase> {
protected:
    void SetUp() override {
        chiprecorder::Reset();
        // The slave case needs this answer set before Init. Every case sets it, because SetUp does
        // not know which row runs.
        chiprecorder::SetResult("ZoEthercatSlaveDriver::SetConfig", kSetConfigAnswer);
    }
    TestNodeConfig Config(uint64_t salt) const { return GetParam().config(salt); }
};

TEST_P(FrontEnd, FactoryCreatesByNameAndInitFillsTheRecord) {
    FrontEndCase const& c = GetParam();
    ScopedFactory factory(c.newFactory());
    EXPECT_EQ(factory->GetId(), c.id);
    // All front ends share namespace id 2. The tunnels use 3.
    EXPECT_EQ(factory->GetNamespaceId(), 2u);
    EXPECT_STREQ(factory->GetClassName(), c.name);

    int owner = 0;
    // The node is created by class name through the static registry, with kMinusOne as the
    // instance. The record's instance field then holds instanceFieldAfterCreate, which is 0 for
    // ZoDMA and all-ones for the rest.
    ZiNode* node = ZoNodeFactory::Create(c.name, kMinusOne, &owner);
    ASSERT_NE(node, nullptr);
    EXPECT_NE(dynamic_cast<ZiModule*>(node), nullptr);
    EXPECT_EQ(node->GetClassId(), c.id);
    EXPECT_EQ(node->GetInstanceNumber(), 0u);
    EXPECT_EQ(node->GetOwner(), &owner);
    EXPECT_EQ(NodeCount(factory.get()), 1);
    // Instance 0 sets bit 0 of the mask. Deleting the node must clear it again.
    EXPECT_EQ(factory->GetInstanceMask(), 1u);
    EXPECT_EQ(c.recordOffset(node), static_cast<ptrdiff_t>(sizeof(ZiModule)));
    EXPECT_EQ(c.record(node)[0] & 0xFFFFFFFFu, c.instanceFieldAfterCreate);

    TestNodeConfig const config = Config(0);
    EXPECT_EQ(node->Init(config), c.initResult);
    // afterInit rebuilds the expected record from the same configuration, including any address
    // that Init writes in.
    EXPECT_EQ(c.record(node), c.afterInit(config, node));
    EXPECT_EQ(node->GetFeatures(), 0u);
    // Process and Exit are called only to show that they run on an initialised node. No outcome is
    // checked.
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
    // Instance 6 makes the stamped value distinct from both configurations.
    ZiNode* node = factory->Create(6, nullptr);
    TestNodeConfig const first = Config(0);
    // A second salt makes this configuration differ from the first, so the kept word can be seen
    // to come from the first Init.
    TestNodeConfig const second = Config(0xFF00FF00FF00FF00ull);
    node->Init(first);
    // The expectation is all of the second configuration, except that the kept word is taken from
    // the record after the first Init and word 0's low half becomes 6. For ZoSPI the kept word is
    // word 7.
    Words expected = FirstWords(second, second.WordCount());
    expected[c.keptByChangeConfig] = c.record(node)[c.keptByChangeConfig];
    expected[0] = WithLowHalf(expected[0], 6);

    // ChangeConfig answers 1 here, while Init answered 0 for these same types.
    EXPECT_EQ(c.changeConfig(node, second), 1);
    EXPECT_EQ(c.record(node), expected);
    delete node;
}

TEST_P(FrontEnd, OnlyEthernetTimerAndSwitchTellTheirFactoryWhenDeleted) {
    // Per the table, ZoEthernet, ZoTimer and ZoEthSwitch must report instance 3 once, and every
    // other front end must report nothing.
    std::vector<unsigned> const told = GetParam().dereferencesOnDelete();
    EXPECT_EQ(told, GetParam().dereferences ? std::vector<unsigned>{3} : std::vector<unsigned>{});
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
    // The captureless lambda converts to the plain function pointer that TunnelCase holds.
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
    // dynamic_cast yields null when the created node is not a ZiModuleTunnel, so the ASSERT
    // catches both a failed Create and a wrong type.
    auto* tunnel = dynamic_cast<ZiModuleTunnel*>(ZoNodeFactory::Create(c.name, 4, &owner));
    ASSERT_NE(tunnel, nullptr);
    EXPECT_EQ(tunnel->GetClassId(), c.id);
    EXPECT_EQ(tunnel->GetName(), (std::string(c.name) + "4").c_str());
    EXPECT_EQ(tunnel->GetOwner(), &owner);
    // Instance 4 sets bit 4, a mask of 16.
    EXPECT_EQ(factory->GetInstanceMask(), uint64_t{1} << 4);

    EXPECT_EQ(tunnel->GetDirection(), ZiModule::kPipeBoth);
    EXPECT_EQ(tunnel->GetSyncMode(), 0);
    EXPECT_EQ(tunnel->GetModule(), nullptr);
    EXPECT_EQ(tunnel->GetTranslator(), nullptr);
    // Init answers 1, checked here only with a one-word configuration.
    EXPECT_EQ(tunnel->Init(TestNodeConfig(1)), 1);
    EXPECT_EQ(tunnel->GetFeatures(), c.features);
    // All seven tunnel calls are expected to answer -1.
    for (int result : {tunnel->RqTransfer(), tunnel->OnInit(), tunnel->OnExit(),
                       tunnel->OnProgress(ZiModuleTunnel::kProgressHalf, 1, 2),
                       tunnel->OnReceive(ZiModuleTunnel::kReceiveData),
                       tunnel->OnTransmit(ZiModuleTunnel::kTransmitComplete),
                       tunnel->OnError(ZiModuleTunnel::kErrorBus)}) {
        EXPECT_EQ(result, -1);
    }
    tunnel->Process();
    tunnel->Exit();

    // Destroy finds the node by its instance number. The list must then be empty.
    factory->Destroy(4);
    EXPECT_EQ(NodeCount(factory.get()), 0);
}

std::vector<TunnelCase> Tunnels() {
    // The DMA tunnel reports no features. The interrupt tunnels report all-ones.
    return {Tunnel<ZoDMATunnelFactory>("ZoDMATunnel", 27, 0),
            Tunnel<ZoI2CInterruptFactory>("ZoI2CInterrupt", 36, kMinusOne),
            Tunnel<ZoSPIInterruptFactory>("ZoSPIInterrupt", 28, kMinusOne),
            Tunnel<ZoQSPIInterruptFactory>("ZoQSPIInterrupt", 35, kMinusOne),
            Tunnel<ZoEthercatSlaveInterruptFactory>("ZoEthercatSlaveInterrupt", 29, kMinusOne)};
}

INSTANTIATE_TEST_SUITE_P(All, InterruptTunnel, ::testing::ValuesIn(Tunnels()),
                         [](auto const& info) { return std::string(info.param.name); });

// The 14 front ends and 5 tunnels are all registered at once. Each is created as instance 1, named
// by its class plus "1", and must be found under that name in its own namespace, "dev" or
// "tunnel".
TEST(FrontEndRegistry, AProgramAddsAllNineteenFactoriesAndCreatesEveryClassByName) {
    struct Made {
        std::string name;
        char const* nameSpace;
        ZoNodeFactory* (*newFactory)();
    };
    std::vector<Made> classes;
    for (FrontEndCase const& c : FrontEnds()) classes.push_back({c.name, "dev", c.newFactory});
    for (TunnelCase const& c : Tunnels()) classes.push_back({c.name, "tunnel", c.newFactory});
    ASSERT_EQ(classes.size(), 19u);

    // ScopedFactory is held through unique_ptr, so vector growth moves only the pointers. Every
    // factory stays registered until the test ends.
    std::vector<std::unique_ptr<ScopedFactory>> factories;
    for (Made const& m : classes)
        factories.push_back(std::make_unique<ScopedFactory>(m.newFactory()));
    std::vector<ZiNode*> nodes;
    for (Made const& m : classes) {
        ZiNode* node = ZoNodeFactory::Create(m.name.c_str(), 1, nullptr);
        ASSERT_NE(node, nullptr) << m.name;
        EXPECT_EQ(node->GetName(), (m.name + "1").c_str());
        EXPECT_EQ(ZoNodeFactory::GetInstance((m.name + "1").c_str(), m.nameSpace), node) << m.name;
        nodes.push_back(node);
    }
    // The nodes are deleted while the factories are still registered. Afterwards each factory's
    // list must be empty.
    for (ZiNode* node : nodes) delete node;
    for (auto const& factory : factories) EXPECT_EQ(NodeCount(factory->get()), 0);
}

TEST(FrontEndRegistry, FrontEndsExistOnlyOnceTheirFactoryIsAdded) {
    // Create by name finds no factory before the scoped one is added or after it has gone, so it
    // answers null.
    EXPECT_EQ(ZoNodeFactory::Create("ZoSPI", 3, nullptr), nullptr);
    {
        ScopedFactory factory(new ZoSPIFactory);
        ZiNode* spi = ZoNodeFactory::Create("ZoSPI", 3, nullptr);
        ASSERT_NE(spi, nullptr);
        EXPECT_EQ(ZoNodeFactory::GetInstance("ZoSPI3", "dev"), spi);
        // GetInstance filters by namespace. ZoSPI3 exists under "dev" only.
        EXPECT_EQ(ZoNodeFactory::GetInstance("ZoSPI3", "tunnel"), nullptr);
        delete spi;
        // Deleting the node also removes it from the name lookup.
        EXPECT_EQ(ZoNodeFactory::GetInstance("ZoSPI3", "dev"), nullptr);
    }
    EXPECT_EQ(ZoNodeFactory::Create("ZoSPI", 3, nullptr), nullptr);
}

TEST(FrontEndRegistry, DestroyDeletesTheOldestNodeOfThatInstanceOnly) {
    ScopedFactory factory(new ZoSPIFactory);
    // There are two nodes of instance 3. The first Destroy(3) must take the one created first and
    // leave the later one in place, after "other".
    ZiNode* older = factory->Create(3, nullptr);
    ZiNode* other = factory->Create(1, nullptr);
    ZiNode* newer = factory->Create(3, nullptr);

    factory->Destroy(3);
    ZoLinkList& nodes = factory->GetNodeList();
    ASSERT_EQ(nodes.GetCount(), 2);
    EXPECT_EQ(nodes.GetPos(0)->item, other);
    EXPECT_EQ(nodes.GetPos(1)->item, newer);

    // An instance with no node leaves the list as it was.
    factory->Destroy(9);  // no such instance
    EXPECT_EQ(nodes.GetCount(), 2);
    factory->Destroy(3);
    factory->Destroy(1);
    EXPECT_EQ(nodes.GetCount(), 0);
    (void)older;
}

// A default-constructed ZoDMA or ZoSPI has class id 0 and joins no factory list. Likewise, the DMA
// tunnel's own ZoDMA neither joins the DMA list nor sets its mask.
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
    // The static_cast relies on the "ZoDMATunnel" factory creating a ZoDMATunnel.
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
    // 8 goes into the low half and -1 into the high half as 0xFFFFFFFF. The result is
    // 0xFFFFFFFF00000008.
    spi.SetWordConfig(8, -1);
    Words words = AsWords(spi.Configuration());
    EXPECT_EQ(words[1], 0xFFFFFFFF00000008ull);  // first in the low half, second in the high
    EXPECT_EQ(words[2], Pattern(8)[2]);

    // ChangeConfig replaces word 1 with the new configuration's word 1, discarding the
    // SetWordConfig value.
    spi.ChangeConfig(Pattern(8, 0x0F));
    EXPECT_EQ(AsWords(spi.Configuration())[1], Pattern(8, 0x0F)[1]);

    ZoQSPI qspi(kClassIdNone, 2, nullptr);
    // -2 becomes 0xFFFFFFFE in the low half and 3 goes in the high half. No Init is needed first.
    qspi.SetWordConfig(-2, 3);
    EXPECT_EQ(AsWords(qspi.Configuration())[1], 0x00000003FFFFFFFEull);
}

TEST(SerialFrontEnds, QuadSPIKeepsWordZeroOnInitButNotOnChangeConfig) {
    ZoQSPI qspi(kClassIdNone, 5, nullptr);
    TestNodeConfig config = Pattern(9);
    // Init copies word 0 whole, so the instance field becomes 7 and not the constructed 5.
    // ChangeConfig then writes 5 back.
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
    // GetConfig returns by value, so changing the copy leaves the node's record as it was.
    ZoI2CDriver::tConfiguration copy = i2c.GetConfig();
    Words expected = FirstWords(config, 9);
    expected[0] = WithLowHalf(expected[0], 4);
    EXPECT_EQ(AsWords(copy), expected);
    copy.settings[0] = 0;
    EXPECT_EQ(AsWords(i2c.Configuration()), expected);
}

}  // namespace
