// ZoApp and ZoEntry: a device program's application object and the driver of its life.
//
// A program derives its application from ZoApp and hands it to ExtMain (zaos/os/ExtMain.h), which
// drives it through a ZoEntry: Init once, Process until it returns false (or a stop signal),
// and Exit once when Init succeeded. ZoApp::Uni() answers the application registered by the
// last ZoEntry::Init (null before).
//
// Thread rules: single-threaded; everything runs on the thread that called ExtMain.
#pragma once

#include <csignal>

class ZoEntry;

class ZoApp {
public:
    ZoApp() : entry(nullptr) {}
    ZoApp(ZoApp const&) = delete;
    ZoApp& operator=(ZoApp const&) = delete;

    // The order of these virtual operations is part of the application contract.
    virtual ~ZoApp() {}
    // False: the application cannot run (Process and Exit are then never called).
    virtual bool Init(int argc, char** argv) = 0;
    virtual void Exit() = 0;
    // Hooks for applications and targets; the framework never calls them. The defaults halt
    // the calling thread for good (OnHardFault first raises a breakpoint trap).
    virtual void OnError();
    virtual void OnHardFault(void* context);
    // True: keep running; false: the application has stopped.
    virtual bool Process() = 0;

    static ZoApp* Uni();
    void SetEntry(ZoEntry* e) { entry = e; }
    ZoEntry* GetEntry() const { return entry; }

protected:
    ZoEntry* entry;
};

// Hand-over: an application may give its entry to another one (a loader starting the main
// application) by calling the entry's Init from its own Init, Process or Exit. The call only
// records the request (the last one made wins); when that callback returns, the entry exits the
// running application (once, if it still runs) and starts the requested one, which it drives
// from then on. Once the entry is closing, nothing new starts (Init does nothing; a hand-over
// already asked for only exits the running application): it closes when its destructor begins
// or when a callback returns after its stop flag was set.
class ZoEntry {
public:
    // `stop` (may be null): a flag of static storage that a signal handler sets to ask for a
    // stop; the entry only reads it.
    explicit ZoEntry(volatile sig_atomic_t const* stop = nullptr) : m_pStop(stop) {}
    ZoEntry(ZoEntry const&) = delete;
    ZoEntry& operator=(ZoEntry const&) = delete;
    // Calls the application's Exit when it is still running; starts nothing after that. Never
    // called from a callback of the entry's own application (the entry is still in use there).
    virtual ~ZoEntry();

    // Exits an application this entry still runs, then registers `app` (ZoApp::Uni) and runs
    // its Init; the result is the running flag. Inside a callback of this entry's application it
    // is a hand-over (above). The entry drives this application from then on, whichever one a
    // later Init of another entry registers. The last two arguments (a reserved value and the
    // working directory) are not used.
    void Init(ZoApp* app, int argc, char** argv, unsigned long reserved, char* path);
    // One application step; when it reports a stop, calls its Exit once. Calls nothing while the
    // application is not running (Init refused it, it stopped, or Exit was called).
    void Process();
    // Calls the application's Exit when running; clears the running flag in any case, before
    // that call, so an application may call its entry's Exit from its own Process or Exit and
    // is still exited once.
    void Exit();

    bool IsRunning() const { return m_bRunning; }
    int GetArgc() const { return m_nArgc; }
    char** GetArgv() const { return m_pArgv; }

private:
    class Callback;  // an application callback in progress on this entry

    void Stop();                                    // Exit without acting on requests
    void Start(ZoApp* app, int argc, char** argv);  // registers app and runs its Init
    void Settle();  // outside every callback: carries out the hand-over asked for

    volatile sig_atomic_t const* m_pStop;
    ZoApp* m_pApp = nullptr;  // the application of the last Init that took effect
    int m_nArgc = 0;
    char** m_pArgv = nullptr;
    bool m_bRunning = false;
    bool m_bClosing = false;   // the destructor has begun or a stop was asked for
    int m_nCallbacks = 0;      // application callbacks in progress on this entry
    bool m_bHandOver = false;  // a hand-over waits for the callback to return:
    ZoApp* m_pNext = nullptr;  //   to this application, with these arguments
    int m_nNextArgc = 0;
    char** m_pNextArgv = nullptr;
};
