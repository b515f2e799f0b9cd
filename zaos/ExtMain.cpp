#include "zaos/ExtMain.h"

#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "zaos/ZoApp.h"
#include "zaos/ZoDelay.h"

namespace {

// Set by the stop signals, read afresh by the loop before every step.
volatile sig_atomic_t ForceKill = 0;

void sigHandler(int, siginfo_t*, void*) {
    ForceKill = 1;
}

// Installed as a plain handler (no SA_SIGINFO): only the signal number is
// meaningful.
void sigPlainHandler(int signal) {
    sigHandler(signal, nullptr, nullptr);
}

constexpr size_t kPathSize = 512;

}  // namespace

int ExtMain(void* app, int argc, char** argv) {
    ForceKill = 0;

    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = sigPlainHandler;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGTERM);
    sigaddset(&action.sa_mask, SIGINT);
    action.sa_flags = 0;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    // Without the privilege the program runs on unlocked.
    mlockall(MCL_CURRENT | MCL_FUTURE);

    ZoDelay::Init();

    ZoEntry* entry = new ZoEntry;
    char path[kPathSize];
    if (getcwd(path, sizeof path) == nullptr) std::strcpy(path, "./");
    entry->Init(static_cast<ZoApp*>(app), argc, argv, 0, path);

    while (ForceKill == 0 && entry->IsRunning()) entry->Process();

    delete entry;
    ZoDelay::Exit();
    return 0;
}
