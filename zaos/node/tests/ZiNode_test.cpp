/*
 * Tests the node registry. Factories sit in ZoNodeFactory's global table by class id and in one
 * list per namespace. Nodes are made by name or id, named as class name plus instance number, and
 * found by name within a namespace. Each factory keeps an instance mask and a node list, and
 * watchers are told of deletions. ProbeNode counts destructions and returns config word 0 from
 * Init. ProbeFactory takes its id, namespace and name at run time, so tests can use the free ids
 * 46..49 and out-of-range values. Parameterized scripts add, replace, remove and delete factories
 * and nodes, then check the registry's state.
 */
#include "zaos/node/ZiNode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zaos/tests/ChildProcess.h"
#include "zaos/node/tests/NodeConfigHelper.h"

namespace {

// A node of any class id; counts its destructions.
class ProbeNode : public ZiNode {
public:
    ProbeNode(unsigned classId, unsigned instance, void* owner)
        : ZiNode(classId, instance, owner) {}
    ~ProbeNode() override { ++destroyed; }
    // Echoes config word 0, so a test can see the config reached the node.
    int Init(ZiNodeConfig const& config) override { return static_cast<int>(config.Word(0)); }
    void Exit() override {}
    void Process() override {}
    uint32_t GetFeatures() override { return 0; }

    // Shared by every test, so tests compare against a count taken before the action instead of
    // zero.
    static int destroyed;
};
int ProbeNode::destroyed = 0;

// A factory whose identity is chosen at run time, so tests can probe the registry's limits.
class ProbeFactory : public ZoNodeFactory {
public:
    ProbeFactory(unsigned id, unsigned nameSpace, char const* name)
        : m_Id(id), m_Namespace(nameSpace), m_Name(name) {}
    unsigned GetId() override { return m_Id; }
    unsigned GetNamespaceId() override { return m_Namespace; }
    char const* GetClassName() override { return m_Name; }
    ZiNode* Create(unsigned instance, void* owner) override {
        return new ProbeNode(m_Id, instance, owner);
    }
    void Dereference(unsigned) override {}
    // Destroy delegates to DestroyFirstOfInstance; the Destroy test shows that the oldest node of
    // that instance goes.
    void Destroy(unsigned instance) override { DestroyFirstOfInstance(instance); }

private:
    unsigned m_Id;
    unsigned m_Namespace;
    char const* m_Name;
};

// Registers itself during static initialisation, as the library's device factories do.
class SelfRegisteredNode : public ProbeNode {
public:
    using ProbeNode::ProbeNode;
};
// Class id 45 in the test namespace; the static constructor object below registers this factory
// before main.
class SelfRegisteredFactory : public ZoNodeFactoryOf<SelfRegisteredNode, 45, kNamespaceTest> {
public:
    char const* GetClassName() override { return "ZoSelfRegistered"; }
    using StaticConstructor = ZoNodeFactoryStaticConstructor<SelfRegisteredFactory>;
    static StaticConstructor g_StaticConstructor;
};
SelfRegisteredFactory::StaticConstructor SelfRegisteredFactory::g_StaticConstructor;

// Registers probe factories for one test and removes them afterwards. Ids 46..49 are free in
// the framework's table.
class Registry : public ::testing::Test {
protected:
    ProbeFactory* Register(unsigned id, unsigned nameSpace, char const* name) {
        auto* factory = new ProbeFactory(id, nameSpace, name);
        // A failed add is reported, but the factory is still tracked so that TearDown deletes it.
        EXPECT_TRUE(ZoNodeFactory::AddFactory(factory));
        m_Factories.push_back(factory);
        return factory;
    }
    // Each factory is removed before it is deleted, so the table never keeps a deleted factory
    // into the next test.
    void TearDown() override {
        for (ProbeFactory* factory : m_Factories) {
            ZoNodeFactory::RemoveFactory(factory);
            delete factory;
        }
    }

private:
    std::vector<ProbeFactory*> m_Factories;
};

// Mask bit of instance i; the 64-bit base lets i reach 63 without overflow.
uint64_t Bit(unsigned i) {
    return uint64_t{1} << i;
}

TEST(NodeRegistry, SelfRegisteringFactoryExistsBeforeMain) {
    ZoNodeFactory* factory = ZoNodeFactory::GetFactory("ZoSelfRegistered");
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(factory->GetId(), 45u);
    // g_pFactories is indexed directly by class id, and g_nMaxId is at least the highest id added.
    EXPECT_EQ(ZoNodeFactory::g_pFactories[45], factory);
    EXPECT_GE(ZoNodeFactory::g_nMaxId, 45u);

    ZiNode* node = ZoNodeFactory::Create("ZoSelfRegistered", 2, nullptr);
    ASSERT_NE(node, nullptr);
    // The name is the class name followed by the decimal instance, here "ZoSelfRegistered" and 2.
    EXPECT_EQ(node->GetName(), "ZoSelfRegistered2");
    EXPECT_EQ(ZoNodeFactory::GetInstance("ZoSelfRegistered2", "test"), node);
    delete node;
    // Deleting the only node of instance 2 clears its bit.
    EXPECT_EQ(factory->GetInstanceMask(), 0u);
}

TEST_F(Registry, CreatesByNameAndFindsByNameWithinNamespace) {
    Register(46, kNamespaceDev, "ZoProbe");
    int owner = 0;
    ZiNode* node = ZoNodeFactory::Create("ZoProbe", 0, &owner);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->GetOwner(), &owner);
    EXPECT_EQ(node->GetClassId(), 46u);
    EXPECT_EQ(node->GetName(), "ZoProbe0");
    EXPECT_EQ(node->Init(TestNodeConfig(1)), 0);

    EXPECT_EQ(ZoNodeFactory::GetInstance("ZoProbe0", "dev"), node);
    // A node is found only in its factory's namespace; "devices" is no namespace name, and
    // instance 1 has no node.
    EXPECT_EQ(ZoNodeFactory::GetInstance("ZoProbe0", "tunnel"), nullptr);
    EXPECT_EQ(ZoNodeFactory::GetInstance("ZoProbe0", "devices"), nullptr);
    EXPECT_EQ(ZoNodeFactory::GetInstance("ZoProbe1", "dev"), nullptr);
    delete node;
    // Deletion takes the node out of name lookup at once.
    EXPECT_EQ(ZoNodeFactory::GetInstance("ZoProbe0", "dev"), nullptr);
}

TEST_F(Registry, LooksUpByClassId) {
    ProbeFactory* factory = Register(47, kNamespaceTest, "ZoProbeById");
    EXPECT_EQ(ZoNodeFactory::g_pFactories[47], factory);
    ZiNode* node = ZoNodeFactory::Create(47u, 3, nullptr);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->GetName(), "ZoProbeById3");
    delete node;

    // 99 and 64 lie past the table and 48 is in range but empty; each gives null.
    EXPECT_EQ(ZoNodeFactory::Create(99u, 0, nullptr), nullptr);
    EXPECT_EQ(ZoNodeFactory::Create(64u, 0, nullptr), nullptr);
    EXPECT_EQ(ZoNodeFactory::Create(48u, 0, nullptr), nullptr);  // free id
    EXPECT_EQ(ZoNodeFactory::Create("NoSuchClass", 0, nullptr), nullptr);
    EXPECT_EQ(ZoNodeFactory::GetFactory("NoSuchClass"), nullptr);
}

TEST_F(Registry, TheLowestClassIdWinsANameLookup) {
    // The higher id is registered first, so the result shows that the lower id wins, not the first
    // one registered.
    Register(49, kNamespaceTest, "ZoTwin");
    ProbeFactory* lower = Register(48, kNamespaceTest, "ZoTwin");
    EXPECT_EQ(ZoNodeFactory::GetFactory("ZoTwin"), lower);
    ZiNode* node = ZoNodeFactory::Create("ZoTwin", 0, nullptr);
    EXPECT_EQ(node->GetClassId(), 48u);
    delete node;
}

TEST_F(Registry, InstanceMaskTracksLiveNodesAtTheWordEdges) {
    ProbeFactory* factory = Register(46, kNamespaceTest, "ZoMask");
    std::vector<ZiNode*> nodes;
    // 0, 31, 32 and 63 sit at the edges of both 32-bit halves of the 64-bit mask.
    for (unsigned instance : {0u, 31u, 32u, 63u})
        nodes.push_back(factory->Create(instance, nullptr));
    EXPECT_EQ(factory->GetInstanceMask(), Bit(0) | Bit(31) | Bit(32) | Bit(63));
    EXPECT_EQ(factory->GetNodeList().GetCount(), 4);

    // Destroy removes only instance 32's bit and list entry; the other three stay.
    factory->Destroy(32);
    EXPECT_EQ(factory->GetInstanceMask(), Bit(0) | Bit(31) | Bit(63));
    EXPECT_EQ(factory->GetNodeList().GetCount(), 3);
    for (unsigned instance : {0u, 31u, 63u}) factory->Destroy(instance);
    EXPECT_EQ(factory->GetInstanceMask(), 0u);
    EXPECT_EQ(factory->GetNodeList().GetCount(), 0);
}

TEST_F(Registry, OutOfRangeInstancesAndClassIdsTouchNothingOutOfRange) {
    ProbeFactory* factory = Register(46, kNamespaceTest, "ZoEdge");

    // ~0u, the largest unsigned value, comes back as instance 0 and takes bit 0.
    ZiNode* minusOne = factory->Create(~0u, nullptr);
    EXPECT_EQ(minusOne->GetInstanceNumber(), 0u);
    EXPECT_EQ(factory->GetInstanceMask(), Bit(0));
    delete minusOne;

    // Instances past 63 are listed and named but own no mask bit.
    for (unsigned instance : {64u, 100u}) {
        // 64 and 100 are beyond the mask's width: the node is listed and named, but the mask stays
        // 0.
        ZiNode* node = factory->Create(instance, nullptr);
        EXPECT_EQ(factory->GetInstanceMask(), 0u) << instance;
        EXPECT_EQ(factory->GetNodeList().GetCount(), 1);
        EXPECT_EQ(node->GetName(), ("ZoEdge" + std::to_string(instance)).c_str());
        delete node;
        EXPECT_EQ(factory->GetNodeList().GetCount(), 0);
    }

    // Class id 0, a class id past the table and a free class id belong to no factory.
    for (unsigned classId : {0u, 64u, 1000u, 47u}) {
        ProbeNode node(classId, 5, nullptr);
        EXPECT_EQ(node.GetName(), "") << classId;
    }
    EXPECT_EQ(factory->GetInstanceMask(), 0u);
}

TEST_F(Registry, NodeMadeWhileItsFactoryWasMissingLeavesTheLaterFactoryAlone) {
    // Made directly while no factory of id 47 exists, so no factory lists it.
    auto* early = new ProbeNode(47, 3, nullptr);
    ProbeFactory* factory = Register(47, kNamespaceTest, "ZoLate");
    ZiNode* registered = factory->Create(3, nullptr);
    delete early;  // never entered the factory: the live node keeps its bit
    EXPECT_EQ(factory->GetInstanceMask(), Bit(3));
    EXPECT_EQ(factory->GetNodeList().GetCount(), 1);
    delete registered;
}

TEST_F(Registry, DestroyDeletesTheOldestNodeOfThatInstance) {
    ProbeFactory* factory = Register(46, kNamespaceTest, "ZoDestroy");
    // Two nodes share instance 5; Destroy takes the one listed first, the older one.
    ZiNode* older = factory->Create(5, nullptr);
    ZiNode* newer = factory->Create(5, nullptr);
    ZiNode* other = factory->Create(6, nullptr);

    int const before = ProbeNode::destroyed;
    // No node has instance 7, so nothing is deleted.
    factory->Destroy(7);
    EXPECT_EQ(ProbeNode::destroyed, before);
    factory->Destroy(5);
    EXPECT_EQ(ProbeNode::destroyed, before + 1);
    // -1 means not listed; newer is now the list's first entry.
    EXPECT_EQ(factory->GetNodeList().GetListElementIndex(older), -1);
    EXPECT_EQ(factory->GetNodeList().GetListElementIndex(newer), 0);
    delete newer;
    delete other;
}

// A holder of a node it does not own watches it: told once when the node is deleted, by its
// owner or by its factory's Destroy, and never after it unwatched.
TEST_F(Registry, AWatcherIsToldOnceWhenItsNodeIsDeleted) {
    struct Holder : ZiNodeWatcher {
        void OnNodeDeleted(ZiNode* node) override { told.push_back(node); }
        std::vector<ZiNode*> told;
    } holder, other;
    ProbeFactory* factory = Register(46, kNamespaceTest, "ZoWatched");
    ZiNode* byFactory = factory->Create(1, nullptr);
    ZiNode* byOwner = factory->Create(2, nullptr);
    ZiNode* unwatched = factory->Create(3, nullptr);
    // byFactory is watched twice yet appears once in told, as the expectation below shows.
    for (ZiNode* node : {byFactory, byFactory, byOwner, unwatched}) node->Watch(&holder);
    byOwner->Watch(&other);
    // Unwatching before the delete means holder hears nothing of this node.
    unwatched->Unwatch(&holder);

    factory->Destroy(1);
    delete byOwner;
    delete unwatched;
    // Notifications arrive in the order of the deletions.
    EXPECT_EQ(holder.told, (std::vector<ZiNode*>{byFactory, byOwner}));
    EXPECT_EQ(other.told, (std::vector<ZiNode*>{byOwner}));
}

// A watcher told of a deletion may look the name up again or clear the instance through the
// factory: the dying node is no longer listed then, so neither finds it (a second delete, or a
// node whose derived parts are gone handed out again).
TEST_F(Registry, AWatcherToldOfADeletionNoLongerFindsTheDyingNode) {
    ProbeFactory* factory = Register(46, kNamespaceTest, "ZoRefound");
    // Runs a lookup and a mask read from inside the deletion callback; factory is set after
    // construction because the struct is local.
    struct Refinder : ZiNodeWatcher {
        void OnNodeDeleted(ZiNode*) override {
            found = ZoNodeFactory::GetInstance("ZoRefound4", "test");
            mask = factory->GetInstanceMask();
            if (destroy) factory->Destroy(4);
        }
        ProbeFactory* factory = nullptr;
        bool destroy = false;
        ZiNode* found = nullptr;
        uint64_t mask = 0;
    } refinder;
    refinder.factory = factory;
    // The first pass only looks; the second also calls Destroy(4) from the callback, which must
    // delete next rather than dying again.
    for (bool const destroy : {false, true}) {
        SCOPED_TRACE(destroy);
        refinder.destroy = destroy;
        ZiNode* dying = factory->Create(4, nullptr);
        ZiNode* next = factory->Create(4, nullptr);
        dying->Watch(&refinder);
        int const before = ProbeNode::destroyed;
        delete dying;
        // The lookup returns the second node of instance 4, so the dying one was already unlisted.
        EXPECT_EQ(refinder.found, next);
        // Bit 4 is still set because next still holds instance 4.
        EXPECT_EQ(refinder.mask, Bit(4));
        // With destroy set, the callback deleted next as well, so there are two destructions in
        // all.
        EXPECT_EQ(ProbeNode::destroyed, before + (destroy ? 2 : 1));
        EXPECT_EQ(factory->GetNodeList().GetCount(), destroy ? 0 : 1);
        if (!destroy) delete next;
    }
}

TEST_F(Registry, GetInstanceSearchesFactoriesOfTheNamespaceInRegistrationOrder) {
    // a and b share the config namespace and c sits in stats; lookup searches only the namespace
    // named and needs the exact namespace name.
    ProbeFactory* a = Register(46, kNamespaceConfig, "ZoA");
    ProbeFactory* b = Register(47, kNamespaceConfig, "ZoB");
    ProbeFactory* c = Register(48, kNamespaceStats, "ZoC");
    ZiNode* a1 = a->Create(1, nullptr);
    ZiNode* b1 = b->Create(1, nullptr);
    ZiNode* c1 = c->Create(1, nullptr);
    EXPECT_EQ(ZoNodeFactory::GetInstance("ZoB1", "config"), b1);
    EXPECT_EQ(ZoNodeFactory::GetInstance("ZoA1", "config"), a1);
    EXPECT_EQ(ZoNodeFactory::GetInstance("ZoC1", "config"), nullptr);
    EXPECT_EQ(ZoNodeFactory::GetInstance("ZoC1", "stats"), c1);
    EXPECT_EQ(ZoNodeFactory::GetInstance("ZoC1", "Stats"), nullptr);  // exact names
    delete a1;
    delete b1;
    delete c1;
}

TEST_F(Registry, ANodeOfAReplacedFactoryIsNotNamedOrFoundAfterTheReplacement) {
    ProbeFactory* library = Register(49, kNamespaceTest, "ZoLibrary");
    ZiNode* old = library->Create(1, nullptr);
    // Same id 49: the table entry now points at program, while library stays listed in the
    // namespace.
    ProbeFactory* program = Register(49, kNamespaceTest, "ZoProgram");  // replaces it in the table
    ZiNode* current = program->Create(1, nullptr);
    auto name = [](ZiNode* node) {
        zaos::string const n = node->GetName();
        // A null buffer is mapped to "" so an unset name compares as empty.
        return std::string(n.buffer != nullptr ? n.buffer : "");
    };
    EXPECT_EQ(name(current), "ZoProgram1");
    EXPECT_EQ(name(old), "") << "its own factory is no longer registered";
    EXPECT_EQ(ZoNodeFactory::GetInstance("ZoProgram1", "test"), current);
    EXPECT_EQ(ZoNodeFactory::GetInstance("ZoLibrary1", "test"), nullptr);
    // Its name is empty, and so is a blank configuration entry: that names no node either.
    EXPECT_EQ(ZoNodeFactory::GetInstance("", "test"), nullptr);
    EXPECT_EQ(ZoNodeFactory::GetInstance(zaos::string(), "test"), nullptr);
    delete current;  // the replacement has no node of instance 1 now: the old one is not it
    EXPECT_EQ(ZoNodeFactory::GetInstance("ZoProgram1", "test"), nullptr);
    // old goes last; its factory, library, is still alive and TearDown removes it.
    delete old;
}

// Registry scripts: two factories of one class id and namespace (as when a program replaces a
// library factory), nodes made by either, and the state each script must leave. After every
// script the namespace is searched by name, which reads every node still listed.
enum class Op { kAdd, kRemove, kRemoveId, kDelete, kMake, kDrop };
// One scripted action: which factory or node it acts on, and the instance for kMake.
struct Step {
    Op op;
    int who;            // factory 0 or 1 (kAdd, kRemove, kDelete, kMake), node number (kDrop)
    unsigned instance;  // kMake
};
// Expected state of one factory after a script.
struct FactoryState {
    int listed;     // entries in the namespace list
    uint64_t mask;  // checked while the factory lives
    int nodes;      // live nodes in its list; checked while the factory lives
};
struct RegistryCase {
    char const* name;
    std::vector<Step> steps;
    FactoryState state[2];
    int table;  // the factory registered under the id: 0, 1, or -1 for none
};

// gtest prints a case by its name through this, not by its bytes.
void PrintTo(RegistryCase const& c, std::ostream* os) {
    *os << c.name;
}

// Builders keep the case table short; the fields a step does not use are zero.
Step Add(int f) {
    return {Op::kAdd, f, 0};
}
Step Remove(int f) {
    return {Op::kRemove, f, 0};
}
Step RemoveId() {
    return {Op::kRemoveId, 0, 0};
}
Step DeleteFactory(int f) {
    return {Op::kDelete, f, 0};
}
Step Make(int f, unsigned instance) {
    return {Op::kMake, f, instance};
}
Step Drop(int node) {
    return {Op::kDrop, node, 0};
}

class RegistryScript : public ::testing::TestWithParam<RegistryCase> {};

TEST_P(RegistryScript, LeavesTheRegistryAsStated) {
    // Both factories share id 46, namespace and class name, so adding the second one takes over
    // the table entry from the first.
    constexpr unsigned kId = 46;
    ProbeFactory* factories[2] = {new ProbeFactory(kId, kNamespaceTest, "ZoShared"),
                                  new ProbeFactory(kId, kNamespaceTest, "ZoShared")};
    // Once a factory is deleted its mask and node list are no longer read.
    bool alive[2] = {true, true};
    std::vector<ZiNode*> nodes;
    for (Step const& step : GetParam().steps) {
        switch (step.op) {
            case Op::kAdd:
                EXPECT_TRUE(ZoNodeFactory::AddFactory(factories[step.who]));
                break;
            case Op::kRemove:
                ZoNodeFactory::RemoveFactory(factories[step.who]);
                break;
            case Op::kRemoveId:
                ZoNodeFactory::RemoveFactory(kId);
                break;
            case Op::kDelete:
                delete factories[step.who];
                alive[step.who] = false;
                break;
            case Op::kMake:
                // Nodes are numbered by the order of Make steps; Drop refers to that number.
                nodes.push_back(factories[step.who]->Create(step.instance, nullptr));
                break;
            case Op::kDrop:
                delete nodes[step.who];
                // Nulled so the cleanup loop's delete of it does nothing.
                nodes[step.who] = nullptr;
                break;
        }
    }

    // Any node found under a name must carry the instance number that name ends in.
    for (unsigned instance = 0; instance < 4; ++instance) {
        std::string const name = "ZoShared" + std::to_string(instance);
        ZiNode* found = ZoNodeFactory::GetInstance(name.c_str(), "test");
        if (found != nullptr) {
            EXPECT_EQ(found->GetInstanceNumber(), instance);
        }
    }
    // Counts each factory's entries in the test namespace list, so a double add that left two
    // entries would show.
    ZoLinkList& listed = *ZoNodeFactory::g_lstFactoryCategories[kNamespaceTest];
    for (int f = 0; f < 2; ++f) {
        FactoryState const& want = GetParam().state[f];
        int entries = 0;
        ZoLinkList::tListElement* cursor = listed.GetPos(0);
        void* item = nullptr;
        while (listed.Iterate(item, cursor)) entries += item == factories[f];
        EXPECT_EQ(entries, want.listed) << "factory " << f;
        if (!alive[f]) continue;
        EXPECT_EQ(factories[f]->GetInstanceMask(), want.mask) << "factory " << f;
        EXPECT_EQ(factories[f]->GetNodeList().GetCount(), want.nodes) << "factory " << f;
    }
    int const table = GetParam().table;
    ZoNodeFactory* const registered = table < 0 ? nullptr : factories[table];
    EXPECT_EQ(ZoNodeFactory::g_pFactories[kId], registered);
    // Both forms of Create reach the registered factory.
    EXPECT_EQ(ZoNodeFactory::GetFactory("ZoShared"), registered);
    for (ZiNode* made :
         {ZoNodeFactory::Create(kId, 3, nullptr), ZoNodeFactory::Create("ZoShared", 3, nullptr)}) {
        // Create succeeds only when a factory is registered, and the node it returns is in that
        // factory's list.
        EXPECT_EQ(made != nullptr, registered != nullptr);
        if (made == nullptr) continue;
        EXPECT_EQ(registered->GetNodeList().GetListElement(made) != nullptr, true);
        delete made;
    }

    // Nodes are deleted before the factories that made them; dropped ones are already null.
    for (ZiNode* node : nodes) delete node;
    for (int f = 0; f < 2; ++f) {
        if (!alive[f]) continue;
        // A factory removed earlier in the script is removed again here, so RemoveFactory must
        // tolerate that.
        ZoNodeFactory::RemoveFactory(factories[f]);
        delete factories[f];
    }
    // Id 46 must be free again for the other tests.
    EXPECT_EQ(ZoNodeFactory::g_pFactories[kId], nullptr);
}

// Each state is {listed, mask, nodes} for factory 0 and then factory 1, followed by the expected
// table entry. E.g. in "NodeLeavesTheReplacedFactoryItEntered", node 0 entered factory 0 with
// instance 1 and factory 1 then took over. Node 1 took instance 2 in factory 1. Dropping node 0
// clears factory 0's bit 1 and leaves factory 1 with Bit(2) and one node.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryScript,
    ::testing::Values(
        RegistryCase{"OneFactoryOneNode", {Add(0), Make(0, 1)}, {{1, Bit(1), 1}, {0, 0, 0}}, 0},
        RegistryCase{"NodeLeavesTheReplacedFactoryItEntered",
                     {Add(0), Make(0, 1), Add(1), Make(1, 2), Drop(0)},
                     {{1, 0, 0}, {1, Bit(2), 1}},
                     1},
        RegistryCase{"NodeOfTheReplacingFactoryLeavesOnlyIt",
                     {Add(0), Make(0, 1), Add(1), Make(1, 1), Drop(1)},
                     {{1, Bit(1), 1}, {1, 0, 0}},
                     1},
        RegistryCase{"AddedTwiceIsListedOnce", {Add(0), Add(0)}, {{1, 0, 0}, {0, 0, 0}}, 0},
        RegistryCase{"AddedTwiceThenRemovedAndDeletedLeavesNoEntry",
                     {Add(0), Add(0), Remove(0), DeleteFactory(0)},
                     {{0, 0, 0}, {0, 0, 0}},
                     -1},
        RegistryCase{"AddedTwiceThenRemovedByIdLeavesNoEntry",
                     {Add(0), Add(0), RemoveId()},
                     {{0, 0, 0}, {0, 0, 0}},
                     -1},
        RegistryCase{"AddedAgainOverItsReplacementIsRegisteredAgain",
                     {Add(0), Add(1), Add(0)},
                     {{1, 0, 0}, {1, 0, 0}},
                     0},
        RegistryCase{"AddedAgainAfterItsReplacementWasRemoved",
                     {Add(0), Add(1), Remove(1), Add(0)},
                     {{1, 0, 0}, {0, 0, 0}},
                     0},
        RegistryCase{"AddedAgainAfterItsReplacementWasRemovedById",
                     {Add(0), Add(1), RemoveId(), Add(0)},
                     {{1, 0, 0}, {0, 0, 0}},
                     0},
        RegistryCase{"ReplacementAddedAgainOverTheFirst",
                     {Add(0), Add(1), Add(0), Add(1)},
                     {{1, 0, 0}, {1, 0, 0}},
                     1},
        RegistryCase{"RemovingTheReplacedFactoryKeepsItsSuccessor",
                     {Add(0), Add(1), Remove(0)},
                     {{0, 0, 0}, {1, 0, 0}},
                     1},
        RegistryCase{
            "RemovedAndAddedAgain", {Add(0), Remove(0), Add(0)}, {{1, 0, 0}, {0, 0, 0}}, 0},
        RegistryCase{"SharedInstanceKeepsItsBitWhileANodeHoldsIt",
                     {Add(0), Make(0, 3), Make(0, 3), Make(0, 2), Drop(0)},
                     {{1, Bit(2) | Bit(3), 2}, {0, 0, 0}},
                     0},
        RegistryCase{"SharedInstanceBitGoesWithTheLastNode",
                     {Add(0), Make(0, 3), Make(0, 3), Drop(1), Drop(0)},
                     {{1, 0, 0}, {0, 0, 0}},
                     0},
        RegistryCase{"DeletedFactoryLeavesTheRegistryAndItsNodes",
                     {Add(0), Make(0, 1), DeleteFactory(0), Drop(0)},
                     {{0, 0, 0}, {0, 0, 0}},
                     -1},
        RegistryCase{"NodeOutlivesItsRemovedFactory",
                     {Add(0), Make(0, 1), Remove(0), DeleteFactory(0)},
                     {{0, 0, 0}, {0, 0, 0}},
                     -1}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(NodeRegistry, NamespaceNames) {
    // Indexed by namespace id, starting at 0.
    char const* const names[] = {"app",    "robot", "dev", "tunnel", "pipe", "stats",
                                 "config", "test",  "log", "cmd",    "tmp",  "xlator"};
    for (unsigned id = 0; id < kNamespaceCount; ++id)
        EXPECT_STREQ(NodeNamespaceName(id), names[id]);
    // One past the last id gives null.
    EXPECT_EQ(NodeNamespaceName(kNamespaceCount), nullptr);
}

TEST(NodeRegistry, AddFactoryRefusesIdsAndNamespacesOutOfRange) {
    unsigned const maxId = ZoNodeFactory::g_nMaxId;
    struct Case {
        unsigned id;
        unsigned nameSpace;
    };
    // In each case one of id and namespace is out of range while the other is valid.
    for (Case c : {Case{64, 0}, Case{1000, 2}, Case{46, 12}, Case{46, 1000}}) {
        ProbeFactory factory(c.id, c.nameSpace, "ZoRefused");
        EXPECT_FALSE(ZoNodeFactory::AddFactory(&factory)) << c.id << "/" << c.nameSpace;
    }
    EXPECT_FALSE(ZoNodeFactory::AddFactory(nullptr));
    // The refusals leave g_nMaxId and slot 46 as they were.
    EXPECT_EQ(ZoNodeFactory::g_nMaxId, maxId);
    EXPECT_EQ(ZoNodeFactory::g_pFactories[46], nullptr);
    EXPECT_EQ(ZoNodeFactory::GetFactory("ZoRefused"), nullptr);

    ZoNodeFactory::RemoveFactory(64u);  // out of range: nothing
    ZoNodeFactory::RemoveFactory(static_cast<ZoNodeFactory*>(nullptr));
}

TEST(NodeRegistry, RemoveFactoryKeepsTheFactoryAndTheHighestId) {
    // Id 62 is near the top of the table, so g_nMaxId visibly rises to it.
    auto* factory = new ProbeFactory(62, kNamespaceTmp, "ZoHigh");
    ASSERT_TRUE(ZoNodeFactory::AddFactory(factory));
    EXPECT_EQ(ZoNodeFactory::g_nMaxId, 62u);
    EXPECT_EQ(ZoNodeFactory::g_lstFactoryCategories[kNamespaceTmp]->GetListElementIndex(factory),
              0);

    ZoNodeFactory::RemoveFactory(62u);
    EXPECT_EQ(ZoNodeFactory::g_pFactories[62], nullptr);
    EXPECT_EQ(ZoNodeFactory::g_lstFactoryCategories[kNamespaceTmp]->GetCount(), 0);
    // Removal does not lower g_nMaxId.
    EXPECT_EQ(ZoNodeFactory::g_nMaxId, 62u);
    EXPECT_EQ(ZoNodeFactory::GetFactory("ZoHigh"), nullptr);
    delete factory;
}

TEST(NodeRegistry, RemoveAllFactoriesEmptiesTheTable) {
    // Process-wide: run where the library's own factories may go.
    ChildResult result = RunInChild([](int fd) {
        auto* factory = new ProbeFactory(50, kNamespaceDev, "ZoGone");
        ZoNodeFactory::AddFactory(factory);
        ZoNodeFactory::RemoveAllFactories();
        int left = 0;
        for (ZoNodeFactory* entry : ZoNodeFactory::g_pFactories) left += entry != nullptr;
        std::string text = "left=" + std::to_string(left);
        text += ZoNodeFactory::GetFactory("ZoSelfRegistered") == nullptr ? " gone" : " kept";
        text += ZoNodeFactory::g_lstFactoryCategories[kNamespaceDev] != nullptr ? " lists" : "";
        ChildWrite(fd, text);
    });
    EXPECT_TRUE(result.ExitedCleanly());
    // Every table entry is gone, the self-registered one too, while the namespace lists themselves
    // remain.
    EXPECT_EQ(result.output, "left=0 gone lists");
}

TEST(NodeConfig, HelperLaysOutWords) {
    TestNodeConfig config(3);
    int value = 7;
    config[0] = 42;
    config.SetPointer(2, &value);
    ZiNodeConfig const& record = config;
    EXPECT_EQ(record.Word(0), 42u);
    EXPECT_EQ(record.Word(1), 0u);
    // SetPointer stores the address as a word, and Pointer<int> reads it back as a typed pointer.
    EXPECT_EQ(*record.Pointer<int>(2), 7);
    EXPECT_EQ(config.WordCount(), 3u);
}

}  // namespace
