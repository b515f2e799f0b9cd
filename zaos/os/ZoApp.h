// ZoApp and ZoEntry: a device program's application object and the driver of its life.
//
// A program derives its application from ZoApp and hands it to ExtMain (zaos/os/ExtMain.h), which
// drives it through a ZoEntry: Init once, Process until it returns false (or a stop signal),
// and Exit once when Init succeeded. ZoApp::Uni() answers the application registered by the
// last ZoEntry::Init (null before).
//
// Thread rules: single-threaded; everything runs on the thread that called ExtMain.
#pragma once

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

class ZoEntry {
public:
    ZoEntry() = default;
    ZoEntry(ZoEntry const&) = delete;
    ZoEntry& operator=(ZoEntry const&) = delete;
    // Calls the application's Exit when it is still running.
    virtual ~ZoEntry();

    // Exits an application this entry still runs, then registers `app` (ZoApp::Uni) and runs
    // its Init; the result is the running flag. The entry drives this application from then on,
    // whichever one a later Init of another entry registers. The last two arguments (a reserved
    // value and the working directory) are not used.
    // An application may hand its entry to another one by calling this Init from its own
    // Process or Init (a loader starting the main application): the other one is the entry's
    // application from then on, runs, and is exited once. What the first reports afterwards is
    // about itself alone: a false from its Process stops nothing, and its Init's result is not
    // the running flag (when it succeeded, the first is exited once right then: it never runs).
    // An Init for an application whose Init is running on this entry (it hands the entry to
    // itself from its Init, directly or through another one's Init) is refused: it exits,
    // registers and calls nothing, and that running Init goes on as if it had not been made.
    // From Process an application may hand the entry to itself: it is exited and initialised
    // again. So no application is stepped after its Exit without a new Init.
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
    // One Init in progress on this entry; nested Inits chain to the ones they run inside.
    struct tInitCall {
        ZoApp const* app;
        tInitCall const* outer;
    };
    bool IsInitialising(ZoApp const* app) const;

    ZoApp* m_pApp = nullptr;                  // the application of the last Init
    tInitCall const* m_pInitCalls = nullptr;  // the innermost Init in progress, null when none
    unsigned m_nHandOvers = 0;  // Init calls so far: tells a step whether Init ran inside it
    bool m_bRunning = false;
    int m_nArgc = 0;
    char** m_pArgv = nullptr;
};
