/*
 * A host placeholder: ConnectModules ignores its arguments and reports 0.
 */
#include "zaos/node/ZoCrossbar.h"

int ZoCrossbar::ConnectModules(ZiModule**, ZiModuleTunnel**, ZiModuleTranslator**) {
    return 0;
}
