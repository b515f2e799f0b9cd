// ZiReptileHandler: the interface through which tiles leave or enter a Reptile VM.
//
// A handler is added with ZoReptile::AddReptileHandler (which calls SetVM) and is then driven
// by the VM: Process once per ZoReptile::Process call (modes 1 and 3), ScheduleTile for every
// tile whose handler it is when that tile is scheduled. ScheduleTile runs on whichever thread
// schedules the tile; Process on the thread that runs the VM. The VM does not own its handlers.
#pragma once

#include <cstdint>

#include "zaos/reptile/ZoReptileTile.h"

class ZoReptile;

class ZiReptileHandler {
public:
    virtual void SetVM(ZoReptile* vm) = 0;
    // One step of the handler's own work; tick is the VM's microsecond clock at the start of
    // the VM's Process call.
    virtual void Process(long tick) = 0;
    // Runs the tile here (ZoReptile::FlagTileExecution), sends it away and frees it, or leaves
    // it alone. False when it could not carry the tile out and freed it (a tile for a peer that
    // did not go out), true otherwise: ZoReptile::DispatchTile passes the answer on, so that
    // whoever made the tile learns at once that it went nowhere.
    virtual bool ScheduleTile(ZoReptile* vm, tReplicativeTile* tile) = 0;
    // The longest image `tile` may have for ScheduleTile to carry it out (run it, or send it
    // whole); a longer one is dropped. Whoever forges a tile for the handler checks it first
    // (ZoReptileProxy does): the VM does not. The default sets no bound beyond the tile's own.
    virtual uint32_t MaxTileImage(tReplicativeTile const* tile) const {
        (void)tile;
        return UINT32_MAX;
    }
    virtual ~ZiReptileHandler() = default;
};
