#include "zaos/node/ZoModulePipe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zaos/node/ZiModule.h"
#include "zaos/node/ZiModuleTranslator.h"
#include "zaos/node/ZiModuleTunnel.h"
#include "zaos/node/ZoCrossbar.h"

namespace {

// A tunnel that counts transfer requests and destructions.
class CountingTunnel : public ZiModuleTunnel {
public:
    CountingTunnel() = default;
    CountingTunnel(unsigned classId, unsigned instance, void* owner)
        : ZiModuleTunnel(classId, instance, owner) {}
    ~CountingTunnel() override { ++destroyed; }
    int Init(ZiNodeConfig const&) override { return 1; }
    void Exit() override {}
    void Process() override { ++processed; }
    uint32_t GetFeatures() override { return 0; }
    int RqTransfer() override { return ++transfers; }
    int OnInit() override { return -1; }
    int OnExit() override { return -1; }
    int OnProgress(eProgressType, int, int) override { return -1; }
    int OnReceive(eReceiveType) override { return -1; }
    int OnTransmit(eTransmitType) override { return -1; }
    int OnError(eErrorType) override { return -1; }

    int transfers = 0;
    int processed = 0;
    static int destroyed;
};
int CountingTunnel::destroyed = 0;

class CountingTranslator : public ZiModuleTranslator {
public:
    CountingTranslator() = default;
    CountingTranslator(unsigned classId, unsigned instance, void* owner)
        : ZiModuleTranslator(classId, instance, owner) {}
    ~CountingTranslator() override { ++destroyed; }
    int Init(ZiNodeConfig const&) override { return ++inits; }
    void Exit() override { ++exits; }
    bool FilterData(uint8_t* source, unsigned sourceSize, uint8_t* destination,
                    unsigned destinationSize) override {
        if (holdBack) return false;
        return ZiModuleTranslator::FilterData(source, sourceSize, destination, destinationSize);
    }

    bool holdBack = false;
    int inits = 0;
    int exits = 0;
    static int destroyed;
};
int CountingTranslator::destroyed = 0;

// A module with malloc'ed pipes of 8 elements of `size` bytes.
class PipeModule : public ZoHW {
public:
    explicit PipeModule(int readSize = 4, int writeSize = 4) : PipeModule(0, 0, nullptr) {
        Configure(readSize, writeSize);
    }
    PipeModule(unsigned classId, unsigned instance, void* owner) : ZoHW(classId, instance, owner) {}

    void Configure(int readSize, int writeSize) {
        SetInternalBufferPointer(kPipeRead, static_cast<uint8_t*>(std::calloc(8, readSize)));
        SetInternalBufferPointer(kPipeWrite, static_cast<uint8_t*>(std::calloc(8, writeSize)));
        SetReadDataTypeSize(readSize, 8);
        SetWriteDataTypeSize(writeSize, 8);
    }
    // What the device received.
    void Receive(uint32_t value) {
        std::memcpy(GetReadBufferForWrite(), &value, sizeof value);
        CommitReadBufferForWrite();
    }
    // What the user gave the device to send, oldest first.
    std::vector<uint32_t> TakeSent() {
        std::vector<uint32_t> sent;
        while (uint8_t* slot = GetWriteBufferForRead()) {
            uint32_t value = 0;
            std::memcpy(&value, slot, static_cast<size_t>(GetRing(kPipeWrite).m_nElementSize));
            sent.push_back(value);
            CommitWriteBufferForRead();
        }
        return sent;
    }
};

// ---------------------------------------------------------------------------------------------
// Translator end points

TEST(Translator, RegistersIntoTheFirstEmptyPlaces) {
    ZiModuleTranslator translator;
    CountingTunnel t1, t2, t3;
    EXPECT_TRUE(translator.RegisterEndPoint(ZiModuleTranslator::kEndPointBoth, &t1));
    EXPECT_EQ(translator.GetEndPoint(0, 0), &t1);
    EXPECT_EQ(translator.GetEndPoint(1, 0), &t1);
    EXPECT_TRUE(translator.RegisterEndPoint(ZiModuleTranslator::kEndPoint0, &t2));
    EXPECT_FALSE(translator.RegisterEndPoint(ZiModuleTranslator::kEndPoint0, &t3));  // full
    EXPECT_FALSE(translator.RegisterEndPoint(ZiModuleTranslator::kEndPoint1, nullptr));
    EXPECT_FALSE(translator.RegisterEndPoint(static_cast<ZiModuleTranslator::eEndPoint>(7), &t3));

    EXPECT_FALSE(translator.UnRegisterEndPoint(ZiModuleTranslator::kEndPoint1, &t2));
    EXPECT_TRUE(translator.UnRegisterEndPoint(ZiModuleTranslator::kEndPointBoth, &t1));
    EXPECT_EQ(translator.GetEndPoint(0, 0), nullptr);
    EXPECT_EQ(translator.GetEndPoint(1, 0), nullptr);
    EXPECT_EQ(translator.GetEndPoint(0, 1), &t2);
    translator.UnRegisterAllEndPoints();
    EXPECT_EQ(translator.GetEndPoint(0, 1), nullptr);
    EXPECT_EQ(translator.GetEndPoint(2, 0), nullptr);
    EXPECT_EQ(translator.GetFeatures(), 0xFFFFFFFFu);
}

TEST(Translator, TriggerAsksTheTunnelsServingTheDirection) {
    ZiModuleTranslator translator;
    CountingTunnel reader, writer, both;
    reader.SetDirection(ZiModule::kPipeRead);
    writer.SetDirection(ZiModule::kPipeWrite);
    translator.RegisterEndPoint(ZiModuleTranslator::kEndPoint0, &reader);
    translator.RegisterEndPoint(ZiModuleTranslator::kEndPoint0, &writer);
    translator.RegisterEndPoint(ZiModuleTranslator::kEndPoint1, &both);

    EXPECT_EQ(translator.Trigger(ZiModuleTranslator::kEndPoint0, ZiModule::kPipeWrite), 1);
    EXPECT_EQ(reader.transfers, 0);
    EXPECT_EQ(writer.transfers, 1);
    translator.Trigger(ZiModuleTranslator::kEndPointBoth, ZiModule::kPipeRead);
    EXPECT_EQ(reader.transfers, 1);
    EXPECT_EQ(writer.transfers, 1);
    EXPECT_EQ(both.transfers, 1);  // a tunnel serving both directions always transfers
    translator.Trigger(ZiModuleTranslator::kEndPoint0, ZiModule::kPipeBoth);
    EXPECT_EQ(reader.transfers, 2);
    EXPECT_EQ(writer.transfers, 2);
}

TEST(Translator, DefaultFilterCopiesTheSmallerSize) {
    ZiModuleTranslator translator;
    uint8_t source[4] = {1, 2, 3, 4};
    uint8_t destination[4] = {};
    EXPECT_TRUE(translator.FilterData(source, 4, destination, 2));
    EXPECT_EQ(destination[0], 1);
    EXPECT_EQ(destination[1], 2);
    EXPECT_EQ(destination[2], 0);
}

// A narrower element moved into a wider slot fills it whole: the bytes past the element are
// cleared, whatever the slot held before (an earlier wider element, a fresh buffer's garbage);
// nothing past the slot is touched.
TEST(Translator, DefaultFilterZeroExtendsANarrowerElement) {
    struct Case {
        unsigned sourceSize, destinationSize;
        std::vector<uint8_t> expected;  // the destination's first 8 bytes afterwards
    } const cases[] = {
        {2, 4, {1, 2, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE}},
        {1, 8, {1, 0, 0, 0, 0, 0, 0, 0}},
        {4, 4, {1, 2, 3, 4, 0xEE, 0xEE, 0xEE, 0xEE}},
        {4, 2, {1, 2, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
        {0, 3, {0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
    };
    ZiModuleTranslator translator;
    for (Case const& c : cases) {
        uint8_t source[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        std::vector<uint8_t> destination(8, 0xEE);  // an earlier element's bytes
        EXPECT_TRUE(translator.FilterData(source, c.sourceSize, destination.data(),
                                          c.destinationSize));
        EXPECT_EQ(destination, c.expected) << c.sourceSize << " into " << c.destinationSize;
    }
}

// ---------------------------------------------------------------------------------------------
// A wired pipe between two modules

class WiredPipe : public ::testing::Test {
protected:
    void SetUp() override {
        m_Descriptor = {&m_A, &m_B, &m_Module1, &m_Translator, &m_Module2, &m_C, &m_D};
        ASSERT_TRUE(m_Pipe.CreatePipe(m_Descriptor));
    }

    CountingTunnel m_A, m_B, m_C, m_D;
    CountingTranslator m_Translator;
    PipeModule m_Module1, m_Module2;
    ZoModulePipe::tPipeDescriptor m_Descriptor;
    ZoModulePipe m_Pipe;  // destroyed first: unwires before the nodes go
};

TEST_F(WiredPipe, WiresTunnelsAndEndPoints) {
    EXPECT_EQ(m_A.GetModule(), &m_Module1);
    EXPECT_EQ(m_A.GetDirection(), ZiModule::kPipeRead);
    EXPECT_EQ(m_B.GetModule(), &m_Module1);
    EXPECT_EQ(m_B.GetDirection(), ZiModule::kPipeWrite);
    EXPECT_EQ(m_C.GetModule(), &m_Module2);
    EXPECT_EQ(m_C.GetDirection(), ZiModule::kPipeRead);
    EXPECT_EQ(m_D.GetModule(), &m_Module2);
    EXPECT_EQ(m_D.GetDirection(), ZiModule::kPipeWrite);
    for (CountingTunnel* t : {&m_A, &m_B, &m_C, &m_D}) EXPECT_EQ(t->GetTranslator(), &m_Translator);
    EXPECT_EQ(m_Translator.GetEndPoint(0, 0), &m_A);
    EXPECT_EQ(m_Translator.GetEndPoint(0, 1), &m_B);
    EXPECT_EQ(m_Translator.GetEndPoint(1, 0), &m_C);
    EXPECT_EQ(m_Translator.GetEndPoint(1, 1), &m_D);
    EXPECT_EQ(m_Translator.inits, 1);
}

TEST_F(WiredPipe, MovesOneElementEachWayPerStep) {
    m_Module1.Receive(0x11);
    m_Module1.Receive(0x12);
    m_Module2.Receive(0x21);

    EXPECT_TRUE(m_Pipe.Process(0));
    EXPECT_EQ(m_Module1.GetReadSize(), 1);
    EXPECT_EQ(m_Module2.GetReadSize(), 0);
    EXPECT_EQ(m_D.transfers, 1);  // module 2 asked to send
    EXPECT_EQ(m_B.transfers, 1);  // module 1 asked to send
    EXPECT_EQ(m_A.processed, 1);
    EXPECT_EQ(m_D.processed, 1);

    m_Pipe.Process(0);
    EXPECT_EQ(m_Module2.TakeSent(), (std::vector<uint32_t>{0x11, 0x12}));
    EXPECT_EQ(m_Module1.TakeSent(), (std::vector<uint32_t>{0x21}));
    EXPECT_EQ(m_D.transfers, 2);
    EXPECT_EQ(m_B.transfers, 1);
}

// Module 2 sends nothing for a while (its link is busy): its write pipe fills. The translator
// moves an element only into a free slot, so what module 1 received waits in module 1's read
// pipe instead of overwriting what module 2 has still to send.
TEST_F(WiredPipe, AFullDestinationHoldsTheElementsBack) {
    // A pipe of 8 slots holds 7 elements.
    for (uint32_t i = 1; i <= 7; ++i) m_Module1.Receive(i);
    for (int i = 0; i < 7; ++i) m_Pipe.Process(0);
    for (uint32_t i = 8; i <= 11; ++i) m_Module1.Receive(i);
    for (int i = 0; i < 8; ++i) m_Pipe.Process(0);
    EXPECT_EQ(m_Module2.GetRing(ZiModule::kPipeWrite).m_nOverrunCount, 0);
    EXPECT_EQ(m_Module1.GetReadSize(), 4);
    EXPECT_EQ(m_Module2.TakeSent(), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7}));
    // Room again: the rest follows in order.
    for (int i = 0; i < 4; ++i) m_Pipe.Process(0);
    EXPECT_EQ(m_Module2.TakeSent(), (std::vector<uint32_t>{8, 9, 10, 11}));
}

TEST_F(WiredPipe, AFilterHoldingBackMovesNothing) {
    m_Translator.holdBack = true;
    m_Module1.Receive(1);
    m_Module2.Receive(2);
    m_Pipe.Process(0);
    EXPECT_EQ(m_Module1.GetReadSize(), 1);
    EXPECT_EQ(m_Module2.GetReadSize(), 1);
    EXPECT_EQ(m_Module1.GetWriteSize(), 0);
    EXPECT_EQ(m_Module2.GetWriteSize(), 0);
    EXPECT_EQ(m_B.transfers + m_D.transfers, 0);
}

TEST_F(WiredPipe, DestroyUnwiresAndDeletesOnlyWhatThePipeOwns) {
    int const tunnelsBefore = CountingTunnel::destroyed;
    EXPECT_TRUE(m_Pipe.DestroyPipe());
    EXPECT_EQ(CountingTunnel::destroyed, tunnelsBefore);  // none of them is the pipe's
    EXPECT_EQ(m_Translator.exits, 1);
    for (CountingTunnel* t : {&m_A, &m_B, &m_C, &m_D}) {
        EXPECT_EQ(t->GetTranslator(), nullptr);
        EXPECT_EQ(t->GetModule(), nullptr);
    }
    EXPECT_EQ(m_Translator.GetEndPoint(0, 0), nullptr);
    EXPECT_EQ(m_Translator.GetEndPoint(1, 1), nullptr);
    EXPECT_EQ(m_Pipe.GetDescriptor().pTranslator, nullptr);
    EXPECT_TRUE(m_Pipe.Process(0));  // an empty pipe does nothing
}

// Wired again with the same translator and a new module 2 and tunnels, the pipe undoes its old
// wiring first: elements go to the new module, the old tunnels are unwired and no end point
// keeps them, before and after DestroyPipe.
TEST_F(WiredPipe, WiredAgainMovesElementsToTheNewModuleAndForgetsTheOldTunnels) {
    CountingTunnel c2, d2;
    PipeModule module3;
    ZoModulePipe::tPipeDescriptor again{&m_A, &m_B, &m_Module1, &m_Translator, &module3, &c2, &d2};
    ASSERT_TRUE(m_Pipe.CreatePipe(again));
    EXPECT_EQ(m_Translator.GetEndPoint(0, 0), &m_A);
    EXPECT_EQ(m_Translator.GetEndPoint(0, 1), &m_B);
    EXPECT_EQ(m_Translator.GetEndPoint(1, 0), &c2);
    EXPECT_EQ(m_Translator.GetEndPoint(1, 1), &d2);
    for (CountingTunnel* old : {&m_C, &m_D}) {
        EXPECT_EQ(old->GetTranslator(), nullptr);
        EXPECT_EQ(old->GetModule(), nullptr);
    }
    EXPECT_EQ(m_Translator.exits, 1);
    EXPECT_EQ(m_Translator.inits, 2);

    m_Module1.Receive(0x31);
    module3.Receive(0x13);
    m_Pipe.Process(0);
    EXPECT_EQ(module3.TakeSent(), (std::vector<uint32_t>{0x31}));
    EXPECT_EQ(m_Module1.TakeSent(), (std::vector<uint32_t>{0x13}));
    EXPECT_TRUE(m_Module2.TakeSent().empty());

    m_Pipe.DestroyPipe();
    for (int e = 0; e < ZiModuleTranslator::kEndPoints; ++e) {
        for (int place = 0; place < ZiModuleTranslator::kPlaces; ++place) {
            EXPECT_EQ(m_Translator.GetEndPoint(e, place), nullptr) << e << place;
        }
    }
    for (CountingTunnel* t : {&m_A, &m_B, &c2, &d2}) EXPECT_EQ(t->GetTranslator(), nullptr);
}

// A translator whose places another pipe holds cannot take this pipe's tunnels: the call
// answers false, wires nothing, and the other pipe keeps working.
TEST_F(WiredPipe, ATranslatorWhosePlacesAreTakenIsRefused) {
    CountingTunnel a, b, c, d;
    PipeModule module3, module4;
    ZoModulePipe second;
    ZoModulePipe::tPipeDescriptor shared{&a, &b, &module3, &m_Translator, &module4, &c, &d};
    EXPECT_FALSE(second.CreatePipe(shared));
    for (CountingTunnel* t : {&a, &b, &c, &d}) {
        EXPECT_EQ(t->GetTranslator(), nullptr);
        EXPECT_EQ(t->GetModule(), nullptr);
    }
    EXPECT_EQ(m_Translator.GetEndPoint(1, 1), &m_D);
    second.DestroyPipe();
    EXPECT_EQ(m_Translator.GetEndPoint(0, 0), &m_A);
    m_Module1.Receive(0x41);
    m_Pipe.Process(0);
    EXPECT_EQ(m_Module2.TakeSent(), (std::vector<uint32_t>{0x41}));
}

TEST(PipeSlots, DestinationWithoutSlotsKeepsTheElementWaiting) {
    PipeModule module1;
    ZoHW module2;  // no write pipe
    CountingTunnel a, b, c, d;
    ZiModuleTranslator translator;
    ZoModulePipe pipe;
    ZoModulePipe::tPipeDescriptor descriptor{&a, &b, &module1, &translator, &module2, &c, &d};
    ASSERT_TRUE(pipe.CreatePipe(descriptor));
    module1.Receive(7);
    pipe.Process(0);
    EXPECT_EQ(module1.GetReadSize(), 1);
    EXPECT_EQ(d.transfers, 0);
    pipe.DestroyPipe();
}

TEST(PipeSlots, DescriptorWithAMissingNodeIsRefused) {
    PipeModule module1, module2;
    CountingTunnel a, b, c;
    ZiModuleTranslator translator;
    ZoModulePipe pipe;
    ZoModulePipe::tPipeDescriptor descriptor{&a, &b, &module1, &translator, &module2, &c, nullptr};
    EXPECT_FALSE(pipe.CreatePipe(descriptor));
    EXPECT_EQ(a.GetModule(), nullptr);
    EXPECT_EQ(translator.GetEndPoint(0, 0), nullptr);
}

TEST(PipeSlots, DifferentElementSizesCopyTheSmaller) {
    PipeModule module1(4, 4), module2(2, 2);
    CountingTunnel a, b, c, d;
    ZiModuleTranslator translator;
    ZoModulePipe pipe;
    ZoModulePipe::tPipeDescriptor descriptor{&a, &b, &module1, &translator, &module2, &c, &d};
    ASSERT_TRUE(pipe.CreatePipe(descriptor));
    module1.Receive(0xAABBCCDD);
    pipe.Process(0);
    EXPECT_EQ(module2.TakeSent(), (std::vector<uint32_t>{0xCCDD}));
}

// ---------------------------------------------------------------------------------------------
// The text form, with factories of test classes

template <class TNode, unsigned kId, unsigned kNs>
class TestFactory : public ZoNodeFactoryOf<TNode, kId, kNs> {
public:
    explicit TestFactory(char const* name) : m_Name(name) {}
    char const* GetClassName() override { return m_Name; }

private:
    char const* m_Name;
};

class TextPipe : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ZoNodeFactory::AddFactory(&m_Tunnels));
        ASSERT_TRUE(ZoNodeFactory::AddFactory(&m_Translators));
        ASSERT_TRUE(ZoNodeFactory::AddFactory(&m_Modules));
    }
    void TearDown() override {
        ZoNodeFactory::RemoveFactory(&m_Tunnels);
        ZoNodeFactory::RemoveFactory(&m_Translators);
        ZoNodeFactory::RemoveFactory(&m_Modules);
    }
    int Live(ZoNodeFactory& factory) { return factory.GetNodeList().GetCount(); }

    TestFactory<CountingTunnel, 56, kNamespaceTunnel> m_Tunnels{"ZoTestTunnel"};
    TestFactory<CountingTranslator, 57, kNamespaceXlator> m_Translators{"ZoTestTranslator"};
    TestFactory<PipeModule, 58, kNamespaceDev> m_Modules{"ZoTestModule"};
};

TEST_F(TextPipe, WithoutEqualsSignCreatesNothing) {
    ZoModulePipe pipe;
    EXPECT_FALSE(pipe.CreatePipe("x /tunnel/ZoTestTunnel|"));
    EXPECT_EQ(Live(m_Tunnels), 0);
}

TEST_F(TextPipe, NewAndExistingNodesFillSlotsInOrder) {
    ZiNode* existing = m_Tunnels.Create(3, nullptr);
    {
        ZoModulePipe pipe;
        EXPECT_TRUE(pipe.CreatePipe("  x = /tunnel/ZoTestTunnel | /tunnel/p/ZoTestTunnel3 |  "));
        ZoModulePipe::tPipeDescriptor const& d = pipe.GetDescriptor();
        ASSERT_NE(d.pTunnelA, nullptr);
        EXPECT_NE(d.pTunnelA, existing);
        EXPECT_EQ(d.pTunnelA->GetOwner(), &pipe);
        EXPECT_EQ(d.pTunnelA->GetName(), "ZoTestTunnel0");
        EXPECT_EQ(d.pTunnelB, existing);
        EXPECT_EQ(d.pModule1, nullptr);
        EXPECT_EQ(d.pTranslator, nullptr);
        EXPECT_EQ(d.pTunnelD, nullptr);
        EXPECT_EQ(d.pTunnelA->GetModule(), nullptr);  // the text form wires nothing
        EXPECT_EQ(Live(m_Tunnels), 2);
    }
    EXPECT_EQ(Live(m_Tunnels), 1);  // the pipe's own tunnel died with it
    delete existing;
}

TEST_F(TextPipe, BuildsAWorkingPipeAndFillsAtMostSevenSlots) {
    PipeModule* module = static_cast<PipeModule*>(m_Modules.Create(1, nullptr));
    module->Configure(4, 4);
    ZoModulePipe pipe;
    EXPECT_TRUE(pipe.CreatePipe(
        "p=/tunnel/ZoTestTunnel|/tunnel/ZoTestTunnel|/dev/p/ZoTestModule1|/xlator/ZoTestTranslator|"
        "/dev/ZoTestModule|/tunnel/ZoTestTunnel|/tunnel/ZoTestTunnel|/tunnel/ZoTestTunnel|"
        "/tunnel/ZoTestTunnel|"));
    ZoModulePipe::tPipeDescriptor d = pipe.GetDescriptor();
    EXPECT_EQ(Live(m_Tunnels), 4);
    EXPECT_EQ(d.pModule1, module);
    ASSERT_NE(d.pTranslator, nullptr);
    EXPECT_EQ(static_cast<CountingTranslator*>(d.pTranslator)->inits, 1);
    ASSERT_NE(d.pModule2, nullptr);
    EXPECT_EQ(d.pModule2->GetOwner(), &pipe);

    pipe.DestroyPipe();
    EXPECT_EQ(Live(m_Tunnels), 0);
    EXPECT_EQ(Live(m_Translators), 0);
    EXPECT_EQ(Live(m_Modules), 2);  // modules are never the pipe's to delete
    m_Modules.Destroy(0);
    m_Modules.Destroy(1);
}

TEST_F(TextPipe, ANodeOfTheWrongKindIsRefused) {
    ZiNode* existingModule = m_Modules.Create(4, nullptr);
    ZoModulePipe pipe;
    // A module named in tunnel slots (new and existing), a tunnel in the translator slot.
    EXPECT_TRUE(
        pipe.CreatePipe("w = /dev/ZoTestModule | /dev/p/ZoTestModule4 | /dev/ZoTestModule | "
                        "/tunnel/ZoTestTunnel |"));
    ZoModulePipe::tPipeDescriptor d = pipe.GetDescriptor();
    EXPECT_EQ(d.pTunnelA, nullptr);
    EXPECT_EQ(d.pTunnelB, nullptr);
    EXPECT_NE(d.pModule1, nullptr);
    EXPECT_EQ(d.pTranslator, nullptr);
    EXPECT_EQ(Live(m_Tunnels), 0);  // the refused new node was deleted
    EXPECT_EQ(Live(m_Modules), 2);  // the existing one and module 1
    pipe.DestroyPipe();
    delete d.pModule1;
    delete existingModule;
}

TEST_F(TextPipe, ATunnelInTwoSlotsIsReleasedOnce) {
    ZoModulePipe pipe;
    EXPECT_TRUE(pipe.CreatePipe("d = /tunnel/ZoTestTunnel | /tunnel/p/ZoTestTunnel0 |"));
    EXPECT_EQ(pipe.GetDescriptor().pTunnelA, pipe.GetDescriptor().pTunnelB);
    int const before = CountingTunnel::destroyed;
    pipe.DestroyPipe();
    EXPECT_EQ(CountingTunnel::destroyed, before + 1);
}

// A second text on a live pipe tears the first one down: its own nodes go, the new text fills
// the slots.
TEST_F(TextPipe, ASecondTextTearsTheFirstDown) {
    ZoModulePipe pipe;
    EXPECT_TRUE(
        pipe.CreatePipe("a = /tunnel/ZoTestTunnel | /tunnel/ZoTestTunnel |"
                        " /dev/ZoTestModule | /xlator/ZoTestTranslator |"));
    EXPECT_EQ(Live(m_Tunnels), 2);
    CountingTranslator* first = static_cast<CountingTranslator*>(pipe.GetDescriptor().pTranslator);
    ASSERT_NE(first, nullptr);
    ZiModule* module = pipe.GetDescriptor().pModule1;
    EXPECT_TRUE(pipe.CreatePipe("b = /tunnel/ZoTestTunnel |"));
    EXPECT_EQ(Live(m_Tunnels), 1);
    EXPECT_EQ(Live(m_Translators), 0);
    EXPECT_EQ(pipe.GetDescriptor().pTunnelB, nullptr);
    EXPECT_EQ(pipe.GetDescriptor().pModule1, nullptr);
    EXPECT_EQ(pipe.GetDescriptor().pTranslator, nullptr);
    pipe.DestroyPipe();
    EXPECT_EQ(Live(m_Tunnels), 0);
    delete module;  // modules are never the pipe's to delete
}

// Nodes named by the test: tunnels 1..4, translator 1, modules 1..4 with pipes of 8 elements.
class NamedNodes : public TextPipe {
protected:
    void SetUp() override {
        TextPipe::SetUp();
        for (unsigned i = 1; i <= 4; ++i) {
            m_Tunnels.Create(i, nullptr);
            modules[i] = static_cast<PipeModule*>(m_Modules.Create(i, nullptr));
            modules[i]->Configure(4, 4);
        }
        m_Translators.Create(1, nullptr);
    }
    void TearDown() override {
        for (ZoNodeFactory* f :
             std::vector<ZoNodeFactory*>{&m_Tunnels, &m_Translators, &m_Modules}) {
            ZoLinkList& nodes = f->GetNodeList();
            while (nodes.GetCount() > 0) delete static_cast<ZiNode*>(nodes.GetPos(0)->item);
        }
        TextPipe::TearDown();
    }
    // Fills the pipe from the text, then wires what it holds.
    static void Wire(ZoModulePipe& pipe, char const* text) {
        ASSERT_TRUE(pipe.CreatePipe(text));
        ZoModulePipe::tPipeDescriptor d = pipe.GetDescriptor();
        ASSERT_TRUE(pipe.CreatePipe(d));
    }
    // One element received by `from` is what the pipe gives `to` to send.
    static bool Moves(ZoModulePipe& pipe, PipeModule* from, PipeModule* to, uint32_t value) {
        from->Receive(value);
        pipe.Process(0);
        return to->TakeSent() == std::vector<uint32_t>{value};
    }

    PipeModule* modules[5] = {};
};

// A pipe never touches a node deleted before it (AddressSanitizer watches): by the pipe that
// made it, or by its factory. Pipe P runs module 1 to 2 on nodes of its own; pipe Q runs module
// 3 to 4 and names all its nodes: tunnel A (module 3's read side) is P's or tunnel 1. Whatever
// goes, the pipes that keep their nodes still move elements, and teardowns stay clean.
TEST_F(NamedNodes, APipeNeverTouchesANodeDeletedBeforeIt) {
    enum class Gone {
        kTunnelOfTheFirstPipe,
        kTunnelByItsFactory,
        kTranslatorByItsFactory,
        kModuleByItsFactory,
    };
    char const* const kOwnNodes =
        "p = /tunnel/ZoTestTunnel | /tunnel/ZoTestTunnel | /dev/p/ZoTestModule1 |"
        " /xlator/ZoTestTranslator | /dev/p/ZoTestModule2 | /tunnel/ZoTestTunnel |"
        " /tunnel/ZoTestTunnel |";
    for (Gone const gone : {Gone::kTunnelOfTheFirstPipe, Gone::kTunnelByItsFactory,
                            Gone::kTranslatorByItsFactory, Gone::kModuleByItsFactory}) {
        SCOPED_TRACE(static_cast<int>(gone));
        {
            ZoModulePipe p, q;
            Wire(p, kOwnNodes);
            // Q's tunnel A: P's first tunnel (the oldest ZoTestTunnel0) or tunnel 1.
            std::string const q_text =
                std::string("q = /tunnel/p/") +
                (gone == Gone::kTunnelOfTheFirstPipe ? "ZoTestTunnel0" : "ZoTestTunnel1") +
                " | /tunnel/p/ZoTestTunnel2 | /dev/p/ZoTestModule3 | /xlator/p/ZoTestTranslator1"
                " | /dev/p/ZoTestModule4 | /tunnel/p/ZoTestTunnel3 | /tunnel/p/ZoTestTunnel4 |";
            if (gone == Gone::kTunnelOfTheFirstPipe) {
                ASSERT_TRUE(q.CreatePipe(q_text.c_str()));  // named, not wired: P keeps it
            } else {
                Wire(q, q_text.c_str());
                EXPECT_TRUE(Moves(q, modules[3], modules[4], 0x34));
            }

            switch (gone) {
                case Gone::kTunnelOfTheFirstPipe:
                    p.DestroyPipe();
                    break;
                case Gone::kTunnelByItsFactory:
                    m_Tunnels.Destroy(1);
                    break;
                case Gone::kTranslatorByItsFactory:
                    m_Translators.Destroy(1);
                    break;
                case Gone::kModuleByItsFactory:
                    m_Modules.Destroy(3);
                    modules[3] = nullptr;
                    break;
            }
            ZoModulePipe::tPipeDescriptor const& left = q.GetDescriptor();
            EXPECT_EQ(left.pTranslator == nullptr, gone == Gone::kTranslatorByItsFactory);
            EXPECT_EQ(left.pModule1 == nullptr, gone == Gone::kModuleByItsFactory);
            EXPECT_EQ(left.pTunnelA == nullptr,
                      gone == Gone::kTunnelOfTheFirstPipe || gone == Gone::kTunnelByItsFactory);
            if (gone == Gone::kModuleByItsFactory) {
                modules[4]->Receive(0x99);
                q.Process(0);
                EXPECT_EQ(modules[4]->GetReadSize(), 1);  // it has nowhere to go
            }
            q.Process(0);
            if (gone != Gone::kTunnelOfTheFirstPipe) {
                EXPECT_TRUE(Moves(p, modules[1], modules[2], 0x12));
            }
            if (gone == Gone::kTunnelByItsFactory) {
                // Module 3's read side is gone; its write side still takes module 4's elements.
                EXPECT_TRUE(Moves(q, modules[4], modules[3], 0x43));
            }
            q.DestroyPipe();
            if (gone != Gone::kTunnelOfTheFirstPipe) {
                EXPECT_TRUE(Moves(p, modules[1], modules[2], 0x21));
            }
        }
        TearDown();
        SetUp();
    }
}

// A pipe that names another pipe's tunnels and translator without wiring them leaves them
// wired at its teardown: the other pipe keeps working.
TEST_F(NamedNodes, ATeardownUnwiresOnlyWhatThePipeWired) {
    ZoModulePipe p;
    Wire(p,
         "p = /tunnel/p/ZoTestTunnel1 | /tunnel/p/ZoTestTunnel2 | /dev/p/ZoTestModule1 |"
         " /xlator/p/ZoTestTranslator1 | /dev/p/ZoTestModule2 | /tunnel/p/ZoTestTunnel3 |"
         " /tunnel/p/ZoTestTunnel4 |");
    {
        ZoModulePipe q;
        ASSERT_TRUE(
            q.CreatePipe("q = /tunnel/p/ZoTestTunnel1 | /tunnel/p/ZoTestTunnel2 |"
                         " /dev/p/ZoTestModule1 | /xlator/p/ZoTestTranslator1 |"
                         " /dev/p/ZoTestModule2 | /tunnel/p/ZoTestTunnel3 |"
                         " /tunnel/p/ZoTestTunnel4 |"));
    }
    ZiModuleTunnel* a = p.GetDescriptor().pTunnelA;
    EXPECT_EQ(a->GetModule(), modules[1]);
    EXPECT_EQ(a->GetTranslator(), p.GetDescriptor().pTranslator);
    EXPECT_EQ(p.GetDescriptor().pTranslator->GetEndPoint(1, 1), p.GetDescriptor().pTunnelD);
    EXPECT_TRUE(Moves(p, modules[1], modules[2], 0x12));
    EXPECT_TRUE(Moves(p, modules[2], modules[1], 0x21));
}

TEST(Crossbar, ConnectsNothing) {
    ZoCrossbar crossbar;
    EXPECT_EQ(crossbar.ConnectModules(nullptr, nullptr, nullptr), 0);
    ZiModule* modules[1] = {nullptr};
    EXPECT_EQ(crossbar.ConnectModules(modules, nullptr, nullptr), 0);
}

}  // namespace
