/*
 * Joins two modules through a translator and four tunnels. CreatePipe(descriptor) checks all seven
 * nodes, releases what the old pipe held, and watches each node. It then registers the four
 * tunnels as translator end points, points each tunnel at the translator, its module and its
 * direction, and calls the translator's Init. CreatePipe(text) only parses elements into slots
 * through PlaceNode. m_Nodes mirrors the typed descriptor as plain ZiNode pointers. m_bRegistered,
 * m_bWired and m_bTranslatorInit record which steps this pipe actually did, so Unwire, Release and
 * OnNodeDeleted undo only those.
 */
#include "zaos/node/ZoModulePipe.h"

namespace {

// Maps tunnel index i (A..D = 0..3) to its descriptor slot; e.g. tunnel C, index 2, sits in slot
// 5. OnNodeDeleted searches this table to turn a slot back into a tunnel index.
constexpr int kTunnelSlot[4] = {0, 1, 5, 6};  // slots of tunnels A, B, C, D
constexpr int kTranslatorSlot = 3;
constexpr int kModule1Slot = 2;
constexpr int kModule2Slot = 4;

// Tunnels A and B (0, 1) serve module 1 on end point 0; C and D (2, 3) serve module 2 on end point
// 1.
ZiModuleTranslator::eEndPoint EndPointOf(int tunnel) {
    return tunnel < 2 ? ZiModuleTranslator::kEndPoint0 : ZiModuleTranslator::kEndPoint1;
}

// Even tunnels (A, C) carry a module's read pipe and odd ones (B, D) its write pipe; e.g. tunnel
// D, index 3, gets kPipeWrite.
ZiModule::ePipeBufferDirection DirectionOf(int tunnel) {
    return tunnel % 2 == 0 ? ZiModule::kPipeRead : ZiModule::kPipeWrite;
}

// The seven nodes of a descriptor of live nodes, in slot order.
void NodesOf(ZoModulePipe::tPipeDescriptor const& d, ZiNode* (&nodes)[ZoModulePipe::kSlots]) {
    // The initializer order must match kTunnelSlot and the slot constants, since m_Nodes,
    // PlaceNode and Release all index by slot.
    ZiNode* const all[ZoModulePipe::kSlots] = {d.pTunnelA, d.pTunnelB, d.pModule1, d.pTranslator,
                                               d.pModule2, d.pTunnelC, d.pTunnelD};
    for (int k = 0; k < ZoModulePipe::kSlots; ++k) nodes[k] = all[k];
}

void Trim(zaos::string& text, char c) {
    text.ClearLeadingChar(c);
    text.ClearTrailingChar(c);
}

// Component k of a "/a/b/c" path without its slashes; false when there is none.
bool PathComponent(zaos::string const& path, int k, zaos::string& out) {
    // When ExtractPath finds no component k, out is left untrimmed and false tells the caller the
    // component is absent.
    if (!path.ExtractPath(k, out)) return false;
    Trim(out, '/');
    return true;
}

}  // namespace

ZoModulePipe::~ZoModulePipe() {
    // Keeps nothing, so every owned tunnel and translator is deleted and every node unwatched
    // while this object still exists.
    Release(nullptr);
}

// Returns a reference so callers can both read and null the field; any index outside 0..2 lands on
// tunnel D.
ZiModuleTunnel*& ZoModulePipe::Tunnel(int i) {
    switch (i) {
        case 0:
            return m_Pipe.pTunnelA;
        case 1:
            return m_Pipe.pTunnelB;
        case 2:
            return m_Pipe.pTunnelC;
        default:
            return m_Pipe.pTunnelD;
    }
}

bool ZoModulePipe::CreatePipe(tPipeDescriptor& d) {
    ZiNode* nodes[kSlots];
    NodesOf(d, nodes);
    // All seven must be non-null before anything changes, so this false return leaves the old pipe
    // untouched.
    for (ZiNode* node : nodes) {
        if (node == nullptr) return false;
    }
    // Release gets the new descriptor so nodes named again are neither unwatched nor deleted;
    // m_Nodes is then refilled and each node watched.
    Release(&d);
    m_Pipe = d;
    for (int k = 0; k < kSlots; ++k) {
        m_Nodes[k] = nodes[k];
        nodes[k]->Watch(this);
    }

    ZiModuleTranslator* translator = d.pTranslator;
    for (int i = 0; i < kTunnels; ++i) {
        // Each success is recorded so that Unwire unregisters only the end points this call took.
        m_bRegistered[i] = translator->RegisterEndPoint(EndPointOf(i), Tunnel(i));
        if (!m_bRegistered[i]) {
            Unwire();  // takes back the places this call took
            return false;
        }
    }
    for (int i = 0; i < kTunnels; ++i) {
        // Tunnels are pointed at translator, module and direction only after all four
        // registrations succeed; m_bWired then marks these settings as this pipe's.
        Tunnel(i)->SetTranslator(translator);
        Tunnel(i)->SetModule(ModuleOf(i));
        Tunnel(i)->SetDirection(DirectionOf(i));
    }
    m_bWired = true;

    // The flag set next lets a later Unwire pair Exit with exactly this Init.
    ZiNodeConfig const empty{};
    translator->Init(empty);
    m_bTranslatorInit = true;
    return true;
}

bool ZoModulePipe::CreatePipe(zaos::string text) {
    Trim(text, ' ');
    // Without "=" the call returns before Release, so the current pipe stays as it was.
    int const equals = text.IndexOf(0, "=");
    if (equals < 0) return false;
    // The text before "=" names the pipe; the pipe does not keep it.
    Release(nullptr);

    zaos::string const elements = text.Copy(equals + 1, text.length);
    int from = 0;
    // At most kSlots elements are read; further elements are ignored and a missing one leaves the
    // later slots null.
    for (int slot = 0; slot < kSlots; ++slot) {
        int const bar = elements.IndexOf(from, 0, "|");
        if (bar < 0) break;  // text after the last "|" is not an element
        zaos::string element = elements.Copy(from, bar - from);
        from = bar + 1;
        Trim(element, ' ');

        zaos::string nameSpace, second, third;
        PathComponent(element, 0, nameSpace);
        PathComponent(element, 1, second);
        // "/dev/p/ZoUART0" gives nameSpace "dev", second "p" and name "ZoUART0"; a two-part
        // "/tunnel/ZoUARTInterrupt" makes the second part the class name.
        bool const hasMarker = PathComponent(element, 2, third);
        zaos::string const& name = hasMarker ? third : second;

        // A three-part element whose middle is not "p" falls through to Create, with its third
        // part as the class name.
        if (hasMarker && second == "p") {
            // A node found by name is not the pipe's to delete, so madeByPipe is false.
            PlaceNode(slot, ZoNodeFactory::GetInstance(name, nameSpace), false);
        } else {
            // Create gets this pipe as owner, which is what lets Release delete the node later; a
            // null result leaves the slot null.
            PlaceNode(slot, ZoNodeFactory::Create(name, 0, this), true);
        }
    }

    // Init runs although nothing is wired, so the later CreatePipe(descriptor) first calls Exit
    // through Release and then Init again.
    if (m_Pipe.pTranslator != nullptr) {
        ZiNodeConfig const empty{};
        m_Pipe.pTranslator->Init(empty);
        m_bTranslatorInit = true;
    }
    return true;
}

void ZoModulePipe::PlaceNode(int slot, ZiNode* node, bool madeByPipe) {
    ZiNode* placed = nullptr;
    switch (slot) {
        case 0:
            // For a node of another kind the dynamic_cast yields null, and that null is what the
            // typed field receives.
            placed = m_Pipe.pTunnelA = dynamic_cast<ZiModuleTunnel*>(node);
            break;
        case 1:
            placed = m_Pipe.pTunnelB = dynamic_cast<ZiModuleTunnel*>(node);
            break;
        case 2:
            placed = m_Pipe.pModule1 = dynamic_cast<ZiModule*>(node);
            break;
        case 3:
            placed = m_Pipe.pTranslator = dynamic_cast<ZiModuleTranslator*>(node);
            break;
        case 4:
            placed = m_Pipe.pModule2 = dynamic_cast<ZiModule*>(node);
            break;
        case 5:
            placed = m_Pipe.pTunnelC = dynamic_cast<ZiModuleTunnel*>(node);
            break;
        case 6:
            placed = m_Pipe.pTunnelD = dynamic_cast<ZiModuleTunnel*>(node);
            break;
        default:
            break;
    }
    if (placed == nullptr) {
        if (madeByPipe) delete node;  // a node of the wrong kind for the slot
        return;
    }
    // m_Nodes keeps the untyped pointer so OnNodeDeleted can match the dying node by address
    // alone.
    m_Nodes[slot] = placed;
    placed->Watch(this);
}

bool ZoModulePipe::Process(long) {
    if (m_Pipe.pTranslator != nullptr) m_Pipe.pTranslator->Process();
    return true;
}

bool ZoModulePipe::DestroyPipe() {
    Release(nullptr);
    return true;
}

void ZoModulePipe::OnNodeDeleted(ZiNode* node) {
    // Only addresses are compared here: the node's derived parts are gone, and a slot's typed
    // pointer to it is never converted or followed again.
    for (int k = 0; k < kSlots; ++k) {
        // The loop does not stop at the first match, so a node held in several slots is cleared
        // from each.
        if (m_Nodes[k] != node) continue;
        m_Nodes[k] = nullptr;
        // Read first; in the tunnel branch it may already be null, and the m_Nodes check guards
        // its use.
        ZiModuleTranslator* const translator = m_Pipe.pTranslator;
        if (k == kTranslatorSlot) {
            for (int i = 0; i < kTunnels; ++i) {
                m_bRegistered[i] = false;  // the translator's table went with it
                ZiModuleTunnel* tunnel = m_Nodes[kTunnelSlot[i]] != nullptr ? Tunnel(i) : nullptr;
                // Only tunnels still pointing at the dying translator are cleared, since another
                // pipe may have set its own since.
                if (m_bWired && tunnel != nullptr && tunnel->GetTranslator() == translator) {
                    tunnel->SetTranslator(nullptr);
                }
            }
            m_bTranslatorInit = false;
            m_Pipe.pTranslator = nullptr;
        } else if (k == kModule1Slot || k == kModule2Slot) {
            ZiModule*& module = k == kModule1Slot ? m_Pipe.pModule1 : m_Pipe.pModule2;
            for (int i = 0; i < kTunnels; ++i) {
                ZiModuleTunnel* tunnel = m_Nodes[kTunnelSlot[i]] != nullptr ? Tunnel(i) : nullptr;
                // ModuleOf(i) == module selects the tunnels on the dying module's side; a module
                // placed in both module slots matches all four.
                if (m_bWired && tunnel != nullptr && ModuleOf(i) == module &&
                    tunnel->GetModule() == module) {
                    tunnel->SetModule(nullptr);
                }
            }
            module = nullptr;
        } else {
            // Here k is a tunnel slot (0, 1, 5 or 6), so the search stops inside kTunnelSlot; e.g.
            // k 5 gives i 2, tunnel C.
            int i = 0;
            while (kTunnelSlot[i] != k) ++i;
            // If the translator died first, m_bRegistered was already cleared and its slot is
            // null, so nothing is unregistered.
            if (m_bRegistered[i] && m_Nodes[kTranslatorSlot] != nullptr) {
                translator->UnRegisterEndPoint(EndPointOf(i), Tunnel(i));
            }
            m_bRegistered[i] = false;
            Tunnel(i) = nullptr;
        }
    }
}

// Runs Exit first, then unregisters and restores each tunnel, then clears the flags. The slots
// stay filled, so a failed CreatePipe keeps its nodes for DestroyPipe.
void ZoModulePipe::Unwire() {
    ZiModuleTranslator* const translator = m_Pipe.pTranslator;  // null when gone
    if (translator != nullptr && m_bTranslatorInit) translator->Exit();
    m_bTranslatorInit = false;
    for (int i = 0; i < kTunnels; ++i) {
        ZiModuleTunnel* const tunnel = Tunnel(i);
        if (tunnel == nullptr) continue;
        if (translator != nullptr && m_bRegistered[i]) {
            translator->UnRegisterEndPoint(EndPointOf(i), tunnel);
        }
        // When a registration failed midway, m_bWired is false and the tunnels' settings were
        // never this pipe's to reset.
        if (!m_bWired) continue;
        // Cleared only where still as this pipe set them: another pipe may have taken the tunnel.
        if (translator != nullptr && tunnel->GetTranslator() == translator) {
            tunnel->SetTranslator(nullptr);
        }
        ZiModule* const module = ModuleOf(i);
        if (module != nullptr && tunnel->GetModule() == module) tunnel->SetModule(nullptr);
    }
    for (bool& registered : m_bRegistered) registered = false;
    m_bWired = false;
}

void ZoModulePipe::Release(tPipeDescriptor const* keep) {
    Unwire();
    // With a null keep this stays all null, so no node is kept.
    ZiNode* kept[kSlots] = {};
    if (keep != nullptr) NodesOf(*keep, kept);
    for (int k = 0; k < kSlots; ++k) {
        ZiNode* const node = m_Nodes[k];
        if (node == nullptr) continue;
        bool deletable = false;  // a tunnel or translator the pipe made, in any of its slots
        // Clears every slot holding the same node in one pass, so the node is unwatched and
        // deleted at most once; deletable is true when any of its slots is a tunnel or translator
        // slot.
        for (int j = k; j < kSlots; ++j) {
            if (m_Nodes[j] != node) continue;
            m_Nodes[j] = nullptr;
            deletable = deletable || (j != kModule1Slot && j != kModule2Slot);
        }
        bool stays = false;
        for (ZiNode* next : kept) stays = stays || next == node;
        if (stays) continue;  // watched on: the new descriptor holds it
        node->Unwatch(this);
        // A node with another owner, such as one found by name, is unwatched but survives.
        if (deletable && node->GetOwner() == this) delete node;
    }
    m_Pipe = tPipeDescriptor{};
}
