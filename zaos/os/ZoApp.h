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
#include <optional>
#include <string>
#include <vector>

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
// records the request, with a copy of argc and argv (the strings too, the array null-terminated):
// the caller's may go once it returns. The request belongs to that callback: when the callback
// returns, the entry exits the running application (once, if it still runs) and starts the
// requested one, which it drives from then on; the last request made wins, and one made in a
// callback that ends by throwing dies with it. Once the entry is closing, nothing new starts
// (Init does nothing; a hand-over already asked for only exits the running application): it
// closes when its destructor begins or when a callback returns after its stop flag was set.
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
    // its Init with `argc` and `argv` as given (they must last while it runs); the result is the
    // running flag. An Exit run here may hand over itself: the last request made wins, so its
    // request starts instead of `app`. Inside a callback of this entry's application it is a hand-over (above). The
    // entry drives this application from then on, whichever one a later Init of another entry
    // registers. The last two arguments (a reserved value and the working directory) are not
    // used.
    void Init(ZoApp* app, int argc, char** argv, unsigned long reserved, char* path);
    // One application step; when it reports a stop, calls its Exit once. Calls nothing while the
    // application is not running (Init refused it, it stopped, or Exit was called).
    void Process();
    // Calls the application's Exit when running; clears the running flag in any case, before
    // that call, so an application may call its entry's Exit from its own Process or Exit and
    // is still exited once. Starts nothing: called outside the application's callbacks, it drops
    // a hand-over that the application's Exit asks for.
    void Exit();

    bool IsRunning() const { return m_bRunning; }
    // True on the calling thread while an entry runs an application's Exit there (ExtMain lets
    // no stop end the waits of an Exit: it brings the hardware down).
    static bool InExit();
    // What the application of the last Init that took effect was given: the caller's arguments,
    // or after a hand-over the entry's copy, which lasts until a later hand-over starts another.
    int GetArgc() const { return m_Args.argc; }
    char** GetArgv() const { return m_Args.argv; }

private:
    // argc and argv: the caller's, or pointing into a copy held here.
    struct Arguments {
        int argc = 0;
        char** argv = nullptr;
        std::vector<std::string> strings;  // the copy: the strings, then a null-terminated array
        std::vector<char*> array;          // (null entries and a null argv stay null)
        void Copy();                       // makes argv point into a copy of what it reaches
    };
    struct Request {
        ZoApp* app;
        Arguments args;
    };
    class Callback;  // an application callback in progress on this entry; holds its request

    void Stop();               // Exit without acting on requests
    void Start(Request next);  // registers the application and runs its Init
    void Settle();             // outside every callback: carries out the hand-over asked for

    volatile sig_atomic_t const* m_pStop;
    ZoApp* m_pApp = nullptr;  // the application of the last Init that took effect
    Arguments m_Args;         // what it was given
    bool m_bRunning = false;
    bool m_bClosing = false;           // the destructor has begun or a stop was asked for
    Callback* m_pCallback = nullptr;   // the innermost one in progress
    std::optional<Request> m_Pending;  // asked for by Init outside callbacks or a callback that
                                       // returned outside every other one
};
