#include "zaos/os/ZoApp.h"

#include <unistd.h>

#include <csignal>

#include "zaos/os/ZoOS.h"

namespace {

// The registered application; set by ZoEntry::Init.
ZoApp* pApp = nullptr;

[[noreturn]] void Halt() {
    for (;;) pause();
}

}  // namespace

ZoApp* ZoApp::Uni() {
    return pApp;
}

void ZoApp::OnError() {
    Halt();
}

void ZoApp::OnHardFault(void*) {
    std::raise(SIGTRAP);  // a debugger stops here
    Halt();
}

ZoEntry::~ZoEntry() {
    if (m_bRunning && App() != nullptr) App()->Exit();
}

void ZoEntry::Init(ZoApp* app, int argc, char** argv, unsigned long, char*) {
    ZoOS::EnableInterrupts();
    m_nArgc = argc;
    m_pArgv = argv;
    pApp = app;
    if (app == nullptr) {
        m_bRunning = false;
        return;
    }
    app->SetEntry(this);
    m_bRunning = app->Init(argc, argv);
}

void ZoEntry::Process() {
    if (!m_bRunning || App() == nullptr) return;  // refused, stopped or exited: nothing to call
    if (!App()->Process()) {
        m_bRunning = false;
        App()->Exit();
    }
}

void ZoEntry::Exit() {
    if (m_bRunning && App() != nullptr) App()->Exit();
    m_bRunning = false;
}
