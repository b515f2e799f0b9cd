// ZoCrossbar: connection of modules through tunnels and translators; a placeholder on the host.
#pragma once

#include "zaos/node/ZiModule.h"
#include "zaos/node/ZiModuleTranslator.h"
#include "zaos/node/ZiModuleTunnel.h"

class ZoCrossbar {
public:
    virtual ~ZoCrossbar() {}

    // Connects nothing; returns 0 (null arguments included).
    int ConnectModules(ZiModule** modules, ZiModuleTunnel** tunnels,
                       ZiModuleTranslator** translators);
};
