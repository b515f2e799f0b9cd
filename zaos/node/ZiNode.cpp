#include "zaos/node/ZiNode.h"

namespace {

constexpr char const* kNamespaceNames[kNamespaceCount] = {
    "app",    "robot", "dev", "tunnel", "pipe", "stats",
    "config", "test",  "log", "cmd",    "tmp",  "xlator",
};

constexpr unsigned kInstanceBits = 64;

}  // namespace

char const* NodeNamespaceName(unsigned namespaceId) {
    return namespaceId < kNamespaceCount ? kNamespaceNames[namespaceId] : nullptr;
}

// Constant-initialised: valid before any static constructor runs.
ZoNodeFactory* ZoNodeFactory::g_pFactories[kMaxFactories] = {};
ZoLinkList* ZoNodeFactory::g_lstFactoryCategories[kMaxNamespaces] = {};
unsigned ZoNodeFactory::g_nMaxId = 0;
bool ZoNodeFactory::g_bFirstRegistration = true;

// ---------------------------------------------------------------------------------------------
// ZiNode

ZiNode::ZiNode(unsigned classId, unsigned instance, void* owner)
    : m_pOwner(owner), m_nClassId(classId), m_nInstance(instance == ~0u ? 0 : instance) {
    ZoNodeFactory* factory = ZoNodeFactory::FactoryOf(m_nClassId);
    if (factory == nullptr) return;
    if (m_nInstance < kInstanceBits) factory->m_nInstanceMask |= uint64_t{1} << m_nInstance;
    factory->m_lstNodes.Add(this);
}

ZiNode::~ZiNode() {
    ZoNodeFactory* factory = ZoNodeFactory::FactoryOf(m_nClassId);
    // A node constructed while its factory was missing never entered it: leave the factory's
    // mask alone then, its bit may belong to another node.
    if (factory == nullptr || factory->m_lstNodes.GetListElement(this) == nullptr) return;
    if (m_nInstance < kInstanceBits) factory->m_nInstanceMask &= ~(uint64_t{1} << m_nInstance);
    factory->m_lstNodes.Remove(this);
}

void* ZiNode::GetOwner() {
    return m_pOwner;
}

zaos::string ZiNode::GetName() const {
    zaos::string name;
    if (ZoNodeFactory* factory = ZoNodeFactory::FactoryOf(m_nClassId)) {
        name.Format("%s%d", factory->GetClassName(), static_cast<int>(m_nInstance));
    }
    return name;
}

// ---------------------------------------------------------------------------------------------
// ZoNodeFactory: instance side

ZoNodeFactory::ZoNodeFactory() : m_nInstanceMask(0) {}

ZoNodeFactory::~ZoNodeFactory() = default;

void ZoNodeFactory::DestroyFirstOfInstance(unsigned instance) {
    ZoLinkList::tListElement* cursor = m_lstNodes.GetPos(0);
    void* item = nullptr;
    while (m_lstNodes.Iterate(item, cursor)) {
        ZiNode* node = static_cast<ZiNode*>(item);
        if (node->GetInstanceNumber() == instance) {
            delete node;  // leaves m_lstNodes through ~ZiNode
            return;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// ZoNodeFactory: registry

ZoNodeFactory* ZiNode::OwnFactory() const {
    return ZoNodeFactory::FactoryOf(m_nClassId);
}

ZoNodeFactory* ZoNodeFactory::FactoryOf(unsigned classId) {
    if (classId == kClassIdNone || classId >= kMaxFactories) return nullptr;
    return g_pFactories[classId];
}

bool ZoNodeFactory::AddFactory(ZoNodeFactory* factory) {
    if (g_bFirstRegistration) {
        g_nMaxId = 0;
        for (ZoNodeFactory*& entry : g_pFactories) entry = nullptr;
        for (ZoLinkList*& list : g_lstFactoryCategories) list = new ZoLinkList;
        g_bFirstRegistration = false;
    }
    if (factory == nullptr) return false;
    unsigned const id = factory->GetId();
    unsigned const nameSpace = factory->GetNamespaceId();
    if (id >= kMaxFactories || nameSpace >= kMaxNamespaces) return false;

    if (id > g_nMaxId) g_nMaxId = id;
    g_pFactories[id] = factory;
    g_lstFactoryCategories[nameSpace]->Add(factory);
    return true;
}

void ZoNodeFactory::RemoveFactory(unsigned classId) {
    if (classId >= kMaxFactories) return;
    if (ZoNodeFactory* factory = g_pFactories[classId]) {
        unsigned const nameSpace = factory->GetNamespaceId();
        if (nameSpace < kMaxNamespaces && g_lstFactoryCategories[nameSpace] != nullptr) {
            g_lstFactoryCategories[nameSpace]->Remove(factory);
        }
    }
    g_pFactories[classId] = nullptr;
}

void ZoNodeFactory::RemoveFactory(ZoNodeFactory* factory) {
    if (factory == nullptr) return;
    unsigned const nameSpace = factory->GetNamespaceId();
    if (nameSpace < kMaxNamespaces && g_lstFactoryCategories[nameSpace] != nullptr) {
        g_lstFactoryCategories[nameSpace]->Remove(factory);
    }
    unsigned const id = factory->GetId();
    if (id < kMaxFactories) g_pFactories[id] = nullptr;
}

void ZoNodeFactory::RemoveAllFactories() {
    for (unsigned id = 0; id < kMaxFactories; ++id) {
        if (ZoNodeFactory* factory = g_pFactories[id]) {
            RemoveFactory(id);
            delete factory;
        }
    }
}

ZoNodeFactory* ZoNodeFactory::GetFactory(zaos::string className) {
    for (unsigned id = 0; id <= g_nMaxId && id < kMaxFactories; ++id) {
        ZoNodeFactory* factory = g_pFactories[id];
        if (factory != nullptr && className == factory->GetClassName()) return factory;
    }
    return nullptr;
}

ZiNode* ZoNodeFactory::Create(zaos::string const& className, unsigned instance, void* owner) {
    ZoNodeFactory* factory = GetFactory(className);
    return factory != nullptr ? factory->Create(instance, owner) : nullptr;
}

ZiNode* ZoNodeFactory::Create(unsigned classId, unsigned instance, void* owner) {
    if (classId >= kMaxFactories || g_pFactories[classId] == nullptr) return nullptr;
    return g_pFactories[classId]->Create(instance, owner);
}

ZiNode* ZoNodeFactory::GetInstance(zaos::string name, zaos::string nameSpace) {
    unsigned id = 0;
    while (id < kMaxNamespaces && !(nameSpace == kNamespaceNames[id])) ++id;
    if (id == kMaxNamespaces || g_lstFactoryCategories[id] == nullptr) return nullptr;

    ZoLinkList& factories = *g_lstFactoryCategories[id];
    ZoLinkList::tListElement* factoryCursor = factories.GetPos(0);
    void* item = nullptr;
    while (factories.Iterate(item, factoryCursor)) {
        ZoLinkList& nodes = static_cast<ZoNodeFactory*>(item)->m_lstNodes;
        ZoLinkList::tListElement* nodeCursor = nodes.GetPos(0);
        void* nodeItem = nullptr;
        while (nodes.Iterate(nodeItem, nodeCursor)) {
            ZiNode* node = static_cast<ZiNode*>(nodeItem);
            if (node->GetName() == name) return node;
        }
    }
    return nullptr;
}
