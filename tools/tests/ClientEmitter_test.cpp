// protoc-gen-tamrix's client emitter on a service with every shape a client meets: methods with
// and without request or result, topics, Unsubscribe and an alias of it, spread over parts. Every
// type is named from the global namespace. The generated files must compile against the
// hand-written templates.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Runs `command` through the shell with stderr joined to stdout, so that protoc's and the
// compiler's messages land in one log. It returns the text and stores pclose's wait status in
// `status`, which is zero only when the command exited with 0.
std::string RunCommand(std::string const& command, int* status) {
    std::string output;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) output += buf;
    *status = ::pclose(p);
    return output;
}

// Reads the whole of `file` into a string through its stream buffer; the find checks below search
// this text.
std::string Read(fs::path const& file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One service covering each shape the client emitter handles. Create has a request and a result,
// Poke only a request, ReadAll only a result and Reset neither. Function 5 is a topic of
// ThingChange, ThingUnsubscribe is an alias of Unsubscribe, and Unsubscribe takes function id 300,
// beyond one byte.
constexpr char kSchema[] = R"(syntax = "proto3";
package Tamrix.Api.X;
import "Common.proto";
import "TamrixOptions.proto";
message Thing { uint32 identifier = 1; }
message ThingChange { uint32 identifier = 1; }
service X {
  option (service_id) = 40;
  rpc Create(Thing) returns (Thing) { option (function_id) = 1; }
  rpc Poke(Thing) returns (Tamrix.Api.Common.Empty) { option (function_id) = 2; }
  rpc ReadAll(Tamrix.Api.Common.Empty) returns (Thing) { option (function_id) = 3; }
  rpc Reset(Tamrix.Api.Common.Empty) returns (Tamrix.Api.Common.Empty) { option (function_id) = 4; }
  rpc OnNotificationThingTopic(Tamrix.Api.Common.NotificationOptions)
      returns (Tamrix.Api.Common.NotificationHandle) {
    option (function_id) = 5; option (notification) = "ThingChange"; }
  rpc ThingUnsubscribe(Tamrix.Api.Common.NotificationHandle) returns (Tamrix.Api.Common.Empty) {
    option (function_id) = 6; }
  rpc Unsubscribe(Tamrix.Api.Common.NotificationHandle) returns (Tamrix.Api.Common.Empty) {
    option (function_id) = 300; }
}
)";

// A fresh folder: X.proto written as `schema`, the plugin's files in out/, protoc's C++ messages
// in gen/schemas/.
fs::path Folder(char const* name, std::string const& schema) {
    // The folder name carries the process id, so concurrent test processes do not share folders,
    // and remove_all first clears what an earlier failed run of this process left behind.
    fs::path const dir = fs::temp_directory_path() / (name + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "out");
    fs::create_directories(dir / "gen" / "schemas");
    std::ofstream(dir / "X.proto") << schema;
    return dir;
}

// Runs protoc with the plugin (`params`) and --cpp_out on dir/X.proto; its output.
std::string Generate(fs::path const& dir, std::string const& params, int* status) {
    std::string const includes = std::string(" -I ") + dir.string() + " -I " + TAMRIX_SCHEMAS +
                                 " -I " + TAMRIX_PROTO_INCLUDE + " ";
    // One protoc run writes both the plugin's files and X.pb.h, so the compile step below finds
    // the message headers that the generated client includes.
    return RunCommand(std::string(TAMRIX_PROTOC) + " --plugin=protoc-gen-tamrix=" + TAMRIX_PLUGIN +
                          " --tamrix_out=" + params + ":" + (dir / "out").string() +
                          " --cpp_out=" + (dir / "gen" / "schemas").string() + includes +
                          (dir / "X.proto").string(),
                      status);
}

// Compiles `file` at -Wall -Wextra -Werror against the project's headers and dir's output.
std::string Compile(fs::path const& dir, fs::path const& file, int* status) {
    // -fsyntax-only checks the file without producing objects, and -Werror turns any warning in
    // the generated code into a failure.
    return RunCommand(std::string(TAMRIX_CXX) + " -std=c++17 -fsyntax-only -Wall -Wextra -Werror" +
                          " -I " + TAMRIX_SOURCE_DIR + " -I " + TAMRIX_BINARY_DIR + " -I " +
                          TAMRIX_BINARY_DIR + "/schemas -I " + (dir / "gen").string() + " -I " +
                          (dir / "gen" / "schemas").string() + " -idirafter " +
                          TAMRIX_PROTO_INCLUDE + " " + file.string(),
                      status);
}

TEST(ClientEmitter, GeneratesACompilingClientForEveryShapeOfRpc) {
    fs::path const dir = Folder("client_emitter_", kSchema);
    int status = 0;
    // parts=2 splits the client's definitions over XClient.cc and XClient_part2.cc; the header
    // stays single.
    std::string log = Generate(dir, "client,parts=2", &status);
    ASSERT_EQ(status, 0) << log;

    std::string const header = Read(dir / "out" / "XClient.h");
    std::string const first = Read(dir / "out" / "XClient.cc");
    std::string const second = Read(dir / "out" / "XClient_part2.cc");
    // Each expected declaration includes its exact indentation and line breaks, so these checks
    // pin the emitter's layout as well as its signatures.
    for (char const* declaration :
         {"    // Create, function id 1: Thing -> Thing\n"
          "    ::Tamrix::Api::X::Thing Create(::Tamrix::Api::X::Thing const& request, "
          "::std::uint32_t deviceId,\n"
          "                                   ::Tamrix::Api::RouterClientSendOptions const& "
          "options);",
          "    [[nodiscard]] ::std::future<void> Poke_async(::Tamrix::Api::X::Thing const& "
          "request,",
          "    void ReadAll_callback(\n"
          "            ::std::function<void(::Tamrix::Api::Error const&,\n"
          "                ::Tamrix::Api::X::Thing const&)> callback, ::std::uint32_t deviceId);",
          "    // Reset, function id 4: no request -> nothing\n"
          "    void Reset(::std::uint32_t deviceId, ::Tamrix::Api::RouterClientSendOptions const& "
          "options);",
          "    // OnNotificationThingTopic, function id 5: subscribes to ThingChange\n"
          "    ::Tamrix::Api::Common::NotificationHandle OnNotificationThingTopic(\n"
          "            ::std::function<void(::Tamrix::Api::X::ThingChange)> callback,",
          "    void ThingUnsubscribe(::Tamrix::Api::Common::NotificationHandle const& handle,",
          "    void Unsubscribe(::Tamrix::Api::Common::NotificationHandle const& handle,\n"
          "                     ::std::uint32_t deviceId,",
          "    ~XClient();"}) {
        EXPECT_NE(header.find(declaration), std::string::npos) << declaration << "\n" << header;
    }
    // Every line of all three generated files must fit in 100 columns.
    for (std::string const* file : {&header, &first, &second}) {
        std::istringstream lines(*file);
        for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 100u) << line;
    }
    // Notification members have the blocking form only.
    EXPECT_EQ(header.find("OnNotificationThingTopic_async"), std::string::npos);
    // As a substring search, this also rules out ThingUnsubscribe_callback, so neither Unsubscribe
    // nor its alias has a callback form.
    EXPECT_EQ(header.find("Unsubscribe_callback"), std::string::npos);
    // Uids and time-out texts are constants of each member; the subscription registers nothing
    // for an empty callback unless asked to.
    EXPECT_NE(first.find("0x280005u"), std::string::npos);
    EXPECT_NE(first.find("\"timeout detected: XClient::ThingUnsubscribe\\n\""), std::string::npos);
    EXPECT_NE(first.find("0x28012Cu"), std::string::npos);
    EXPECT_NE(first.find("EmptyCallback::kSkip"), std::string::npos);
    EXPECT_NE(first.find("XClient::Create("), std::string::npos);
    // The destructor's first statement must withdraw the dispatcher.
    EXPECT_NE(
        first.find("XClient::~XClient() {\n    ::Tamrix::Api::ClientCall::WithdrawDispatcher("),
        std::string::npos);
    // ReadAll, the third rpc, must land in the second part, while Create stays in the first.
    EXPECT_NE(second.find("XClient::ReadAll("), std::string::npos);

    // Each part is compiled on its own, so each must include everything it uses.
    for (char const* file : {"XClient.cc", "XClient_part2.cc"}) {
        log = Compile(dir, dir / "out" / file, &status);
        EXPECT_EQ(status, 0) << file << "\n" << log;
    }
    // Only reached when no ASSERT failed; an early return leaves the folder until Folder clears it
    // again.
    fs::remove_all(dir);
}

// A client of package Tamrix.Api lives in the namespace of the client library: a message named
// like one of the library's declarations is refused, one named like nothing it declares is not,
// and its client compiles beside every header of the library.
TEST(ClientEmitter, ClientOfTheLibrarysNamespaceMeetsOnlyWhatItsHeadersDeclare) {
    struct Case {
        char const* message;
        char const* refusal;  // empty: accepted
    };
    // ResolveIpv4Before names one of the library's declarations and is refused at 5:1, where
    // service X starts. ResolveIpv4, a prefix of it that nothing declares, must pass, so the check
    // matches whole names only.
    Case const cases[] = {
        {"ResolveIpv4", ""},
        {"ResolveIpv4Before",
         "X.proto:5:1: service X: the generated code: 'Tamrix::Api::ResolveIpv4Before' in the "
         "client's file scope collides with 'Tamrix.Api.ResolveIpv4Before' declared in X.proto"},
    };
    for (auto const& c : cases) {
        // Labels every failure in this iteration with the message name being tried.
        SCOPED_TRACE(c.message);
        std::string const m = c.message;
        // The package is Tamrix.Api itself and only TamrixOptions.proto is imported, so the
        // message takes both the request and the result.
        fs::path const dir = Folder("client_namespace_",
                                    "syntax = \"proto3\";\npackage Tamrix.Api;\n"
                                    "import \"TamrixOptions.proto\";\n"
                                    "message " + m + " { uint32 a = 1; }\n"
                                    "service X {\n  option (service_id) = 40;\n"
                                    "  rpc Look(" + m + ") returns (" + m + ");\n}\n");
        int status = 0;
        std::string log = Generate(dir, "client", &status);
        // A refused case only checks the status and the message; there is no output to compile.
        if (*c.refusal != '\0') {
            EXPECT_NE(status, 0);
            EXPECT_NE(log.find(c.refusal), std::string::npos) << log;
            fs::remove_all(dir);
            continue;
        }
        ASSERT_EQ(status, 0) << log;
        // The library's client headers come before the generated source in one translation unit,
        // so any clash between the client's names and theirs fails the compile.
        std::ofstream(dir / "beside.cc")
            << "#include \"api/client/ClientCall.h\"\n#include \"api/client/ClientSocket.h\"\n"
               "#include \"api/client/RouterClient.h\"\n"
               "#include \"api/client/TransportClientTcp.h\"\n"
               "#include \"api/client/TransportClientUdp.h\"\n"
            << "#include \"" << (dir / "out" / "XClient.cc").string() << "\"\n";
        log = Compile(dir, dir / "beside.cc", &status);
        EXPECT_EQ(status, 0) << log;
        fs::remove_all(dir);
    }
}

}  // namespace
