// protoc-gen-tamrix run by protoc on small schemas in a temporary folder: what it accepts, what
// it refuses (with a message naming the rule), and the files it writes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// `text` with the line and column of each place left out: "X.proto:8:3: " -> "X.proto: ".
std::string WithoutLineAndColumn(std::string text) {
    std::string const mark = ".proto:";
    auto const digits = [&](size_t at) {
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        return at;
    };
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
        size_t const line = at + mark.size();
        size_t const column = digits(line) + 1;
        size_t const end = digits(column);
        if (column == line + 1 || end == column || end >= text.size() || text[column - 1] != ':' ||
            text[end] != ':') {
            continue;
        }
        text.erase(line - 1, end - line + 1);  // ":8:3", the last colon stays
    }
    return text;
}

class RpcGenerator : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("rpcgen_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir / "out");
    }
    void TearDown() override { fs::remove_all(dir); }

    // Writes X.proto and runs the plugin on it; returns protoc's exit status, output in `log`.
    int Run(std::string const& body, std::string const& params = "server",
            std::string const& package = "Tamrix.Api.X") {
        return RunSchema(std::string("syntax = \"proto3\";\n") +
                             (package.empty() ? "" : "package " + package + ";\n") +
                             "import \"Common.proto\";\nimport \"TamrixOptions.proto\";\n" + body,
                         params);
    }

    // Run, on X.proto written as `schema` stands (imports nothing unless it says so).
    int RunSchema(std::string const& schema, std::string const& params) {
        std::ofstream(dir / "X.proto") << schema;
        std::string const cmd = std::string(TAMRIX_PROTOC) +
                                " --plugin=protoc-gen-tamrix=" + TAMRIX_PLUGIN +
                                " --tamrix_out=" + params + ":" + (dir / "out").string() + " -I " +
                                dir.string() + " -I " + TAMRIX_SCHEMAS + " -I " +
                                TAMRIX_PROTO_INCLUDE + " " + (dir / "X.proto").string() + " 2>&1";
        output.clear();
        FILE* p = ::popen(cmd.c_str(), "r");
        char buf[512];
        while (std::fgets(buf, sizeof buf, p) != nullptr) output += buf;
        int const status = ::pclose(p);
        log = WithoutLineAndColumn(output);
        return status;
    }

    std::string Read(std::string const& name) {
        std::ifstream in(dir / "out" / name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path dir;
    std::string output;  // protoc's, as it printed it
    // The same, each refusal's place without line and column ("X.proto: service X: ..."): most
    // cases check what a refusal says, RefusalsNameTheFileOnceWithLineAndColumn where.
    std::string log;
};

constexpr char kEmpty[] = "Tamrix.Api.Common.Empty";

std::string Rpc(std::string const& name, int fid, std::string const& in = kEmpty,
                std::string const& out = kEmpty, std::string const& extra = "") {
    return "  rpc " + name + "(" + in + ") returns (" + out +
           ") { option (function_id) = " + std::to_string(fid) + ";" + extra + " }\n";
}

TEST_F(RpcGenerator, RefusesSchemasThatBreakTheRules) {
    struct Case {
        char const* what;
        std::string body;
        char const* params;
        char const* message;
        char const* package = "Tamrix.Api.X";
    };
    std::string const svc = "service X {\n  option (service_id) = 40;\n";
    Case const cases[] = {
        {"duplicate id", svc + Rpc("A", 1) + Rpc("B", 1) + "}\n", "server", "used twice"},
        {"id zero", svc + Rpc("A", 0) + "}\n", "server", "outside 1..65535"},
        {"ids on some rpcs only",
         svc + Rpc("A", 1) +
             "  rpc B(Tamrix.Api.Common.Empty) returns (Tamrix.Api.Common.Empty);\n}\n",
         "server", "on all or on none"},
        {"topic without message",
         svc +
             Rpc("OnNotificationFooTopic", 1, "Tamrix.Api.Common.NotificationOptions",
                 "Tamrix.Api.Common.NotificationHandle") +
             "}\n",
         "server", "needs the notification option"},
        {"topic with unknown message",
         svc +
             Rpc("OnNotificationFooTopic", 1, "Tamrix.Api.Common.NotificationOptions",
                 "Tamrix.Api.Common.NotificationHandle", " option (notification) = \"Nope\";") +
             "}\n",
         "server", "'Nope' is not known"},
        // The client bounds the memory of queued notifications by the messages' own measure of
        // it, which lite messages lack.
        {"topic of a lite message",
         "option optimize_for = LITE_RUNTIME;\nmessage Reading { uint32 a = 1; }\n" + svc +
             Rpc("OnNotificationReadingTopic", 1, "Tamrix.Api.Common.NotificationOptions",
                 "Tamrix.Api.Common.NotificationHandle", " option (notification) = \"Reading\";") +
             "}\n",
         "client",
         "X.proto: service X: rpc OnNotificationReadingTopic: notification topics need the full "
         "protobuf runtime"},
        {"alias without Unsubscribe",
         svc + Rpc("FooUnsubscribe", 1, "Tamrix.Api.Common.NotificationHandle") + "}\n", "server",
         "needs an rpc named Unsubscribe"},
        {"no service id", "service X {\n" + Rpc("A", 1) + "}\n", "server", "needs a service id"},
        {"two service ids", svc + Rpc("A", 1) + "}\n", "server,service_id=41", "differs"},
        {"unknown parameter", svc + Rpc("A", 1) + "}\n", "server,color=red", "unknown parameter"},
        {"nothing asked", svc + Rpc("A", 1) + "}\n", "parts=2", "nothing to generate"},
        {"service not in the file", svc + Rpc("A", 1) + "}\n", "server,service=Y",
         "X.proto holds no service Y (its services: X)"},
        // Names that would become C++ identifiers: the message names the schema, the service,
        // the rpc or package part, and the rule.
        {"keyword rpc", svc + Rpc("A", 1) + Rpc("delete", 2) + "}\n", "server,client",
         "X.proto: service X: rpc delete: a C++ keyword"},
        {"alternative token rpc", svc + Rpc("and", 1) + "}\n", "client",
         "X.proto: service X: rpc and: a C++ keyword"},
        {"keyword package part",
         "service X {\n  option (Tamrix.Api.service_id) = 40;\n"
         "  rpc A(Tamrix.Api.Common.Empty) returns (Tamrix.Api.Common.Empty);\n}\n",
         "server", "X.proto: service X: package Acme.class: part 'class' is a C++ keyword",
         "Acme.class"},
        // Names the generated code derives from the service and its rpcs: each collides with
        // another name of the same class or scope, or is reserved in C++.
        {"rpc none", svc + Rpc("none", 1) + "}\n", "client",
         "X.proto: service X: rpc none: 'none' in the client class collides with the generated "
         "code"},
        {"rpc getUniqueFctId", svc + Rpc("getUniqueFctId", 1) + "}\n", "client",
         "service X: rpc getUniqueFctId: 'getUniqueFctId' in the client class collides"},
        {"rpc Init", svc + Rpc("Init", 1) + "}\n", "server",
         "service X: rpc Init: 'Init' in the server stub class collides with the generated code"},
        {"rpc subscriptionMaps", svc + Rpc("subscriptionMaps", 1) + "}\n", "server",
         "rpc subscriptionMaps: 'subscriptionMaps' in the server stub class collides with the "
         "generated code"},
        {"rpc FunctionTable", svc + Rpc("FunctionTable", 1) + "}\n", "server",
         "rpc FunctionTable: 'FunctionTable' in the server stub class collides"},
        {"rpc hiding the base's member", svc + Rpc("RegisterFunction", 1) + "}\n", "server",
         "rpc RegisterFunction: 'RegisterFunction' in the server stub class collides"},
        {"rpc Foo_async beside Foo", svc + Rpc("Foo", 1) + Rpc("Foo_async", 2) + "}\n", "client",
         "service X: rpc Foo: 'Foo_async' in the client class collides with rpc Foo_async"},
        {"rpc Foo_callback beside Foo", svc + Rpc("Foo_callback", 1) + Rpc("Foo", 2) + "}\n",
         "client", "'Foo_callback' in the client class collides with rpc Foo_callback"},
        {"rpc cbFoo beside Foo", svc + Rpc("Foo", 1) + Rpc("cbFoo", 2) + "}\n", "server",
         "rpc Foo: 'cbFoo' in the server stub class collides with rpc cbFoo"},
        {"rpc named like the client", svc + Rpc("XClient", 1) + "}\n", "client",
         "rpc XClient: 'XClient' in the client class collides with service X"},
        {"rpc named like the stub", svc + Rpc("XServer", 1) + "}\n", "server",
         "rpc XServer: 'XServer' in the server stub class collides with service X"},
        {"topic map beside an rpc",
         svc +
             Rpc("OnNotificationFooTopic", 1, "Tamrix.Api.Common.NotificationOptions",
                 "Tamrix.Api.Common.NotificationHandle",
                 " option (notification) = \"Tamrix.Api.Common.Empty\";") +
             Rpc("FooTopicSubscriptions", 2) + "}\n",
         "server", "'FooTopicSubscriptions' in the server stub class collides with rpc"},
        {"double underscore", svc + Rpc("Get__All", 1) + "}\n", "client",
         "rpc Get__All: 'Get__All' in the client class would be a name reserved in C++"},
        // A topic is the rpc's name without its prefix, and may start with a digit.
        {"topic starting with a digit",
         svc +
             Rpc("OnNotification3DPose", 1, "Tamrix.Api.Common.NotificationOptions",
                 "Tamrix.Api.Common.NotificationHandle",
                 " option (notification) = \"Tamrix.Api.Common.Empty\";") +
             "}\n",
         "server",
         "X.proto: service X: rpc OnNotification3DPose: '3DPoseSubscriptions' in the server stub "
         "class is no C++ identifier"},
        {"underscore and capital", svc + Rpc("_Get", 1) + "}\n", "server",
         "rpc _Get: '_Get' in the server stub class would be a name reserved in C++"},
        {"trailing underscore makes __async", svc + Rpc("Get_", 1) + "}\n", "client",
         "rpc Get_: 'Get__async' in the client class would be a name reserved in C++"},
        {"message named like the client",
         "message XClient { uint32 a = 1; }\n" + svc + Rpc("A", 1) + "}\n", "client",
         "service X: 'XClient' in the client's namespace collides with 'Tamrix.Api.X.XClient' "
         "declared in X.proto"},
        {"message named like the stub's rows",
         "message Row { uint32 a = 1; }\nservice X {\n  option (Tamrix.Api.service_id) = 40;\n"
         "  rpc A(Tamrix.Api.Common.Empty) returns (Tamrix.Api.Common.Empty);\n}\n",
         "server", "'Row' in the server stub's file scope collides with 'Row' declared in X.proto",
         ""},
        // A clash in the part asked for (a client beside the package's enumerator `none`), which
        // the other part alone does not meet (Fan.proto of tests/generated).
        {"enumerator named like the clients' none",
         "enum Mode { none = 0; }\nservice X {\n  option (Tamrix.Api.service_id) = 40;\n"
         "  rpc A(Tamrix.Api.Common.Empty) returns (Tamrix.Api.Common.Empty);\n}\n",
         "server,client",
         "service X: the generated code: 'none' in the client's namespace collides with "
         "'acme.fan.none' declared in X.proto",
         "acme.fan"},
        {"one service id twice",
         svc + Rpc("A", 1) + "}\nservice Y {\n  option (service_id) = 40;\n" + Rpc("A", 1) + "}\n",
         "server", "X.proto: service Y: service id 40 is used by service X too"},
    };
    for (auto const& c : cases) {
        EXPECT_NE(Run(c.body, c.params, c.package), 0) << c.what;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.what << ": " << log;
    }
}

// Names that the headers of the generated code (errno, assert, NULL, EOF) or the compiler under
// -std=gnu++17 (linux, unix) define as macros: the preprocessor would rewrite the members.
TEST_F(RpcGenerator, RefusesNamesThatAreMacros) {
    std::string const svc = "service X {\n  option (service_id) = 40;\n";
    for (std::string const name : {"errno", "assert", "NULL", "EOF", "linux", "unix"}) {
        EXPECT_NE(Run(svc + Rpc(name, 1) + "}\n", "server,client"), 0) << name;
        EXPECT_NE(log.find("X.proto: service X: rpc " + name + ": '" + name +
                           "' in the server stub class is a macro"),
                  std::string::npos)
            << log;
    }
    EXPECT_NE(Run("service X {\n  option (Tamrix.Api.service_id) = 40;\n"
                  "  rpc A(Tamrix.Api.Common.Empty) returns (Tamrix.Api.Common.Empty);\n}\n",
                  "client", "Acme.assert"),
              0);
    EXPECT_NE(log.find("X.proto: service X: package Acme.assert: part 'assert' is a C++ macro"),
              std::string::npos)
        << log;
    // Messages, enums and enumerators of a header the generated code includes (X.pb.h, for the
    // rpc's Box): the declaration and what it declares.
    struct Declared {
        std::string schema;
        char const* what;
    };
    Declared const declared[] = {
        {"message linux { uint32 a = 1; }\n", "message Acme.O.linux"},
        {"message Outer { message unix { uint32 a = 1; } }\n", "message Acme.O.Outer.unix"},
        {"enum errno { A = 0; }\n", "enum Acme.O.errno"},
        {"enum Mode { EOF = 0; }\n", "enum value Acme.O.EOF"},
        {"message Reading { enum Mode { NULL = 0; } }\n", "enum value Acme.O.Reading.NULL"},
    };
    std::string const boxService =
        "message Box { uint32 a = 1; }\nservice X {\n  option (Tamrix.Api.service_id) = 40;\n"
        "  rpc A(Box) returns (Box);\n}\n";
    for (auto const& d : declared) {
        EXPECT_NE(Run(d.schema + boxService, "server", "Acme.O"), 0) << d.what;
        EXPECT_NE(log.find(std::string("X.proto: service X: rpc A: ") + d.what +
                           " of X.proto: its name is a macro"),
                  std::string::npos)
            << log;
    }
}

// A schema without package declares its names in the global namespace, where a stub meets the
// names the server library keeps there (the router, the service base, the connection handle and
// its enumerations, the transport interface, the stub's helpers, the helpers' namespace).
TEST_F(RpcGenerator, RefusesGlobalNamesOfTheServerLibraryInASchemaWithoutPackage) {
    std::string const svc =
        "service X {\n  option (Tamrix.Api.service_id) = 40;\n"
        "  rpc A(Tamrix.Api.Common.Empty) returns (Tamrix.Api.Common.Empty);\n}\n";
    for (std::string const name :
         {"ZoApiRouter", "ZoApiService", "ReturnStatus", "ClientConnectionHandle",
          "ITransportServer", "ZoServiceStub", "ZoSubscriptionMap", "ZoSubscriptionMaps",
          "ZoStubFunction", "ZoStubRole", "zoapi"}) {
        EXPECT_NE(Run("message " + name + " { uint32 a = 1; }\n" + svc, "server", ""), 0) << name;
        EXPECT_NE(log.find("X.proto: service X: the generated code: '" + name +
                           "' in the server stub's file scope collides with '" + name +
                           "' declared in X.proto"),
                  std::string::npos)
            << log;
    }
    EXPECT_NE(Run("enum eConnectionKind { A = 0; }\n" + svc, "server", ""), 0);
    EXPECT_NE(log.find("'eConnectionKind' in the server stub's file scope collides"),
              std::string::npos)
        << log;
    // The client's headers open namespace Tamrix in the global one, where a client without
    // package lives (a schema that imports none of Tamrix's may declare the name).
    EXPECT_NE(RunSchema("syntax = \"proto3\";\nmessage Tamrix { uint32 a = 1; }\n"
                        "service X {\n  rpc A(Tamrix) returns (Tamrix);\n}\n",
                        "client,service_id=40"),
              0);
    EXPECT_NE(log.find("X.proto: service X: the generated code: 'Tamrix' in the client's file "
                       "scope collides with 'Tamrix' declared in X.proto"),
              std::string::npos)
        << log;
    // In a package the same names are the package's own.
    EXPECT_EQ(Run("message ITransportServer { uint32 a = 1; }\n" + svc, "server,client", "Acme"), 0)
        << log;
}

// A package opens a namespace in the global one, named by its first part: it meets the server
// library's global names as a message of that name would. Only the namespaces the generated code
// opens too (Tamrix, google) may be shared; the library's own helpers' namespace may not.
TEST_F(RpcGenerator, RefusesPackagesNamedLikeGlobalNamesOfTheGeneratedCode) {
    std::string const svc =
        "service X {\n  option (Tamrix.Api.service_id) = 40;\n"
        "  rpc A(Tamrix.Api.Common.Empty) returns (Tamrix.Api.Common.Empty);\n}\n";
    struct Case {
        char const* package;
        char const* message;
        std::string body = "";
    };
    Case const cases[] = {
        {"Row",
         "the generated code: 'Row' in the server stub's file scope collides with "
         "package Row declared in X.proto"},
        {"kRows.Sub",
         "the generated code: 'kRows' in the server stub's file scope collides "
         "with package kRows.Sub declared in X.proto"},
        {"XServer",
         "'XServer' in the server stub's file scope collides with package "
         "XServer declared in X.proto"},
        {"ReturnStatus.V1",
         "the generated code: 'ReturnStatus' in the server stub's file scope collides with "
         "package ReturnStatus.V1"},
        {"ZoApiService",
         "the generated code: 'ZoApiService' in the server stub's file scope collides with package "
         "ZoApiService"},
        {"ITransportServer",
         "the generated code: 'ITransportServer' in the server stub's file scope collides with "
         "package ITransportServer"},
        {"zoapi",
         "the generated code: 'zoapi' in the server stub's file scope collides with package zoapi",
         "message ZoSubscriptionLimit { uint32 a = 1; }\n"},
        {"zoapi.log",
         "the generated code: 'zoapi' in the server stub's file scope collides with package "
         "zoapi.log",
         "message LogRateLimiter { uint32 a = 1; }\n"},
    };
    for (auto const& c : cases) {
        EXPECT_NE(Run(c.body + svc, "server", c.package), 0) << c.package;
        EXPECT_NE(log.find(std::string("X.proto: service X: ") + c.message), std::string::npos)
            << c.package << ": " << log;
    }
    for (char const* shared : {"Tamrix.Lab", "google.lab"}) {
        EXPECT_EQ(Run(svc, "server,client", shared), 0) << shared << ": " << log;
    }
}

// The headers every generated file includes declare names in Tamrix::Api (the held schemas'
// messages, enums and values; the client and server libraries' classes) and protoc's own global
// names of those schemas: a schema that does not import them may declare the same names.
TEST_F(RpcGenerator, RefusesNamesOfTheHeadersTheGeneratedCodeIncludes) {
    auto const svc = [](std::string const& name) {
        return "service " + name +
               " {\n  option (Tamrix.Api.service_id) = 40;\n"
               "  rpc A(Tamrix.Api.Common.Empty) returns (Tamrix.Api.Common.Empty);\n}\n";
    };
    std::string const x = svc("X");
    struct Case {
        char const* package;
        std::string body;
        char const* params;
        char const* message;  // after "X.proto: service <Svc>: "
    };
    Case const cases[] = {
        {"Tamrix.Api", "message Error { uint32 a = 1; }\n" + x, "server",
         "the generated code: 'Tamrix::Api::Error' in the server stub's file scope collides with "
         "'Tamrix.Api.Error' declared in X.proto"},
        {"Tamrix.Api", "message Frame { uint32 a = 1; }\n" + x, "client",
         "'Tamrix::Api::Frame' in the client's file scope collides with 'Tamrix.Api.Frame'"},
        {"Tamrix.Api", "message Header { uint32 a = 1; }\n" + x, "server",
         "'Tamrix::Api::Header' in the server stub's file scope collides"},
        {"Tamrix.Api", "enum ErrorCodes { NO = 0; }\n" + x, "server,client",
         "'Tamrix::Api::ErrorCodes' in the server stub's file scope collides"},
        {"Tamrix.Api", "enum E { ERROR_NONE = 0; }\n" + x, "client",
         "'Tamrix::Api::ERROR_NONE' in the client's file scope collides with "
         "'Tamrix.Api.ERROR_NONE' declared in X.proto"},
        {"Tamrix.Api",
         "import \"google/protobuf/descriptor.proto\";\n"
         "extend google.protobuf.MessageOptions { uint32 Error = 50123; }\n" + x,
         "server", "'Tamrix::Api::Error' in the server stub's file scope collides"},
        {"Tamrix.Api.Error", x, "server",
         "'Tamrix::Api::Error' in the server stub's file scope collides with package "
         "Tamrix.Api.Error declared in X.proto"},
        {"Tamrix.Api.Frame.V1", x, "client",
         "'Tamrix::Api::Frame' in the client's file scope collides with package "
         "Tamrix.Api.Frame.V1"},
        {"Tamrix.Api.ErrorCodes", x, "server", "'Tamrix::Api::ErrorCodes'"},
        {"Tamrix.Api.ERROR_NONE", x, "server", "'Tamrix::Api::ERROR_NONE'"},
        // The server library's names in Tamrix::Api.
        {"Tamrix.Api", "message HeaderWords { uint32 a = 1; }\n" + x, "server",
         "'Tamrix::Api::HeaderWords' in the server stub's file scope collides"},
        {"Tamrix.Api", "message ZError { uint32 a = 1; }\n" + x, "server",
         "'Tamrix::Api::ZError' in the server stub's file scope collides"},
        // The header words' functions, which the server stub's headers declare.
        {"Tamrix.Api", "enum UidKind { UID_KIND_NONE = 0; functionUid = 1; }\n" + x, "server",
         "'Tamrix::Api::functionUid' in the server stub's file scope collides with "
         "'Tamrix.Api.functionUid' declared in X.proto"},
        {"Tamrix.Api", "message functionUidServiceId {}\n" + x, "server,client",
         "'Tamrix::Api::functionUidServiceId' in the server stub's file scope collides"},
        {"Tamrix.Api", "message functionUidFunctionId { uint32 a = 1; }\n" + x, "server,client",
         "'Tamrix::Api::functionUidFunctionId' in the server stub's file scope collides"},
        // The client library's names in Tamrix::Api.
        {"Tamrix.Api", "message IRouterClient { uint32 a = 1; }\n" + x, "client",
         "'Tamrix::Api::IRouterClient' in the client's file scope collides"},
        {"Tamrix.Api", "message NotificationHandler { uint32 a = 1; }\n" + x, "client",
         "'Tamrix::Api::NotificationHandler' in the client's file scope collides"},
        {"Tamrix.Api", "message ClientCall { uint32 a = 1; }\n" + x, "client",
         "'Tamrix::Api::ClientCall' in the client's file scope collides"},
        {"Tamrix.Api", "message RouterClientSendOptions { uint32 a = 1; }\n" + x, "client",
         "'Tamrix::Api::RouterClientSendOptions' in the client's file scope collides"},
        {"Tamrix.Api", "message detail { uint32 a = 1; }\n" + x, "client",
         "'Tamrix::Api::detail' in the client's file scope collides"},
        {"Tamrix.Api", "message CallbackFunction { uint32 a = 1; }\n" + x, "client",
         "'Tamrix::Api::CallbackFunction' in the client's file scope collides"},
        {"Tamrix.Api", "message NotificationDelivery { uint32 a = 1; }\n" + x, "client",
         "'Tamrix::Api::NotificationDelivery' in the client's file scope collides"},
        // ... and those of the classes a client program includes beside the client, globally too.
        {"Tamrix.Api", "message ReceiveTurn { uint32 a = 1; }\n" + x, "client",
         "'Tamrix::Api::ReceiveTurn' in the client's file scope collides"},
        {"", "enum eZoWait { A = 0; }\n" + x, "client",
         "'eZoWait' in the client's file scope collides with 'eZoWait' declared in X.proto"},
        // protoc's bounds of an open enum of the held schemas.
        {"Tamrix.Api", "message ErrorCodes_INT_MAX_SENTINEL_DO_NOT_USE_ {}\n" + x, "server",
         "'Tamrix::Api::ErrorCodes_INT_MAX_SENTINEL_DO_NOT_USE_' in the server stub's file scope "
         "collides"},
        {"Tamrix.Api.IRouterClient", x, "client",
         "'Tamrix::Api::IRouterClient' in the client's file scope collides with package "
         "Tamrix.Api.IRouterClient"},
        // The client class meets the library's classes in the service's namespace.
        {"Tamrix.Api", svc("IRouter"), "client",
         "'Tamrix::Api::IRouterClient' in the client's file scope collides with service IRouter"},
        {"Tamrix.Api", svc("Router"), "client",
         "'Tamrix::Api::RouterClient' in the client's file scope collides with service Router"},
        // protoc's global names of the included schemas.
        {"TableStruct_Frame_2eproto", x, "server",
         "'TableStruct_Frame_2eproto' in the server stub's file scope collides with package "
         "TableStruct_Frame_2eproto"},
        {"descriptor_table_Errors_2eproto.x", x, "client",
         "'descriptor_table_Errors_2eproto' in the client's file scope collides with package "
         "descriptor_table_Errors_2eproto.x"},
        // Nested declarations, under the names protoc flattens them to.
        {"Tamrix.Api", "message ERROR { enum PROTOCOL { PROTOCOL_UNSET = 0; SERVER = 1; } }\n" + x,
         "server",
         "'Tamrix::Api::ERROR_PROTOCOL_SERVER' in the server stub's file scope collides with "
         "'Tamrix.Api.ERROR_PROTOCOL_SERVER' (of Tamrix.Api.ERROR.SERVER) declared in X.proto"},
        {"Tamrix.Api", "message SUB { enum ERROR { NONE = 0; } }\n" + x, "client",
         "'Tamrix::Api::SUB_ERROR_NONE' in the client's file scope collides"},
        {"Tamrix.Api", "message METHOD { message FAILED {} }\n" + x, "server",
         "'Tamrix::Api::METHOD_FAILED' in the server stub's file scope collides with "
         "'Tamrix.Api.METHOD_FAILED' (of Tamrix.Api.METHOD.FAILED)"},
        {"Tamrix.Api", "message ERROR { message NONE {} }\n" + x, "client",
         "'Tamrix::Api::ERROR_NONE' in the client's file scope collides"},
        {"Tamrix.Api", "message ERROR { enum NONE { Z = 0; } }\n" + x, "server",
         "'Tamrix::Api::ERROR_NONE' in the server stub's file scope collides"},
        {"Tamrix.Api", "message SUB { message ERROR { message NONE {} } }\n" + x, "server",
         "'Tamrix::Api::SUB_ERROR_NONE' in the server stub's file scope collides"},
        {"", "message TableStruct { message Frame_2eproto {} }\n" + x, "server",
         "'TableStruct_Frame_2eproto' in the server stub's file scope collides with "
         "'TableStruct_Frame_2eproto' (of TableStruct.Frame_2eproto)"},
        {"", "message descriptor_table { message Frame_2eproto {} }\n" + x, "client",
         "'descriptor_table_Frame_2eproto' in the client's file scope collides"},
    };
    for (auto const& c : cases) {
        EXPECT_NE(Run(c.body, c.params, c.package), 0) << c.package << ": " << c.body;
        EXPECT_NE(log.find("X.proto: service "), std::string::npos) << log;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.package << ": " << c.body << log;
    }
    EXPECT_NE(RunSchema("syntax = \"proto3\";\nmessage TableStruct_Frame_2eproto { uint32 a = 1; "
                        "}\nservice X {\n  rpc A(TableStruct_Frame_2eproto) returns "
                        "(TableStruct_Frame_2eproto);\n}\n",
                        "server,client,service_id=40"),
              0);
    EXPECT_NE(log.find("X.proto: service X: the generated code: 'TableStruct_Frame_2eproto' in the "
                       "server stub's file scope collides with 'TableStruct_Frame_2eproto' "
                       "declared in X.proto"),
              std::string::npos)
        << log;
    EXPECT_NE(RunSchema("syntax = \"proto3\";\npackage Tamrix;\nmessage Api { uint32 a = 1; }\n"
                        "service X {\n  rpc A(Api) returns (Api);\n}\n",
                        "server,service_id=40"),
              0);
    EXPECT_NE(log.find("'Tamrix::Api' in the server stub's file scope collides with 'Tamrix.Api' "
                       "declared in X.proto"),
              std::string::npos)
        << log;
    // The same declarations, imported, are the headers' own; other packages of Tamrix.Api join
    // its namespaces.
    EXPECT_EQ(Run("import \"Error.proto\";\nimport \"Frame.proto\";\nservice X {\n"
                  "  option (service_id) = 40;\n  rpc A(Frame) returns (Error);\n}\n",
                  "server,client", "Tamrix.Api"),
              0)
        << log;
    EXPECT_EQ(Run("message Other { uint32 a = 1; }\n" + x, "server,client", "Tamrix.Api.Common"), 0)
        << log;
    // Nested under other names, the held names flatten to names of their own.
    EXPECT_EQ(Run("message Sub { enum Error { E_NONE = 0; } enum ErrorCodes { C_NONE = 0; } }\n"
                  "message Wrap { message Header {} }\n" + x,
                  "server,client", "Tamrix.Api"),
              0)
        << log;
}

// A refusal names the file once, with the line and column (from 1) where what it refuses is
// declared, as a compiler does: the rpc, else the service, or the package statement.
TEST_F(RpcGenerator, RefusalsNameTheFileOnceWithLineAndColumn) {
    // Lines 1 to 4.
    std::string const head =
        "syntax = \"proto3\";\npackage Tamrix.Api.X;\nimport \"Common.proto\";\n"
        "import \"TamrixOptions.proto\";\n";
    std::string const svc = "service X {\n  option (service_id) = 40;\n";  // lines 5-6
    struct Case {
        std::string schema;
        char const* params;
        char const* refusal;  // the whole line after "--tamrix_out: "
    };
    Case const cases[] = {
        {head + svc + Rpc("A", 1) +
             "  rpc Feed(Tamrix.Api.Common.Empty) returns (stream Tamrix.Api.Common.Empty);\n}\n",
         "server", "X.proto:8:3: service X: rpc Feed streams; only unary rpcs are served"},
        {head + svc + Rpc("A", 1) + Rpc("delete", 2) + "}\n", "client",
         "X.proto:8:3: service X: rpc delete: a C++ keyword cannot name the generated members; "
         "rename the rpc"},
        {head + svc + Rpc("A", 1) + Rpc("A_async", 2) + "}\n", "client",
         "X.proto:7:3: service X: rpc A: 'A_async' in the client class collides with rpc "
         "A_async; rename it"},
        {"syntax = \"proto3\";\nimport \"TamrixOptions.proto\";\nmessage Row { uint32 a = 1; }\n"
         "service X {\n  option (Tamrix.Api.service_id) = 40;\n  rpc A(Row) returns (Row);\n}\n",
         "server",
         "X.proto:4:1: service X: the generated code: 'Row' in the server stub's file scope "
         "collides with 'Row' declared in X.proto; rename one of them"},
        // A name made from the service's own: the service is named once.
        {"syntax = \"proto3\";\nimport \"TamrixOptions.proto\";\n"
         "message XServer { uint32 a = 1; }\nservice X {\n  option (Tamrix.Api.service_id) = 40;\n"
         "  rpc A(XServer) returns (XServer);\n}\n",
         "server",
         "X.proto:4:1: service X: 'XServer' in the server stub's file scope collides with "
         "'XServer' declared in X.proto; rename one of them"},
        {head + svc + Rpc("A", 1) + Rpc("Unsubscribe", 2, "Tamrix.Api.Common.NotificationHandle") +
             "}\n",
         "server", "X.proto:8:3: service X: Unsubscribe without any subscription"},
        {head + svc + Rpc("A", 1) + "}\n\n  service Y {\n  option (service_id) = 40;\n" +
             Rpc("A", 1) + "}\n",
         "server", "X.proto:10:3: service Y: service id 40 is used by service X too"},
        {"syntax = \"proto3\";\nimport \"Common.proto\";\n\npackage Acme.class;\n"
         "service X {\n  rpc A(Tamrix.Api.Common.Empty) returns (Tamrix.Api.Common.Empty);\n}\n",
         "server,service_id=40",
         "X.proto:4:1: service X: package Acme.class: part 'class' is a C++ keyword and cannot "
         "name a namespace"},
    };
    for (auto const& c : cases) {
        EXPECT_NE(RunSchema(c.schema, c.params), 0) << c.refusal;
        EXPECT_EQ(output, "--tamrix_out: " + std::string(c.refusal) + "\n") << c.schema;
    }
}

TEST_F(RpcGenerator, NumbersRpcsByPositionWhenTheSchemaCarriesNoOptions) {
    ASSERT_EQ(
        Run("service X {\n"
            "  rpc Refresh(Tamrix.Api.Common.Empty) returns (Tamrix.Api.Common.Empty);\n"
            "  rpc RefreshCommand(Tamrix.Api.Common.Empty) returns (Tamrix.Api.Common.Empty);\n"
            "}\n",
            "server,service_id=15"),
        0)
        << log;
    std::string const header = Read("XServerRpc.h");
    std::string const source = Read("XServerRpc.cc");
    EXPECT_NE(header.find("kServiceId = 15;"), std::string::npos);
    EXPECT_NE(header.find("class XServer : public ::ZoApiService"), std::string::npos);
    EXPECT_NE(source.find("{1, \"Refresh\", ZoStubRole::kHandler"), std::string::npos);
    EXPECT_NE(source.find("{2, \"RefreshCommand\", ZoStubRole::kHandler"), std::string::npos);
}

// A service of `topics` notification topics and Unsubscribe.
std::string TopicService(int topics) {
    std::string body = "message Change { uint32 a = 1; }\nservice X {\n  option (service_id) = 40;\n";
    for (int t = 1; t <= topics; ++t) {
        body += Rpc("OnNotificationTopic" + std::to_string(t), t,
                    "Tamrix.Api.Common.NotificationOptions", "Tamrix.Api.Common.NotificationHandle",
                    " option (notification) = \"Change\";");
    }
    return body + Rpc("Unsubscribe", topics + 1, "Tamrix.Api.Common.NotificationHandle") + "}\n";
}

// Every topic's decoder and Unsubscribe need all of the stub's subscription maps: the stub lists
// them once, so that it grows in proportion to its topics.
TEST_F(RpcGenerator, ServerStubGrowsInProportionToItsTopics) {
    std::map<int, size_t> bytes;
    for (int topics : {100, 400}) {
        ASSERT_EQ(Run(TopicService(topics), "server"), 0) << log;
        bytes[topics] = Read("XServerRpc.h").size() + Read("XServerRpc.cc").size();
    }
    EXPECT_LE(bytes[400], 4.2 * static_cast<double>(bytes[100]))
        << bytes[100] << " bytes at 100 topics, " << bytes[400] << " at 400";
}

// A build rule names the services it declares files for; the file's others are other rules'.
TEST_F(RpcGenerator, WritesTheNamedServicesOnly) {
    std::string const body = "service X {\n  option (service_id) = 40;\n" + Rpc("A", 1) +
                             "}\nservice Y {\n  option (service_id) = 41;\n" + Rpc("A", 1) +
                             "}\nservice Z {\n  option (service_id) = 42;\n" + Rpc("A", 1) + "}\n";
    ASSERT_EQ(Run(body, "server,client,parts=2,service=Y,service=Z"), 0) << log;
    std::set<std::string> written;
    for (auto const& entry : fs::directory_iterator(dir / "out")) {
        written.insert(entry.path().filename().string());
    }
    EXPECT_EQ(written,
              (std::set<std::string>{"YClient.h", "YClient.cc", "YClient_part2.cc", "YServerRpc.h",
                                     "YServerRpc.cc", "YServerRpc_part2.cc", "ZClient.h",
                                     "ZClient.cc", "ZClient_part2.cc", "ZServerRpc.h",
                                     "ZServerRpc.cc", "ZServerRpc_part2.cc"}));
}

TEST_F(RpcGenerator, SpreadsHandlersOverTheRequestedParts) {
    std::string body = "service X {\n  option (service_id) = 40;\n";
    for (int i = 1; i <= 7; ++i) body += Rpc("M" + std::to_string(i), i);
    ASSERT_EQ(Run(body + "}\n", "server,parts=3"), 0) << log;
    std::string const parts[] = {Read("XServerRpc.cc"), Read("XServerRpc_part2.cc"),
                                 Read("XServerRpc_part3.cc")};
    EXPECT_NE(parts[0].find("XServer::M1("), std::string::npos);
    EXPECT_NE(parts[1].find("XServer::M4("), std::string::npos);
    EXPECT_NE(parts[2].find("XServer::M7("), std::string::npos);
    EXPECT_EQ(parts[2].find("XServer::Init("), std::string::npos);  // tables stay in the first
}

}  // namespace
