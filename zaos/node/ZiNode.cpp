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
    : m_pOwner(owner),
      m_nClassId(classId),
      m_nInstance(instance == ~0u ? 0 : instance),
      m_pFactory(ZoNodeFactory::FactoryOf(m_nClassId)) {
    if (m_pFactory != nullptr) m_pFactory->Enter(this);
}

ZiNode::~ZiNode() {
    // The factory entered, even when another has since been registered under the class id.
    // Left first: a watcher that looks the name up again or calls the factory's Destroy must
    // not find this node.
    if (m_pFactory != nullptr) m_pFactory->Leave(this);
    m_pFactory = nullptr;
    // Each watcher is told once, and may unwatch other nodes meanwhile.
    while (!m_Watchers.empty()) {
        ZiNodeWatcher* const watcher = m_Watchers.back();
        m_Watchers.pop_back();
        watcher->OnNodeDeleted(this);
    }
}

void ZiNode::Watch(ZiNodeWatcher* watcher) {
    if (watcher == nullptr) return;
    for (ZiNodeWatcher* listed : m_Watchers) {
        if (listed == watcher) return;
    }
    m_Watchers.push_back(watcher);
}

void ZiNode::Unwatch(ZiNodeWatcher* watcher) {
    for (auto it = m_Watchers.begin(); it != m_Watchers.end(); ++it) {
        if (*it == watcher) {
            m_Watchers.erase(it);
            return;
        }
    }
}

void* ZiNode::GetOwner() {
    return m_pOwner;
}

zaos::string ZiNode::GetName() const {
    zaos::string name;
    if (ZoNodeFactory* factory = OwnFactory()) {
        name.Format("%s%d", factory->GetClassName(), static_cast<int>(m_nInstance));
    }
    return name;
}

// ---------------------------------------------------------------------------------------------
// ZoNodeFactory: instance side

ZoNodeFactory::ZoNodeFactory() : m_nInstanceMask(0) {}

ZoNodeFactory::~ZoNodeFactory() {
    // Nodes that outlive their factory touch no factory when they go.
    ZoLinkList::tListElement* cursor = m_lstNodes.GetPos(0);
    void* item = nullptr;
    while (m_lstNodes.Iterate(item, cursor)) static_cast<ZiNode*>(item)->m_pFactory = nullptr;
    Unlist(this);
}

void ZoNodeFactory::Enter(ZiNode* node) {
    if (node->m_nInstance < kInstanceBits) m_nInstanceMask |= uint64_t{1} << node->m_nInstance;
    m_lstNodes.Add(node);
}

void ZoNodeFactory::Leave(ZiNode* node) {
    m_lstNodes.Remove(node);
    unsigned const instance = node->m_nInstance;
    if (instance >= kInstanceBits) return;
    // Instance numbers may repeat: the bit goes with the last live node of that instance.
    ZoLinkList::tListElement* cursor = m_lstNodes.GetPos(0);
    void* item = nullptr;
    while (m_lstNodes.Iterate(item, cursor)) {
        if (static_cast<ZiNode*>(item)->m_nInstance == instance) return;
    }
    m_nInstanceMask &= ~(uint64_t{1} << instance);
}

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
    return m_pFactory != nullptr && ZoNodeFactory::FactoryOf(m_nClassId) == m_pFactory ? m_pFactory
                                                                                       : nullptr;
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

    // A factory already listed (replaced since, or its replacement removed) takes the table
    // entry again; it stays listed once.
    ZoLinkList& listed = *g_lstFactoryCategories[nameSpace];
    if (listed.GetListElement(factory) == nullptr) listed.Add(factory);
    if (id > g_nMaxId) g_nMaxId = id;
    g_pFactories[id] = factory;
    return true;
}

void ZoNodeFactory::Unlist(ZoNodeFactory* factory) {
    // By address only: also called from the destructor, where the identity calls are gone.
    for (ZoNodeFactory*& entry : g_pFactories) {
        if (entry == factory) entry = nullptr;
    }
    for (ZoLinkList* list : g_lstFactoryCategories) {
        while (list != nullptr && list->GetListElement(factory) != nullptr) list->Remove(factory);
    }
}

void ZoNodeFactory::RemoveFactory(unsigned classId) {
    if (classId >= kMaxFactories || g_pFactories[classId] == nullptr) return;
    Unlist(g_pFactories[classId]);
}

void ZoNodeFactory::RemoveFactory(ZoNodeFactory* factory) {
    if (factory != nullptr) Unlist(factory);
}

void ZoNodeFactory::RemoveAllFactories() {
    for (unsigned id = 0; id < kMaxFactories; ++id) {
        if (ZoNodeFactory* factory = g_pFactories[id]) delete factory;  // unlists itself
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
    // Nodes without a name (of a replaced or removed factory) are listed too: an empty name,
    // such as a blank configuration entry, must not find them.
    if (name.length <= 0) return nullptr;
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
