// Test helper: a loader that builds the main application's arguments in one of its own callbacks
// and hands its entry over with them, and a main application that notes what it was given.
#pragma once

#include <string>
#include <vector>

#include "zaos/os/ZoApp.h"

// "argc argv[0] argv[1] ...", and " (unterminated)" when argv[argc] is not null; "(same)" when the
// entry's GetArgc/GetArgv answer what Init received.
class NotingApp : public ZoApp {
public:
    bool Init(int argc, char** argv) override {
        given = std::to_string(argc);
        for (int i = 0; i < argc; ++i) given += std::string(" ") + (argv[i] ? argv[i] : "(null)");
        if (argv[argc] != nullptr) given += " (unterminated)";
        bool const same = GetEntry()->GetArgc() == argc && GetEntry()->GetArgv() == argv;
        given += same ? " (same)" : " (other)";
        return true;
    }
    bool Process() override { return false; }
    void Exit() override {}

    std::string given;
};

class ArgumentLoader : public ZoApp {
public:
    enum eHow { kArrayInProcess, kArrayInInit, kStringsInProcess };
    ArgumentLoader(ZoApp& next, eHow how) : m_Next(next), m_How(how) {}

    bool Init(int, char**) override {
        if (m_How == kArrayInInit) HandOverFromArray();
        return true;
    }
    bool Process() override {
        if (m_How == kArrayInProcess) HandOverFromArray();
        if (m_How == kStringsInProcess) HandOverFromStrings();
        return false;
    }
    void Exit() override {}

private:
    // A local array, not null-terminated.
    void HandOverFromArray() {
        char name[] = "main";
        char config[] = "--config=/etc/robot/arm-left.conf";
        char* args[] = {name, config};
        GetEntry()->Init(&m_Next, 2, args, 0, nullptr);
    }
    void HandOverFromStrings() {
        std::vector<std::string> strings{"main", "--config=/etc/robot/arm-left.conf"};
        std::vector<char*> args;
        for (std::string& text : strings) args.push_back(text.data());
        args.push_back(nullptr);
        GetEntry()->Init(&m_Next, 2, args.data(), 0, nullptr);
    }

    ZoApp& m_Next;
    eHow m_How;
};

constexpr char kMainArguments[] = "2 main --config=/etc/robot/arm-left.conf (same)";
