// reptile_server and reptile_client as two processes, over TCP and UDP: remote member calls with
// their words, streams and results, remote files, field refresh, and a server that dies while a
// call waits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zaos/tests/ReadFile.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A program started with its standard input and output on pipes; its output is collected line by
// line, its standard error as a whole when asked for (else it goes to the test's). Stopped with
// SIGTERM when it still runs at the end.
class Program {
public:
    Program(char const* path, std::vector<std::string> arguments, fs::path const& folder = {},
            bool collectErrors = false) {
        int in[2];
        int out[2];
        int err[2] = {-1, -1};
        EXPECT_EQ(::pipe(in), 0);
        EXPECT_EQ(::pipe(out), 0);
        if (collectErrors) {
            EXPECT_EQ(::pipe(err), 0);
        }
        m_Pid = ::fork();
        if (m_Pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            if (collectErrors) ::dup2(err[1], STDERR_FILENO);
            for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
                if (fd >= 0) ::close(fd);
            }
            if (!folder.empty() && ::chdir(folder.c_str()) != 0) ::_exit(126);
            std::vector<char*> argv{const_cast<char*>(path)};
            for (auto& argument : arguments) argv.push_back(&argument[0]);
            argv.push_back(nullptr);
            ::execv(path, argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        m_Input = in[1];
        m_Reader = std::thread([this, fd = out[0]] { Collect(fd); });
        if (collectErrors) {
            ::close(err[1]);
            m_ErrorReader = std::thread([this, fd = err[0]] {
                char buffer[1024];
                for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
                    m_Errors.append(buffer, static_cast<size_t>(n));
                ::close(fd);
            });
        }
    }
    ~Program() {
        if (m_Pid > 0 && !m_Exited) {
            ::kill(m_Pid, SIGTERM);
            Wait(10000);
        }
        if (m_Input >= 0) ::close(m_Input);
        m_Reader.join();
        if (m_ErrorReader.joinable()) m_ErrorReader.join();
    }

    // The first line starting with prefix, waiting up to ms for it; empty when none came.
    std::string Line(std::string const& prefix, int ms = 20000) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        std::string found;
        m_Changed.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            for (auto const& line : m_Lines) {
                if (line.rfind(prefix, 0) == 0) {
                    found = line;
                    return true;
                }
            }
            return m_Closed;
        });
        return found;
    }
    // Whether the line came, waiting up to 5 s for it: a line the program has written may still
    // be in the pipe, unread by the collecting thread.
    bool Has(std::string const& line) { return Line(line, 5000) == line; }
    // Standard error, whole, once the program has ended (when collected).
    std::string const& Errors() {
        if (m_ErrorReader.joinable()) m_ErrorReader.join();
        return m_Errors;
    }
    std::string Output() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        std::string all;
        for (auto const& line : m_Lines) all += line + "\n";
        return all;
    }
    void WriteLine(std::string const& text) {
        std::string const line = text + "\n";
        EXPECT_EQ(::write(m_Input, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    void Kill() {
        ::kill(m_Pid, SIGKILL);
        Wait(10000);
    }
    // Asks a running program to stop (SIGTERM) and returns its exit status.
    int Stop() {
        if (!m_Exited) ::kill(m_Pid, SIGTERM);
        return Wait(10000);
    }
    // The exit status once the program ended within ms, else -1.
    int Wait(int ms) {
        auto const end = Clock::now() + std::chrono::milliseconds(ms);
        while (!m_Exited) {
            if (::waitpid(m_Pid, &m_Status, WNOHANG) == m_Pid) {
                m_Exited = true;
            } else if (Clock::now() > end) {
                return -1;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        return WIFEXITED(m_Status) ? WEXITSTATUS(m_Status) : 128 + WTERMSIG(m_Status);
    }

private:
    void Collect(int fd) {
        FILE* stream = ::fdopen(fd, "r");
        char buffer[1024];
        while (std::fgets(buffer, sizeof buffer, stream) != nullptr) {
            std::string line = buffer;
            if (!line.empty() && line.back() == '\n') line.pop_back();
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Lines.push_back(line);
            m_Changed.notify_all();
        }
        std::fclose(stream);
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Closed = true;
        m_Changed.notify_all();
    }

    pid_t m_Pid = -1;
    int m_Input = -1;
    int m_Status = 0;
    bool m_Exited = false;
    std::thread m_Reader;
    std::thread m_ErrorReader;
    std::string m_Errors;  // written by m_ErrorReader until it is joined
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<std::string> m_Lines;
    bool m_Closed = false;
};

// The bytes the client's "stream N" step sends, and the server's digest of them.
uint32_t StreamDigest(size_t length) {
    uint32_t hash = 2166136261u;
    for (size_t k = 0; k < length; ++k)
        hash = (hash ^ static_cast<uint8_t>(k * 31 + 7)) * 16777619u;
    return hash;
}

class ReptileSelfTest : public ::testing::TestWithParam<char const*> {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "reptile_selftest_XXXXXX").string();
        ASSERT_NE(::mkdtemp(&pattern[0]), nullptr);
        root = pattern;
        folder = root / "served";
        fs::create_directory(folder);
        server = std::make_unique<Program>(
            REPTILE_SERVER_PATH, std::vector<std::string>{GetParam(), "--port", "0"}, folder);
        std::string const ready = server->Line("reptile_server listening on");
        ASSERT_FALSE(ready.empty()) << "reptile_server did not start";
        port = ready.substr(ready.rfind(':') + 1);
        port = port.substr(0, port.find(' '));
    }
    void TearDown() override {
        client.reset();
        if (server && !killed) {
            EXPECT_EQ(server->Stop(), 0) << "a clean exit";
        }
        server.reset();
        fs::remove_all(root);
    }
    Program& StartClient(std::vector<std::string> steps) {
        std::vector<std::string> arguments{GetParam(), "--port", port};
        arguments.insert(arguments.end(), steps.begin(), steps.end());
        client = std::make_unique<Program>(REPTILE_CLIENT_PATH, arguments);
        return *client;
    }
    // The client's line for a call, without its duration.
    std::string Result(std::string const& call) {
        std::string line = client->Line(call + " = ");
        return line.substr(0, line.find(" ("));
    }

    fs::path root;
    fs::path folder;
    std::string port;
    std::unique_ptr<Program> server;
    std::unique_ptr<Program> client;
    bool killed = false;
};

TEST_P(ReptileSelfTest, CallsFilesAndFields) {
    Program& c =
        StartClient({"ping",       "0",        "ping",   "4294967295", "fnc1",       "fnc2",
                     "0x80000000", "255",      "65535",  "fnc2",       "0x7FC12345", "1",
                     "2",          "stream",   "1500",   "42",         "console",    "9",
                     "create",     "data.bin", "write",  "hello ",     "write",      "world",
                     "close",      "create",   "../x",   "create",     "a/b",        "create-empty",
                     "create-raw", "x",        "refresh"});
    ASSERT_EQ(c.Wait(60000), 0) << c.Output();
    EXPECT_EQ(Result("Ping(0)"), "Ping(0) = 0 errno 0");
    EXPECT_EQ(Result("Ping(4294967295)"), "Ping(4294967295) = 4294967295 errno 0");
    EXPECT_EQ(Result("TestFnc1"), "TestFnc1 = 0 errno 0");
    EXPECT_TRUE(server->Has("TestFnc1 1 2 3 4 5 6 7 8 9 10 11")) << server->Output();
    // The float's bits arrive exactly (-0.0, a NaN with a payload); narrow words zero-extended.
    EXPECT_TRUE(server->Has("TestFnc2 0x80000000 255 65535")) << server->Output();
    EXPECT_TRUE(server->Has("TestFnc2 0x7FC12345 1 2")) << server->Output();
    EXPECT_NE(c.Output().find("TestFnc2 = 0x80000000 errno 0"), std::string::npos);
    EXPECT_NE(c.Output().find("TestFnc2 = 0x7FC12345 errno 0"), std::string::npos);
    EXPECT_EQ(Result("TestStream(1500)"), "TestStream(1500) = 42 errno 0");
    char digest[64];
    std::snprintf(digest, sizeof digest, "TestStream 42 1500 0x%08X", StreamDigest(1500));
    EXPECT_TRUE(server->Has(digest)) << server->Output();
    EXPECT_TRUE(server->Has("ConsoleWrite 9"));

    EXPECT_EQ(Result("CreateRemoteFile(data.bin)"), "CreateRemoteFile(data.bin) = 1 errno 0");
    EXPECT_NE(c.Output().find("WriteRemoteFile = 6 errno 0"), std::string::npos);
    EXPECT_NE(c.Output().find("WriteRemoteFile = 5 errno 0"), std::string::npos);
    EXPECT_EQ(Result("CloseRemoteFile"), "CloseRemoteFile = 1 errno 0");
    for (char const* name : {"../x", "a/b", "", "x"}) {
        std::string const call = std::string("CreateRemoteFile(") + name + ")";
        EXPECT_EQ(Result(call), call + " = 0 errno 0");
    }
    EXPECT_EQ(ReadFile(folder / "data.bin"), "hello world");
    std::vector<std::string> entries;
    for (auto const& entry : fs::directory_iterator(folder))
        entries.push_back(entry.path().filename());
    EXPECT_EQ(entries, std::vector<std::string>{"data.bin"}) << "nothing else was created";
    EXPECT_EQ(std::distance(fs::directory_iterator(root), {}), 1) << "nothing outside the folder";

    EXPECT_NE(Result("RefreshFields").find(" errno 0"), std::string::npos);
    EXPECT_EQ(c.Line("fields "), "fields 2=0x22222222 5=0x5555555544444444");
    EXPECT_TRUE(server->Has("RefreshFields"));
}

// The next call fails: over UDP after its 1 s time-out (ETIMEDOUT, 110); over TCP, where the
// client has seen its connection end, at once, as a call that could not be sent (ENOTCONN, 107).
TEST_P(ReptileSelfTest, ServerKilledWhileACallWaits) {
    bool const tcp = std::string(GetParam()) == "--tcp";
    Program& c = StartClient({"ping", "1", "wait", "ping", "2"});
    EXPECT_EQ(Result("Ping(1)"), "Ping(1) = 1 errno 0");
    ASSERT_EQ(c.Line("waiting"), "waiting") << c.Output();
    server->Kill();
    killed = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the client sees the end
    c.WriteLine("");
    ASSERT_EQ(c.Wait(30000), 0) << c.Output();
    std::string const line = c.Line("Ping(2) = ");
    EXPECT_EQ(line.substr(0, line.find(" (")),
              tcp ? "Ping(2) = 0 errno 107" : "Ping(2) = 0 errno 110");
    EXPECT_NE(line.find(" failed: "), std::string::npos) << line;
    long const ms = std::strtol(line.c_str() + line.find(" (") + 2, nullptr, 10);
    if (!tcp) {
        EXPECT_GE(ms, 990) << "after the 1 s time-out";
    }
    EXPECT_LT(ms, 10000);
}

// A call goes as one frame of the network handler, 2048 bytes: a stream that fills it (1967
// bytes behind TestStream's code) arrives whole; one byte more, or a write of a text that long,
// cannot be sent and fails at once with EMSGSIZE (90), not as a call the server did not answer,
// and the server runs neither.
TEST_P(ReptileSelfTest, CallLongerThanAFrameFailsAtOnce) {
    Program& c = StartClient({"stream", "1967", "7", "stream", "1968", "7", "create", "long.txt",
                              "write", std::string(1972, 'x'), "close"});
    ASSERT_EQ(c.Wait(60000), 0) << c.Output();
    EXPECT_EQ(Result("TestStream(1967)"), "TestStream(1967) = 7 errno 0");
    char digest[64];
    std::snprintf(digest, sizeof digest, "TestStream 7 1967 0x%08X", StreamDigest(1967));
    EXPECT_TRUE(server->Has(digest)) << server->Output();
    for (char const* call : {"TestStream(1968)", "WriteRemoteFile"}) {
        std::string const line = c.Line(std::string(call) + " = ");
        EXPECT_EQ(line.substr(0, line.find(" (")), std::string(call) + " = 0 errno 90");
        EXPECT_NE(line.find(" failed: "), std::string::npos) << line;
    }
    EXPECT_EQ(Result("CloseRemoteFile"), "CloseRemoteFile = 1 errno 0");
    EXPECT_EQ(ReadFile(folder / "long.txt"), "");
    EXPECT_EQ(server->Output().find("TestStream 7 1968"), std::string::npos) << server->Output();
}

// Two clients of one server each create a file and write to it, their calls interleaved: each
// file holds its own client's lines, and every write reports what reached its own file.
TEST_P(ReptileSelfTest, TwoClientsKeepTheirOwnFiles) {
    auto start = [this](std::vector<std::string> steps) {
        std::vector<std::string> arguments{GetParam(), "--port", port};
        arguments.insert(arguments.end(), steps.begin(), steps.end());
        return std::make_unique<Program>(REPTILE_CLIENT_PATH, arguments);
    };
    auto a = start({"create", "a.log", "write", "A line 1;", "wait", "write", "A line 2;"});
    ASSERT_EQ(a->Line("waiting"), "waiting") << a->Output();
    auto b = start({"create", "b.log", "wait", "write", "B line 1;"});
    ASSERT_EQ(b->Line("waiting"), "waiting") << b->Output();
    a->WriteLine("");
    ASSERT_EQ(a->Wait(30000), 0) << a->Output();
    b->WriteLine("");
    ASSERT_EQ(b->Wait(30000), 0) << b->Output();
    for (Program* client : {a.get(), b.get()}) {
        std::string const output = client->Output();
        EXPECT_EQ(output.find(" failed: "), std::string::npos) << output;
        EXPECT_NE(output.find("WriteRemoteFile = 9 errno 0"), std::string::npos) << output;
    }
    EXPECT_EQ(ReadFile(folder / "a.log"), "A line 1;A line 2;");
    EXPECT_EQ(ReadFile(folder / "b.log"), "B line 1;");
}

// Both programs read their whole command line before they bind or connect: --help prints the
// usage, and an unknown option or step, a step missing arguments, a number that is not whole or
// out of its parameter's range, or a bad address is refused (status 2) with a message and the
// usage on standard error, without waiting for a connection (port 1 has no server; a client that
// tried would wait 10 s and exit 1).
TEST(ReptileCommandLine, HelpAndUnknownArgumentsAnswerAtOnce) {
    std::string const clientUsage =
        "usage: reptile_client [--tcp | --udp] [--port PORT] [--host ADDR] [STEP...]";
    std::string const serverUsage =
        "usage: reptile_server [--tcp | --udp] [--port PORT] [--bind ADDR]";
    struct Case {
        char const* program;
        std::vector<std::string> arguments;
        int status;
        std::string firstLine;  // on standard output (the refusals go to standard error)
        std::string error = "";  // what standard error holds besides the usage, for a refusal
    };
    char const* client = REPTILE_CLIENT_PATH;
    char const* server = REPTILE_SERVER_PATH;
    for (Case const& c :
         {Case{client, {"--port", "1", "--help"}, 0, clientUsage},
          Case{client, {"--port", "1", "ping", "0", "bogus"}, 2, "", "unknown step bogus"},
          Case{client, {"--port", "1", "--bogus", "ping"}, 2, "", "unknown option --bogus"},
          Case{client, {"--udp", "--port", "1", "stream", "10", "0", "x"}, 2, "", "step x"},
          Case{client, {"--port", "1", "fnc1", "stream", "10"}, 2, "", "stream takes 2"},
          // Each number whole, no sign, within its parameter: 32 bits, fnc2's U8 and U16, a
          // stream that fits a tile's image (128 KiB) behind the call's code (76 bytes).
          Case{client, {"--port", "1", "ping", "fnc1"}, 2, "", "ping TICK: fnc1"},
          Case{client, {"--port", "1", "console", "abc"}, 2, "", "console VALUE: abc"},
          Case{client, {"--port", "1", "ping", "99999999999"}, 2, "", "ping TICK: 99999999999"},
          Case{client, {"--port", "1", "ping", "4294967296"}, 2, "", "ping TICK: 4294967296"},
          Case{client, {"--port", "1", "ping", "-1"}, 2, "", "ping TICK: -1"},
          Case{client, {"--port", "1", "ping", "+1"}, 2, "", "ping TICK: +1"},
          Case{client, {"--port", "1", "ping", " 1"}, 2, "", "ping TICK:  1"},
          Case{client, {"--port", "1", "ping", "12x"}, 2, "", "ping TICK: 12x"},
          Case{client, {"--port", "1", "ping", ""}, 2, "", "ping TICK:  is not"},
          Case{client, {"--port", "1", "fnc2", "0", "300", "7"}, 2, "", "fnc2 U8: 300"},
          Case{client, {"--port", "1", "fnc2", "0", "255", "70000"}, 2, "", "fnc2 U16: 70000"},
          Case{client, {"--port", "1", "fnc2", "0x100000000", "1", "2"}, 2, "", "fnc2 BITS"},
          Case{client, {"--port", "1", "stream", "-1", "0"}, 2, "", "stream LENGTH: -1"},
          Case{client, {"--port", "1", "stream", "131073", "0"}, 2, "", "stream LENGTH: 131073"},
          Case{client, {"--port", "1", "stream", "130997", "7"}, 2, "", "stream LENGTH: 130997"},
          Case{client, {"--port", "1", "stream", "10", "0x1FFFFFFFF"}, 2, "", "stream OFFSET"},
          Case{client, {"--port", "1", "ping", "1", "console", "1x"}, 2, "", "console VALUE: 1x"},
          Case{client, {"--host", "", "ping", "1"}, 2, "", "bad address: \n"},
          Case{client, {"--host", "999.1.1.1", "ping", "1"}, 2, "", "bad address: 999.1.1.1"},
          Case{client, {"--port", "70000"}, 2, "", "bad port: 70000"},
          // A client cannot connect to port 0 (a server takes any free port with it).
          Case{client, {"--port", "0", "ping", "1"}, 2, "", "bad port: 0"},
          Case{server, {"--help"}, 0, serverUsage}, Case{server, {"--port", "0", "bogus"}, 2, ""},
          Case{server, {"--port", "0", "--host", ""}, 2, "", "bad address: \n"},
          Case{server, {"--port", "0", "--host", "999.1.1.1"}, 2, "", "bad address: 999.1.1.1"},
          Case{server, {"--port", "0", "--bind", "1.2.3.256"}, 2, "", "bad address: 1.2.3.256"},
          Case{server, {"--port", "-1"}, 2, "", "bad port: -1"}}) {
        std::string command = c.program;
        for (auto const& argument : c.arguments) command += " '" + argument + "'";
        SCOPED_TRACE(command);
        Program program(c.program, c.arguments, {}, true);
        EXPECT_EQ(program.Wait(30000), c.status) << program.Output();
        EXPECT_EQ(program.Line("", 5000), c.firstLine);
        if (c.status != 0) {
            std::string const& errors = program.Errors();
            std::string const usage = c.program == client ? clientUsage : serverUsage;
            EXPECT_NE(errors.find(c.error), std::string::npos) << errors;
            EXPECT_NE(errors.find(usage), std::string::npos) << errors;
        }
    }
}

// reptile_client started with some of its standard descriptors closed, against a listener of
// the test's: its connection carries frames only, never the program's own report ("reptile_client
// connected to ..."), which goes to a descriptor that stays the program's own.
TEST(ReptileStandardDescriptors, OwnOutputNeverReachesTheConnection) {
    for (std::vector<int> const& closed : {std::vector<int>{1}, std::vector<int>{0, 1, 2}}) {
        std::string name;
        for (int fd : closed) name += std::to_string(fd) + " ";
        SCOPED_TRACE("closed: " + name);
        int const listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
        ASSERT_EQ(::listen(listener, 1), 0);
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        std::vector<std::string> arguments{REPTILE_CLIENT_PATH, "--tcp", "--port",
                                           std::to_string(ntohs(address.sin_port)), "ping", "5"};
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(&argument[0]);
        argv.push_back(nullptr);
        pid_t const pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            for (int fd : closed) ::close(fd);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ASSERT_GT(pid, 0);
        pollfd wait{listener, POLLIN, 0};
        int connection = -1;
        if (::poll(&wait, 1, 20000) == 1) connection = ::accept(listener, nullptr, nullptr);
        EXPECT_GE(connection, 0) << "the client connects";
        // What comes until the call's frame is whole, or for 3 s.
        std::string received;
        auto const end = Clock::now() + std::chrono::seconds(3);
        while (connection >= 0 && Clock::now() < end) {
            if (received.size() >= 5 && static_cast<uint8_t>(received[0]) == 0xCD &&
                received.size() >=
                    (static_cast<uint8_t>(received[1]) * 256u + static_cast<uint8_t>(received[2])))
                break;
            pollfd readable{connection, POLLIN, 0};
            if (::poll(&readable, 1, 50) != 1) continue;
            char buffer[512];
            ssize_t const n = ::recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            received.append(buffer, static_cast<size_t>(n));
        }
        EXPECT_EQ(received.find("reptile_client"), std::string::npos) << received;
        ASSERT_FALSE(received.empty());
        EXPECT_EQ(static_cast<uint8_t>(received[0]), 0xCD) << "a frame first";
        if (connection >= 0) ::close(connection);  // the call fails at once
        ::close(listener);
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, ReptileSelfTest, ::testing::Values("--tcp", "--udp"),
                         [](auto const& info) { return std::string(info.param + 2); });

}  // namespace
