// ZoCrossbar: connection of modules through tunnels and translators; a placeholder on the host.
#pragma once

#include "zaos/ZiModule.h"
#include "zaos/ZiModuleTranslator.h"
#include "zaos/ZiModuleTunnel.h"

class ZoCrossbar {
public:
    virtual ~ZoCrossbar() {}

    // Connects nothing; returns 0 (null arguments included).
    int ConnectModules(ZiModule** modules, ZiModuleTunnel** tunnels,
                       ZiModuleTranslator** translators);
};
