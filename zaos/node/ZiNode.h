// ZiNode and ZoNodeFactory: the node model of the framework and its factory registry.
//
// Every device, tunnel, translator and module is a node: an object with a class id, an instance
// number (0..63) and an opaque owner. Nodes of a registered class are made by the factory
// registered under their class id; a node with class id 0 belongs to no factory.
//
// A node with a non-zero class id enters the factory registered under that id when it is
// constructed (its node list and instance mask) and leaves that same factory when it is
// destroyed, even when another factory has since been registered under the id. An instance bit
// stays set while any live node of that instance is listed. A factory deleted before its nodes
// detaches them: they then leave nothing. The registry (static members of
// ZoNodeFactory) keeps 64 factories indexed by class id and one list of factories per namespace
// (eNodeNamespaceId). Factories may register themselves during static initialisation (see
// ZoNodeFactoryStaticConstructor below); the registry's tables are constant-initialised, so
// registration works in any order of static construction.
//
// Out-of-range values never index past a table: a class id of 64 or more, or a class id without
// a registered factory, makes a node that touches no factory and has an empty name; an instance
// of 64 or more is listed with its factory but owns no mask bit. AddFactory refuses ids and
// namespaces out of range.
//
// Lifetime: a node lives until someone deletes it: its owner, or its factory (Destroy), which
// may do so while others still hold it. A holder of a node it does not own watches it
// (ZiNodeWatcher below) and is told when it is deleted, or looks it up again by name.
//
// Thread rules: none. The registry, the factories' lists and masks are used from one thread.
#pragma once

#include <cstdint>
#include <vector>

#include "zaos/ZoLinkList.h"
#include "zaos/ZoString.h"

// Namespaces of the registry; GetInstance compares the names of NodeNamespaceName exactly.
enum eNodeNamespaceId : unsigned {
    kNamespaceApp = 0,
    kNamespaceRobot = 1,
    kNamespaceDev = 2,
    kNamespaceTunnel = 3,
    kNamespacePipe = 4,
    kNamespaceStats = 5,
    kNamespaceConfig = 6,
    kNamespaceTest = 7,
    kNamespaceLog = 8,
    kNamespaceCmd = 9,
    kNamespaceTmp = 10,
    kNamespaceXlator = 11,
    kNamespaceCount = 12,
};

// The name of a namespace id ("app", "robot", "dev", ...); null for an id out of range.
char const* NodeNamespaceName(unsigned namespaceId);

// Class ids of the framework's node classes. 0 is the unregistered node; free ids may be used by
// programs for classes of their own.
enum eNodeClassId : unsigned {
    kClassIdNone = 0,
    kClassIdDMA = 2,
    kClassIdFile = 4,
    kClassIdFlash = 5,
    kClassIdGPIO = 6,
    kClassIdSPI = 12,
    kClassIdUART = 14,
    kClassIdUSB = 15,
    kClassIdI2C = 17,
    kClassIdTimer = 19,
    kClassIdADC = 23,
    kClassIdWDT = 24,
    kClassIdEthercatSlave = 25,
    kClassIdDMATunnel = 27,
    kClassIdSPIInterrupt = 28,
    kClassIdEthercatSlaveInterrupt = 29,
    kClassIdQEI = 30,
    kClassIdQSPI = 34,
    kClassIdQSPIInterrupt = 35,
    kClassIdI2CInterrupt = 36,
    kClassIdIPC = 37,
    kClassIdEthernet = 38,
    kClassIdUARTInterrupt = 39,
    kClassIdEthSwitch = 40,
    kClassIdCount = 64,
};

// Configuration record handed to ZiNode::Init. It has no members: the caller lays out the 64-bit
// words that the node class expects (plain values first, then, for some classes, pointers to
// values) and passes the first word as a ZiNodeConfig. Each class documents its own layout.
// The framework itself never reads one and passes an empty one where it has nothing to say.
class ZiNodeConfig {
public:
    // The record's words; only as many as the node class's layout names may be read.
    uint64_t const* Words() const { return reinterpret_cast<uint64_t const*>(this); }
    uint64_t Word(unsigned i) const { return Words()[i]; }
    // Word i taken as a pointer to a value of type T.
    template <class T>
    T* Pointer(unsigned i) const {
        return reinterpret_cast<T*>(static_cast<uintptr_t>(Words()[i]));
    }
};

class ZoNodeFactory;
class ZiNode;

// Told when a node it watches is deleted (ZiNode::Watch).
class ZiNodeWatcher {
public:
    // `node` is being deleted: its derived parts are gone, so only its address may be compared.
    // It has left its factory (no lookup or Destroy finds it) and no longer lists the watcher,
    // which must not watch it again.
    virtual void OnNodeDeleted(ZiNode* node) = 0;

protected:
    ~ZiNodeWatcher() = default;
};

class ZiNode {
public:
    // Enters the factory registered under classId (see the file comment). An instance of -1
    // (all bits set) is stored as 0. Instance numbers are not checked for uniqueness: several
    // live nodes may share one.
    ZiNode(unsigned classId, unsigned instance, void* owner);
    ZiNode() : ZiNode(kClassIdNone, 0, nullptr) {}
    ZiNode(ZiNode const&) = delete;
    ZiNode& operator=(ZiNode const&) = delete;

    // The order of these virtual operations is part of the node contract: derived front ends
    // rely on it. Add new ones in derived classes only.
    virtual ~ZiNode();
    // Class-specific result (0 or 1); no framework caller reads it.
    virtual int Init(ZiNodeConfig const& config) = 0;
    virtual void Exit() = 0;
    virtual void Process() = 0;
    // Class-specific feature bits; the framework does not interpret them.
    virtual uint32_t GetFeatures() = 0;
    virtual void* GetOwner();

    // "<class name><instance>" (ZoUART0) from the factory the node entered while that one is
    // registered under the class id (OwnFactory); empty otherwise, so a node of a replaced or
    // removed factory takes no other factory's name and GetInstance does not find it.
    zaos::string GetName() const;
    unsigned GetClassId() const { return m_nClassId; }
    unsigned GetInstanceNumber() const { return m_nInstance; }

    // The watcher is told once, from ~ZiNode, when this node is deleted. Watching again is
    // watching once; a watcher unwatches every node it still watches before it goes.
    void Watch(ZiNodeWatcher* watcher);
    void Unwatch(ZiNodeWatcher* watcher);

protected:
    // The factory this node entered while it is still the one registered under the class id;
    // null for class id 0, an id outside the table, or a factory removed or replaced since.
    ZoNodeFactory* OwnFactory() const;

    void* m_pOwner;
    uint32_t m_nClassId;
    uint32_t m_nInstance;

private:
    friend class ZoNodeFactory;
    ZoNodeFactory* m_pFactory;  // the factory entered; null when none or once it was deleted
    std::vector<ZiNodeWatcher*> m_Watchers;
};

class ZoNodeFactory {
public:
    static constexpr unsigned kMaxFactories = kClassIdCount;
    static constexpr unsigned kMaxNamespaces = kNamespaceCount;

    ZoNodeFactory();
    ZoNodeFactory(ZoNodeFactory const&) = delete;
    ZoNodeFactory& operator=(ZoNodeFactory const&) = delete;

    // Slot order is part of the contract: the three identity operations, then the destructor.
    virtual unsigned GetId() = 0;
    virtual unsigned GetNamespaceId() = 0;
    virtual char const* GetClassName() = 0;
    // Destroys the node list, not the nodes (they are detached and later leave nothing), and
    // takes the factory out of the registry's tables.
    virtual ~ZoNodeFactory();
    // Makes a node of the class with the factory's class id; the caller owns it.
    virtual ZiNode* Create(unsigned instance, void* owner) = 0;
    // A node of that instance is going away.
    virtual void Dereference(unsigned instance) = 0;
    // Deletes the oldest live node of that instance, if any.
    virtual void Destroy(unsigned instance) = 0;

    // Live nodes of the class (ZiNode*), in construction order, and the bits of their instances.
    ZoLinkList& GetNodeList() { return m_lstNodes; }
    uint64_t GetInstanceMask() const { return m_nInstanceMask; }

    // Registry. Registering a second factory under an id replaces it in the table; the first one
    // stays in its namespace list (and keeps its nodes). Adding a factory again puts it back
    // into the table under its id (over a replacement, or after the replacement was removed);
    // it stays listed once. After true, Create by id and by class name reach this factory
    // (by name unless a lower id has the same class name). Refused (false): null, an id of 64
    // or more, a namespace of 12 or more.
    static bool AddFactory(ZoNodeFactory* factory);
    // Removes the factory (the one in the table under classId, or the one given) from every
    // table entry and namespace list that holds it; never deletes it. Another factory registered
    // under the same id stays registered.
    static void RemoveFactory(unsigned classId);
    static void RemoveFactory(ZoNodeFactory* factory);
    // Removes and deletes every factory of the table.
    static void RemoveAllFactories();
    // The factory of the lowest class id whose class name equals className, or null.
    static ZoNodeFactory* GetFactory(zaos::string className);
    static ZiNode* Create(zaos::string const& className, unsigned instance, void* owner);
    static ZiNode* Create(unsigned classId, unsigned instance, void* owner);
    // The live node named `name` among the factories of the namespace named `nameSpace`; null
    // for an empty name (no node is found by it, not even one whose name is empty).
    static ZiNode* GetInstance(zaos::string name, zaos::string nameSpace);

    // Registry tables, readable by front ends. Entries are null where no factory is registered.
    static ZoNodeFactory* g_pFactories[kMaxFactories];
    static ZoLinkList* g_lstFactoryCategories[kMaxNamespaces];
    static unsigned g_nMaxId;

protected:
    // The body of Destroy shared by the concrete factories.
    void DestroyFirstOfInstance(unsigned instance);

private:
    friend class ZiNode;
    static ZoNodeFactory* FactoryOf(unsigned classId);
    static void Unlist(ZoNodeFactory* factory);
    void Enter(ZiNode* node);
    void Leave(ZiNode* node);
    static bool g_bFirstRegistration;

    ZoLinkList m_lstNodes;
    uint64_t m_nInstanceMask;
};

// A concrete factory of node class TNode (constructed as TNode(classId, instance, owner)).
// Derived classes give the class name:
//   class ZoUARTFactory : public ZoNodeFactoryOf<ZoUART, kClassIdUART, kNamespaceDev> {
//   public:
//       char const* GetClassName() override { return "ZoUART"; }
//       using StaticConstructor = ZoNodeFactoryStaticConstructor<ZoUARTFactory>;
//       static StaticConstructor g_StaticConstructor;
//   };
template <class TNode, unsigned kId, unsigned kNamespaceId>
class ZoNodeFactoryOf : public ZoNodeFactory {
    static_assert(kId > 0 && kId < kClassIdCount, "class id out of range");
    static_assert(kNamespaceId < kNamespaceCount, "namespace id out of range");

public:
    unsigned GetId() override { return kId; }
    unsigned GetNamespaceId() override { return kNamespaceId; }
    ZiNode* Create(unsigned instance, void* owner) override {
        return new TNode(kId, instance, owner);
    }
    void Dereference(unsigned) override {}
    void Destroy(unsigned instance) override { DestroyFirstOfInstance(instance); }
};

// Registers a heap instance of TFactory when constructed; define one static object of it (in the
// library, which is linked whole) to have the factory before main. The factory is never deleted
// unless the program calls RemoveAllFactories.
template <class TFactory>
struct ZoNodeFactoryStaticConstructor {
    ZoNodeFactoryStaticConstructor() { ZoNodeFactory::AddFactory(new TFactory); }
};
