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

namespace {

// Counts an application callback in progress on an entry, however it ends (it may throw).
class CallbackScope {
public:
    explicit CallbackScope(int& count) : m_Count(++count) {}
    ~CallbackScope() { --m_Count; }
    CallbackScope(CallbackScope const&) = delete;
    CallbackScope& operator=(CallbackScope const&) = delete;

private:
    int& m_Count;
};

}  // namespace

ZoEntry::~ZoEntry() {
    m_bClosing = true;  // a hand-over asked for in this Exit is refused
    Stop();
}

void ZoEntry::Init(ZoApp* app, int argc, char** argv, unsigned long, char*) {
    if (m_bClosing) return;
    m_bHandOver = true;
    m_pNext = app;
    m_nNextArgc = argc;
    m_pNextArgv = argv;
    Settle();
}

void ZoEntry::Process() {
    if (!m_bRunning) return;  // refused, stopped or exited: nothing to call
    bool goOn;
    {
        CallbackScope const scope(m_nCallbacks);
        goOn = m_pApp->Process();
    }
    if (!goOn) Stop();
    Settle();
}

void ZoEntry::Exit() {
    Stop();
    Settle();
}

void ZoEntry::Stop() {
    // Cleared first: an Exit asked for inside the application's Exit then calls nothing.
    if (!m_bRunning) return;
    m_bRunning = false;
    CallbackScope const scope(m_nCallbacks);
    m_pApp->Exit();
}

void ZoEntry::Start(ZoApp* app, int argc, char** argv) {
    ZoOS::EnableInterrupts();
    m_nArgc = argc;
    m_pArgv = argv;
    pApp = app;
    m_pApp = app;
    if (app == nullptr) return;
    app->SetEntry(this);
    CallbackScope const scope(m_nCallbacks);
    m_bRunning = app->Init(argc, argv);
}

void ZoEntry::Settle() {
    if (m_nCallbacks != 0) return;  // the outermost callback's return carries it out
    while (m_bHandOver) {
        Stop();  // its Exit may ask for another hand-over: the last one asked for starts
        m_bHandOver = false;
        Start(m_pNext, m_nNextArgc, m_pNextArgv);
    }
}
