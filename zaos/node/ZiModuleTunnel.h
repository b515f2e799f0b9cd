// ZiModuleTunnel: the node through which a translator reaches one pipe of a module.
//
// A tunnel carries the pipe direction it serves (read, write or both), the translator that
// drives it and the module it serves. The translator asks it to make the module transfer with
// RqTransfer(); the On* callbacks are for interrupt-driven drivers (nothing in the framework
// calls them). Derived tunnels implement the node operations and the callbacks.
//
// Thread rules: none; driven by the owner's polling thread.
#pragma once

#include "zaos/node/ZiModule.h"
#include "zaos/node/ZiNode.h"

class ZiModuleTranslator;

class ZiModuleTunnel : public ZiNode {
public:
    enum eSyncMode : int { kSyncNone = 0, kSyncBlocking = 1 };
    enum eProgressType : int { kProgressNone = 0, kProgressHalf = 1, kProgressComplete = 2 };
    enum eReceiveType : int { kReceiveData = 0, kReceiveIdle = 1, kReceiveComplete = 2 };
    enum eTransmitType : int { kTransmitData = 0, kTransmitEmpty = 1, kTransmitComplete = 2 };
    enum eErrorType : int { kErrorNone = 0, kErrorOverrun = 1, kErrorFraming = 2, kErrorBus = 3 };

    // Both directions, no translator, no module, sync mode 0.
    ZiModuleTunnel(unsigned classId, unsigned instance, void* owner)
        : ZiNode(classId, instance, owner),
          m_eDirection(ZiModule::kPipeBoth),
          m_pTranslator(nullptr),
          m_pModule(nullptr),
          m_eSyncMode(kSyncNone) {}
    ZiModuleTunnel() : ZiModuleTunnel(kClassIdNone, 0, nullptr) {}

    // The order of these virtual operations is part of the tunnel contract (after ZiNode's).
    // The translator's request that the module transfer.
    virtual int RqTransfer() = 0;
    virtual int OnInit() = 0;
    virtual int OnExit() = 0;
    virtual int OnProgress(eProgressType type, int done, int total) = 0;
    virtual int OnReceive(eReceiveType type) = 0;
    virtual int OnTransmit(eTransmitType type) = 0;
    virtual int OnError(eErrorType type) = 0;
    virtual void SetModule(ZiModule* module) { m_pModule = module; }
    virtual ZiModule* GetModule() { return m_pModule; }
    virtual void SetTranslator(ZiModuleTranslator* translator) { m_pTranslator = translator; }
    virtual ZiModuleTranslator* GetTranslator() { return m_pTranslator; }
    virtual void SetDirection(ZiModule::ePipeBufferDirection dir) { m_eDirection = dir; }
    virtual int GetDirection() { return m_eDirection; }
    virtual void SetSyncMode(eSyncMode mode) { m_eSyncMode = mode; }
    virtual int GetSyncMode() { return m_eSyncMode; }

protected:
    ZiModule::ePipeBufferDirection m_eDirection;
    ZiModuleTranslator* m_pTranslator;
    ZiModule* m_pModule;
    eSyncMode m_eSyncMode;
};
