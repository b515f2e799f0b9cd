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
    Exit();
}

bool ZoEntry::IsInitialising(ZoApp const* app) const {
    for (tInitCall const* call = m_pInitCalls; call != nullptr; call = call->outer) {
        if (call->app == app) return true;
    }
    return false;
}

void ZoEntry::Init(ZoApp* app, int argc, char** argv, unsigned long, char*) {
    // Let in, the application would run twice at once: exited by the Init that called it, yet
    // registered and stepped by this one.
    if (app != nullptr && IsInitialising(app)) return;
    Exit();  // an application this entry still runs is shut down first
    ZoOS::EnableInterrupts();
    m_nArgc = argc;
    m_pArgv = argv;
    pApp = app;
    m_pApp = app;
    unsigned const handOver = ++m_nHandOvers;
    if (app == nullptr) return;
    app->SetEntry(this);
    // Unchained again however the application's Init leaves (it may throw).
    struct Chain {
        tInitCall const*& head;
        tInitCall const call;
        ~Chain() { head = call.outer; }
    } const chain{m_pInitCalls, {app, m_pInitCalls}};
    m_pInitCalls = &chain.call;
    bool const started = app->Init(argc, argv);
    if (handOver == m_nHandOvers) {
        m_bRunning = started;
    } else if (started) {
        // Its Init handed the entry to another application, which runs now: this one will
        // never be stepped, and is exited once like every application whose Init succeeded.
        app->Exit();
    }
}

void ZoEntry::Process() {
    if (!m_bRunning) return;  // refused, stopped or exited: nothing to call
    unsigned const handOver = m_nHandOvers;
    // The application may stop itself through Exit while it steps: then it has been exited. Or
    // it may hand the entry to another one (Init) and report that it is done: that stops only
    // itself, and Init has exited it already.
    if (!m_pApp->Process() && m_bRunning && handOver == m_nHandOvers) Exit();
}

void ZoEntry::Exit() {
    // Cleared first: the application's Exit may call back into this entry.
    if (!m_bRunning) return;
    m_bRunning = false;
    m_pApp->Exit();
}
