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

// Counts an application callback in progress on the entry, however it ends (it may throw). The
// outermost one's return is where a stop asked for by a signal meanwhile closes the entry.
class ZoEntry::Callback {
public:
    explicit Callback(ZoEntry& entry) : m_Entry(entry) { ++m_Entry.m_nCallbacks; }
    ~Callback() {
        if (--m_Entry.m_nCallbacks == 0 && m_Entry.m_pStop != nullptr && *m_Entry.m_pStop != 0) {
            m_Entry.m_bClosing = true;
        }
    }
    Callback(Callback const&) = delete;
    Callback& operator=(Callback const&) = delete;

private:
    ZoEntry& m_Entry;
};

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
        Callback const scope(*this);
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
    Callback const scope(*this);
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
    Callback const scope(*this);
    m_bRunning = app->Init(argc, argv);
}

void ZoEntry::Settle() {
    if (m_nCallbacks != 0) return;  // the outermost callback's return carries it out
    while (m_bHandOver) {
        Stop();  // its Exit may ask for another hand-over: the last one asked for starts
        m_bHandOver = false;
        if (m_bClosing) return;  // a stop was asked for: nothing new starts
        Start(m_pNext, m_nNextArgc, m_pNextArgv);
    }
}
