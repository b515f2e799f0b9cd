#include "zaos/os/ZoApp.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "zaos/os/tests/ArgumentLoader.h"

namespace {

// An application that runs `steps` Process calls and counts what it is asked to do.
class CountingApp : public ZoApp {
public:
    explicit CountingApp(bool initResult = true, int steps = 1000)
        : m_InitResult(initResult), m_Steps(steps) {}
    bool Init(int, char**) override {
        ++inits;
        return m_InitResult;
    }
    void Exit() override { ++exits; }
    bool Process() override { return ++processes < m_Steps; }

    int inits = 0, processes = 0, exits = 0;

private:
    bool m_InitResult;
    int m_Steps;
};

TEST(ZoEntry, RegistersTheApplicationAndStoresItsInitResult) {
    CountingApp app;
    char arg0[] = "prog";
    char* argv[] = {arg0, nullptr};
    ZoEntry entry;
    EXPECT_FALSE(entry.IsRunning());
    entry.Init(&app, 1, argv, 0, nullptr);
    EXPECT_EQ(ZoApp::Uni(), &app);
    EXPECT_EQ(app.GetEntry(), &entry);
    EXPECT_EQ(entry.GetArgc(), 1);
    EXPECT_EQ(entry.GetArgv(), argv);
    EXPECT_TRUE(entry.IsRunning());
    EXPECT_EQ(app.inits, 1);
    entry.Exit();
    EXPECT_EQ(app.exits, 1);
    entry.Exit();  // not running any more: nothing
    EXPECT_EQ(app.exits, 1);
}

TEST(ZoEntry, CallsExitOnceWhenTheApplicationStops) {
    CountingApp app(true, 3);
    {
        ZoEntry entry;
        entry.Init(&app, 0, nullptr, 0, nullptr);
        while (entry.IsRunning()) entry.Process();
        EXPECT_EQ(app.processes, 3);
        EXPECT_EQ(app.exits, 1);
        entry.Process();  // a stopped application keeps stopping; Exit is not repeated
        EXPECT_EQ(app.exits, 1);
    }
    EXPECT_EQ(app.exits, 1);  // the destructor has nothing more to do
}

TEST(ZoEntry, DestructorExitsARunningApplication) {
    CountingApp app;
    {
        ZoEntry entry;
        entry.Init(&app, 0, nullptr, 0, nullptr);
        entry.Process();
    }
    EXPECT_EQ(app.exits, 1);

    CountingApp refused(false);
    {
        ZoEntry entry;
        entry.Init(&refused, 0, nullptr, 0, nullptr);
        EXPECT_FALSE(entry.IsRunning());
    }
    EXPECT_EQ(refused.exits, 0);
}

// Once the application is not running (Init refused it, it stopped, or the entry was told to
// exit), a step calls nothing of it.
TEST(ZoEntry, ProcessCallsNothingOnceTheApplicationIsNotRunning) {
    enum class How { kInitRefused, kStoppedItself, kEntryExited };
    for (How const how : {How::kInitRefused, How::kStoppedItself, How::kEntryExited}) {
        CountingApp app(how != How::kInitRefused, 2);
        ZoEntry entry;
        entry.Init(&app, 0, nullptr, 0, nullptr);
        if (how == How::kStoppedItself) {
            while (entry.IsRunning()) entry.Process();
        } else if (how == How::kEntryExited) {
            entry.Exit();
        }
        int const processes = app.processes;
        int const exits = app.exits;
        entry.Process();
        entry.Process();
        EXPECT_EQ(app.processes, processes) << static_cast<int>(how);
        EXPECT_EQ(app.exits, exits) << static_cast<int>(how);
        EXPECT_FALSE(entry.IsRunning());
    }
}

// An application that stops itself through its entry, from Process or from its own Exit.
class SelfStoppingApp : public CountingApp {
public:
    enum eWhere { kFromProcess, kFromExit };
    explicit SelfStoppingApp(eWhere where) : m_Where(where) {}
    bool Process() override {
        ++processes;
        if (m_Where == kFromProcess) GetEntry()->Exit();
        return false;
    }
    void Exit() override {
        ++exits;
        if (m_Where == kFromExit && exits < 100) GetEntry()->Exit();  // bounded only for the test
    }

private:
    eWhere m_Where;
};

TEST(ZoEntry, AnApplicationStoppingItselfThroughItsEntryExitsOnce) {
    for (auto where : {SelfStoppingApp::kFromProcess, SelfStoppingApp::kFromExit}) {
        SelfStoppingApp app(where);
        {
            ZoEntry entry;
            entry.Init(&app, 0, nullptr, 0, nullptr);
            if (where == SelfStoppingApp::kFromProcess)
                entry.Process();
            else
                entry.Exit();
            EXPECT_FALSE(entry.IsRunning());
            EXPECT_EQ(app.exits, 1) << where;
            entry.Process();
        }
        EXPECT_EQ(app.exits, 1) << where;
        EXPECT_LE(app.processes, 1) << where;
    }
}

TEST(ZoEntry, EachEntryDrivesTheApplicationItWasGiven) {
    CountingApp first, second;
    ZoEntry firstEntry, secondEntry;
    firstEntry.Init(&first, 0, nullptr, 0, nullptr);
    secondEntry.Init(&second, 0, nullptr, 0, nullptr);
    EXPECT_EQ(ZoApp::Uni(), &second);  // the last registered
    firstEntry.Process();
    EXPECT_EQ(first.processes, 1);
    EXPECT_EQ(second.processes, 0);
    firstEntry.Exit();
    EXPECT_EQ(first.exits, 1);
    EXPECT_EQ(second.exits, 0);
    EXPECT_TRUE(secondEntry.IsRunning());
    secondEntry.Exit();
    EXPECT_EQ(second.exits, 1);
}

TEST(ZoEntry, InitOnARunningEntryExitsTheApplicationItRan) {
    CountingApp first, second;
    {
        ZoEntry entry;
        entry.Init(&first, 0, nullptr, 0, nullptr);
        entry.Init(&second, 0, nullptr, 0, nullptr);
        EXPECT_EQ(first.exits, 1);
        EXPECT_EQ(second.exits, 0);
    }
    EXPECT_EQ(first.exits, 1);
    EXPECT_EQ(second.exits, 1);
}

// A loader that hands its entry to the next application, from its Init, its Process or its
// Exit, and reports `result` from the callback that hands over (kFromExit: from Process, false
// being "I am done"); its other operations succeed. With `exitThroughEntry` its Exit also calls
// its entry's Exit to make sure it is stopped.
class LoaderApp : public CountingApp {
public:
    enum eWhen { kFromInit, kFromProcess, kFromExit };
    LoaderApp(ZoApp& next, eWhen when, bool result, bool exitThroughEntry = false)
        : m_Next(next), m_When(when), m_Result(result), m_ExitThroughEntry(exitThroughEntry) {}
    bool Init(int argc, char** argv) override {
        ++inits;
        if (m_When != kFromInit) return true;
        GetEntry()->Init(&m_Next, argc, argv, 0, nullptr);
        return m_Result;
    }
    bool Process() override {
        ++processes;
        if (m_When == kFromInit) return true;
        if (m_When == kFromProcess) GetEntry()->Init(&m_Next, 0, nullptr, 0, nullptr);
        return m_Result;
    }
    void Exit() override {
        ++exits;
        if (m_When == kFromExit) GetEntry()->Init(&m_Next, 0, nullptr, 0, nullptr);
        if (m_ExitThroughEntry) GetEntry()->Exit();
    }

private:
    ZoApp& m_Next;
    eWhen m_When;
    bool m_Result;
    bool m_ExitThroughEntry;
};

// What the loader reports after the hand-over is about itself: the entry drives the next
// application until that one stops, and exits each application whose Init succeeded once, also
// when the loader's Exit calls the entry's Exit (then the next one runs already, or is about to).
TEST(ZoEntry, ALoaderHandsTheEntryToTheNextApplication) {
    struct Case {
        LoaderApp::eWhen when;
        bool result;
        int loaderExits;
        bool exitThroughEntry;
    };
    for (Case const c :
         {Case{LoaderApp::kFromProcess, false, 1, false},
          Case{LoaderApp::kFromProcess, true, 1, false},
          Case{LoaderApp::kFromInit, false, 0, false}, Case{LoaderApp::kFromInit, true, 1, false},
          Case{LoaderApp::kFromExit, false, 1, false}, Case{LoaderApp::kFromInit, true, 1, true},
          Case{LoaderApp::kFromProcess, false, 1, true},
          Case{LoaderApp::kFromExit, false, 1, true}}) {
        SCOPED_TRACE(std::to_string(c.when) + (c.result ? " true" : " false") +
                     (c.exitThroughEntry ? " exit through the entry" : ""));
        CountingApp next(true, 3);
        LoaderApp loader(next, c.when, c.result, c.exitThroughEntry);
        {
            ZoEntry entry;
            entry.Init(&loader, 0, nullptr, 0, nullptr);
            for (int step = 0; step < 100 && entry.IsRunning(); ++step) entry.Process();
            EXPECT_EQ(ZoApp::Uni(), &next);
            EXPECT_EQ(next.GetEntry(), &entry);
            EXPECT_EQ(next.inits, 1);
            EXPECT_EQ(next.processes, 3) << "the next application runs until it stops";
            EXPECT_EQ(next.exits, 1);
            EXPECT_EQ(loader.exits, c.loaderExits);
        }
        EXPECT_EQ(next.exits, 1);
        EXPECT_EQ(loader.exits, c.loaderExits);
        EXPECT_EQ(loader.processes, c.when == LoaderApp::kFromInit ? 0 : 1);
    }
}

// Shutdown starts nothing: a hand-over asked for in the Exit that the destructor calls is dropped,
// so no application is left started and never exited.
TEST(ZoEntry, ShutdownStartsNoNextApplication) {
    CountingApp next(true, 3);
    LoaderApp loader(next, LoaderApp::kFromExit, true);
    {
        ZoEntry entry;
        entry.Init(&loader, 0, nullptr, 0, nullptr);
        entry.Process();
        EXPECT_TRUE(entry.IsRunning());
    }
    EXPECT_EQ(loader.exits, 1);
    EXPECT_EQ(next.inits, 0);
    EXPECT_EQ(next.exits, 0);
}

// An application that writes each call into a shared log ("A:Init") and hands its entry to `next`
// (itself or another application) once: in its first Init or its first step. Its Process
// reports a stop on its third call.
class HandingApp : public ZoApp {
public:
    enum eWhen { kNever, kFromInit, kFromProcess };
    HandingApp(char const* name, std::string& log) : m_Name(name), m_Log(log) {}
    bool Init(int argc, char** argv) override {
        Log("Init");
        if (when == kFromInit) HandOver(argc, argv);
        return initResult;
    }
    bool Process() override {
        Log("Process");
        if (when == kFromProcess) HandOver(0, nullptr);
        return ++m_Processes < 3;
    }
    void Exit() override { Log("Exit"); }

    ZoApp* next = nullptr;
    eWhen when = kNever;
    bool initResult = true;

private:
    void Log(char const* call) { m_Log += (m_Log.empty() ? "" : " ") + m_Name + ":" + call; }
    void HandOver(int argc, char** argv) {
        if (m_Handed) return;
        m_Handed = true;
        GetEntry()->Init(next, argc, argv, 0, nullptr);
    }

    std::string m_Name;
    std::string& m_Log;
    bool m_Handed = false;
    int m_Processes = 0;
};

// No application is stepped after its Exit without a new Init. A hand-over to itself, directly
// or through another application, acts when the callback that asked for it returns, as every
// hand-over does: the application is exited (when its Init succeeded) and initialised again.
TEST(ZoEntry, AnApplicationHandingTheEntryToItselfRunsOneLifeAtATime) {
    struct Case {
        char const* name;
        HandingApp::eWhen when;
        bool throughB;  // A hands to B, which hands back to A in its own Init
        bool initResult;
        char const* log;
    };
    Case const cases[] = {
        {"from Init", HandingApp::kFromInit, false, true,
         "A:Init A:Exit A:Init A:Process A:Process A:Process A:Exit"},
        {"from a refused Init", HandingApp::kFromInit, false, false, "A:Init A:Init"},
        {"through the Init of another", HandingApp::kFromInit, true, true,
         "A:Init A:Exit B:Init B:Exit A:Init A:Process A:Process A:Process A:Exit"},
        {"from Process", HandingApp::kFromProcess, false, true,
         "A:Init A:Process A:Exit A:Init A:Process A:Process A:Exit"},
    };
    for (Case const& c : cases) {
        std::string log;
        HandingApp a("A", log);
        HandingApp b("B", log);
        a.when = c.when;
        a.initResult = c.initResult;
        a.next = c.throughB ? static_cast<ZoApp*>(&b) : &a;
        b.when = HandingApp::kFromInit;
        b.next = &a;
        {
            ZoEntry entry;
            entry.Init(&a, 0, nullptr, 0, nullptr);
            for (int step = 0; step < 100 && entry.IsRunning(); ++step) entry.Process();
            EXPECT_EQ(ZoApp::Uni(), &a) << c.name;
        }
        EXPECT_EQ(log, c.log) << c.name;
    }
}

// The arguments a loader builds in its callback are gone once that callback returned; the
// application it hands the entry to still gets them, and GetArgv answers them while it runs.
TEST(ZoEntry, TheNextApplicationGetsTheArgumentsItsLoaderBuilt) {
    for (auto how : {ArgumentLoader::kArrayInProcess, ArgumentLoader::kArrayInInit,
                     ArgumentLoader::kStringsInProcess}) {
        NotingApp mainApp;
        ArgumentLoader loader(mainApp, how);
        ZoEntry entry;
        entry.Init(&loader, 0, nullptr, 0, nullptr);
        for (int step = 0; step < 10 && ZoApp::Uni() != &mainApp; ++step) entry.Process();
        EXPECT_EQ(mainApp.given, kMainArguments) << how;
        ASSERT_EQ(entry.GetArgc(), 2) << how;
        EXPECT_STREQ(entry.GetArgv()[1], "--config=/etc/robot/arm-left.conf") << how;
    }
}

// After a hand-over, the program starts another application with the entry's own arguments, whole
// or without the first: they are the entry's copy, which outlasts the application it was made for.
TEST(ZoEntry, AProgramMayPassTheEntrysArgumentsOn) {
    for (int const skip : {0, 1}) {
        NotingApp mainApp, other;
        ArgumentLoader loader(mainApp, ArgumentLoader::kStringsInProcess);
        ZoEntry entry;
        entry.Init(&loader, 0, nullptr, 0, nullptr);
        entry.Process();
        ASSERT_EQ(mainApp.given, kMainArguments);
        entry.Init(&other, entry.GetArgc() - skip, entry.GetArgv() + skip, 0, nullptr);
        EXPECT_EQ(other.given,
                  skip == 0 ? kMainArguments : "1 --config=/etc/robot/arm-left.conf (same)");
        EXPECT_STREQ(entry.GetArgv()[1 - skip], "--config=/etc/robot/arm-left.conf");
    }
}

// A loader that asks for the next application and then throws: in Init, in Process, in Exit, or
// in an Exit that its own Process called through the entry and that Process catches.
class ThrowingLoader : public CountingApp {
public:
    enum eWhere { kInit, kProcess, kExit, kExitCaughtInProcess };
    ThrowingLoader(ZoApp& next, eWhere where) : m_Next(next), m_Where(where) {}
    bool Init(int argc, char** argv) override {
        CountingApp::Init(argc, argv);
        if (m_Where == kInit) AskAndThrow();
        return true;
    }
    bool Process() override {
        ++processes;
        if (m_Where == kProcess) AskAndThrow();
        if (m_Where != kExitCaughtInProcess) return m_Where != kExit;  // kExit: stops itself
        try {
            GetEntry()->Exit();
        } catch (std::runtime_error const&) {
        }
        return true;
    }
    void Exit() override {
        ++exits;
        if (m_Where == kExit || m_Where == kExitCaughtInProcess) AskAndThrow();
    }

private:
    void AskAndThrow() {
        if (m_Thrown) return;
        m_Thrown = true;
        GetEntry()->Init(&m_Next, 0, nullptr, 0, nullptr);
        throw std::runtime_error("loader failed");
    }

    ZoApp& m_Next;
    eWhere m_Where;
    bool m_Thrown = false;
};

// The request dies with the callback that threw: after catching, the program stops the entry
// (Exit) and may step it (Process), in either order; neither starts the next application.
TEST(ZoEntry, AHandOverAskedForByACallbackThatThrewStartsNothing) {
    struct Case {
        ThrowingLoader::eWhere where;
        int loaderExits;
    };
    for (Case const c :
         {Case{ThrowingLoader::kInit, 0}, Case{ThrowingLoader::kProcess, 1},
          Case{ThrowingLoader::kExit, 1}, Case{ThrowingLoader::kExitCaughtInProcess, 1}}) {
        for (bool const exitFirst : {true, false}) {
            SCOPED_TRACE(std::to_string(c.where) + (exitFirst ? " exit first" : " process first"));
            CountingApp next;
            ThrowingLoader loader(next, c.where);
            ZoEntry entry;
            bool threw = false;
            try {
                entry.Init(&loader, 0, nullptr, 0, nullptr);
                entry.Process();
            } catch (std::runtime_error const&) {
                threw = true;
            }
            EXPECT_EQ(threw, c.where != ThrowingLoader::kExitCaughtInProcess);
            if (exitFirst) {
                entry.Exit();
                EXPECT_FALSE(entry.IsRunning());
            }
            entry.Process();
            entry.Exit();
            EXPECT_FALSE(entry.IsRunning());
            EXPECT_EQ(next.inits, 0);
            EXPECT_EQ(ZoApp::Uni(), &loader);
            EXPECT_EQ(loader.exits, c.loaderExits);
        }
    }
}

}  // namespace
