/*
 * Host body of ZoCrossbar: connecting modules does nothing and reports 0.
 */
#include "zaos/ZoCrossbar.h"

int ZoCrossbar::ConnectModules(ZiModule**, ZiModuleTunnel**, ZiModuleTranslator**) {
    return 0;
}
