#include "zaos/os/ZoApp.h"

#include <gtest/gtest.h>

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

}  // namespace
