// ZoModulePipe: two modules joined through a translator and four tunnels, so that what one
// module receives the other sends, in both directions.
//
// Slots, in descriptor order: tunnel A (module 1's read pipe), tunnel B (module 1's write pipe),
// module 1, translator, module 2, tunnel C (module 2's read pipe), tunnel D (module 2's write
// pipe). CreatePipe(descriptor) wires seven given nodes; CreatePipe(text) fills the slots from a
// line such as
//     "uart2usb = /tunnel/ZoUARTInterrupt | /tunnel/p/ZoUARTInterrupt1 | /dev/p/ZoUART0 | ..."
// where each "|"-terminated element is "/<namespace>/<class>" (a new node of that class,
// instance 0, owned by the pipe) or "/<namespace>/p/<name>" (the existing node of that name).
// The text form only fills slots (a node of the wrong kind for its slot is refused: deleted when
// the pipe made it, and the slot left null); it does not wire them. A pipe filled from text is
// wired with its own descriptor:
//     pipe.CreatePipe(text); tPipeDescriptor d = pipe.GetDescriptor(); pipe.CreatePipe(d);
// CreatePipe on a pipe that holds nodes starts over: the text form first tears it down (as
// DestroyPipe); the descriptor form first undoes its wiring and releases the nodes that the new
// descriptor does not name.
//
// Ownership: the pipe deletes the tunnels and the translator whose owner it is, on DestroyPipe,
// when it starts over and in its destructor; it never deletes modules (they live in their
// factories' lists). Lifetime: the pipe watches every node in its slots (ZiNodeWatcher); a node
// deleted elsewhere (by the pipe that made it, by its factory's Destroy) leaves its slot null,
// leaves the end points this pipe registered, and this pipe's tunnels drop it as their
// translator or module; the pipe never touches it again. A teardown undoes only what this pipe
// did: it unregisters the end points it registered, clears a tunnel's translator and module
// only where this pipe set them and they are still the ones it set, and calls the translator's
// Exit only after its own Init.
//
// Thread rules: none; driven by the owner's polling thread, like the nodes it holds.
#pragma once

#include "zaos/node/ZiModule.h"
#include "zaos/node/ZiModuleTranslator.h"
#include "zaos/node/ZiModuleTunnel.h"
#include "zaos/ZoString.h"

class ZoModulePipe : private ZiNodeWatcher {
public:
    struct tPipeDescriptor {
        ZiModuleTunnel* pTunnelA = nullptr;
        ZiModuleTunnel* pTunnelB = nullptr;
        ZiModule* pModule1 = nullptr;
        ZiModuleTranslator* pTranslator = nullptr;
        ZiModule* pModule2 = nullptr;
        ZiModuleTunnel* pTunnelC = nullptr;
        ZiModuleTunnel* pTunnelD = nullptr;
    };
    static constexpr int kSlots = 7;

    ZoModulePipe() = default;
    ZoModulePipe(ZoModulePipe const&) = delete;
    ZoModulePipe& operator=(ZoModulePipe const&) = delete;
    // Undoes the pipe like DestroyPipe.
    virtual ~ZoModulePipe();

    // Wires the seven nodes (after undoing a previous wiring, see above). False when any of
    // them is null (nothing done), or when the translator has no free place for a tunnel
    // (another pipe holds its end points): then nothing is wired and the nodes stay in the
    // slots until DestroyPipe.
    bool CreatePipe(tPipeDescriptor& descriptor);
    // Tears a live pipe down, then fills the slots from "<name> = <element>|<element>|..." (at
    // most seven elements); false, with nothing done, when the text has no "=".
    bool CreatePipe(zaos::string text);
    // One translator step; returns true.
    bool Process(long);
    // Unwires the nodes, deletes those the pipe owns, empties the slots; returns true.
    bool DestroyPipe();

    // The nodes in the slots; null where a node was refused or has been deleted since.
    tPipeDescriptor const& GetDescriptor() const { return m_Pipe; }

private:
    static constexpr int kTunnels = 4;  // A, B, C, D

    void OnNodeDeleted(ZiNode* node) override;
    // Undoes the wiring, the end points registered and the translator's Init; keeps the slots.
    void Unwire();
    // Unwires, then empties the slots: every node not named by `keep` (null: none) is no longer
    // watched, and deleted when it is a tunnel or translator the pipe owns.
    void Release(tPipeDescriptor const* keep);
    // Places `node` into slot k when it is of the slot's kind and watches it; otherwise deletes
    // it when the pipe made it and leaves the slot null.
    void PlaceNode(int slot, ZiNode* node, bool madeByPipe);

    ZiModuleTunnel*& Tunnel(int i);  // i: 0..3 for A, B, C, D
    ZiModule* ModuleOf(int tunnel) const { return tunnel < 2 ? m_Pipe.pModule1 : m_Pipe.pModule2; }

    tPipeDescriptor m_Pipe;
    ZiNode* m_Nodes[kSlots] = {};       // each slot's node as watched; null when none or gone
    bool m_bRegistered[kTunnels] = {};  // tunnel registered in the translator by this pipe
    bool m_bWired = false;              // tunnels' translator and modules set by this pipe
    bool m_bTranslatorInit = false;     // the translator's Init called by this pipe
};
