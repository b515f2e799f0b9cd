#include "zaos/os/ZoApp.h"

#include <unistd.h>

#include <csignal>
#include <exception>
#include <utility>

#include "zaos/os/ZoOS.h"

namespace {

// The registered application; set by ZoEntry::Init.
ZoApp* pApp = nullptr;

// Application Exits in progress on this thread.
thread_local int tExits = 0;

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

// An application callback in progress on the entry, and the hand-over it asked for. When the
// callback returns, its request passes to the callback it was called in, or, from the outermost
// one, to the entry, which carries it out; when the callback throws, its request ends with it.
// The outermost one's end is also where a stop asked for by a signal meanwhile closes the entry.
class ZoEntry::Callback {
public:
    explicit Callback(ZoEntry& entry)
        : m_Entry(entry), m_pOuter(entry.m_pCallback), m_nExceptions(std::uncaught_exceptions()) {
        m_Entry.m_pCallback = this;
    }
    ~Callback() {
        m_Entry.m_pCallback = m_pOuter;
        if (m_pOuter == nullptr && m_Entry.m_pStop != nullptr && *m_Entry.m_pStop != 0) {
            m_Entry.m_bClosing = true;
        }
        if (std::uncaught_exceptions() > m_nExceptions) {
            // The entry's own call ends with this exception too: nothing it holds is acted on.
            if (m_pOuter == nullptr) m_Entry.m_Pending.reset();
            return;
        }
        if (!request) return;
        (m_pOuter != nullptr ? m_pOuter->request : m_Entry.m_Pending) = std::move(request);
    }
    Callback(Callback const&) = delete;
    Callback& operator=(Callback const&) = delete;

    std::optional<Request> request;

private:
    ZoEntry& m_Entry;
    Callback* const m_pOuter;
    int const m_nExceptions;
};

void ZoEntry::Arguments::Copy() {
    if (argv == nullptr) return;
    for (int i = 0; i < argc; ++i) {
        if (argv[i] != nullptr) strings.emplace_back(argv[i]);
    }
    auto text = strings.begin();  // complete now: its elements no longer move
    for (int i = 0; i < argc; ++i) array.push_back(argv[i] != nullptr ? (text++)->data() : nullptr);
    array.push_back(nullptr);
    argv = array.data();
}

ZoEntry::~ZoEntry() {
    m_bClosing = true;  // a hand-over asked for in this Exit is refused
    Stop();
}

void ZoEntry::Init(ZoApp* app, int argc, char** argv, unsigned long, char*) {
    if (m_bClosing) return;
    Request next{app, Arguments{argc, argv, {}, {}}};
    if (m_pCallback == nullptr) {
        m_Pending = std::move(next);
        Settle();
        return;
    }
    next.args.Copy();  // kept past this call, which the caller's arguments may not outlive
    m_pCallback->request = std::move(next);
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
    if (m_pCallback == nullptr) m_Pending.reset();  // what its Exit asked for: Exit starts nothing
}

bool ZoEntry::InExit() {
    return tExits > 0;
}

void ZoEntry::Stop() {
    // Cleared first: an Exit asked for inside the application's Exit then calls nothing.
    if (!m_bRunning) return;
    m_bRunning = false;
    Callback const scope(*this);
    struct InExitScope {
        InExitScope() { ++tExits; }
        ~InExitScope() { --tExits; }
    } const inExit;
    m_pApp->Exit();
}

void ZoEntry::Start(Request next) {
    ZoOS::EnableInterrupts();
    // Arguments taken as given may point into the copy held (a program passing GetArgv() on):
    // a copy is replaced only by the next copy.
    if (!next.args.array.empty()) {
        m_Args = std::move(next.args);
    } else {
        m_Args.argc = next.args.argc;
        m_Args.argv = next.args.argv;
    }
    pApp = next.app;
    m_pApp = next.app;
    if (m_pApp == nullptr) return;
    m_pApp->SetEntry(this);
    Callback const scope(*this);
    m_bRunning = m_pApp->Init(m_Args.argc, m_Args.argv);
}

void ZoEntry::Settle() {
    if (m_pCallback != nullptr) return;  // the outermost callback's return carries it out
    while (m_Pending) {
        Stop();  // its Exit may ask for another hand-over: the last one asked for starts
        Request next = std::move(*m_Pending);
        m_Pending.reset();
        if (m_bClosing) return;  // a stop was asked for: nothing new starts
        Start(std::move(next));
    }
}
