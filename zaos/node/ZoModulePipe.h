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
// the pipe made it, and the slot left null); it does not wire them.
//
// Ownership: the pipe deletes the tunnels and the translator whose owner it is, on DestroyPipe
// and in its destructor; it never deletes modules (they live in their factories' lists).
//
// Thread rules: none; driven by the owner's polling thread.
#pragma once

#include "zaos/node/ZiModule.h"
#include "zaos/node/ZiModuleTranslator.h"
#include "zaos/node/ZiModuleTunnel.h"
#include "zaos/ZoString.h"

class ZoModulePipe {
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

    // Wires the seven nodes; false (nothing done) when any of them is null.
    bool CreatePipe(tPipeDescriptor& descriptor);
    // Fills the slots from "<name> = <element>|<element>|..." (at most seven elements); false
    // when the text has no "=".
    bool CreatePipe(zaos::string text);
    // One translator step; returns true.
    bool Process(long);
    // Unwires the nodes, deletes those the pipe owns, empties the slots; returns true.
    bool DestroyPipe();

    tPipeDescriptor const& GetDescriptor() const { return m_Pipe; }

private:
    void Teardown();
    // Releases a tunnel slot, deleting the tunnel when the pipe owns it and has not deleted it
    // yet in this teardown (`done` lists the tunnels already handled).
    void ReleaseTunnel(ZiModuleTunnel* tunnel, ZiModuleTunnel* const* done, int doneCount);
    // Places `node` into slot k when it is of the slot's kind; otherwise deletes it when the
    // pipe made it and leaves the slot null.
    void PlaceNode(int slot, ZiNode* node, bool madeByPipe);

    tPipeDescriptor m_Pipe;
};
