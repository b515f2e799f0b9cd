#include "tools/RpcNames.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <unordered_map>
#include <vector>

#include "tools/RpcIncluded.h"

namespace tamrix_gen {

namespace {

// What a row's name is made from.
enum class From {
    kFixed,    // the row's text itself: the generated code's own names and class members
    kDeclared, // the row's text itself: a file-scope name of the project's headers it includes
    kService,  // the service name
    kRpc,      // every rpc
    kServed,   // every rpc that is not a subscription
    kMethod,   // every rpc served by a handler
    kTopic,    // every subscription's topic
    kIncluded, // every name the included schemas' headers declare (RpcIncluded)
};

struct Row {
    NameScope scope;
    From from;
    char const* prefix;  // kFixed: the whole name (dots between namespaces, "Tamrix.Api.X")
    char const* suffix;
    bool opensNamespace = false;  // a namespace that a package of the same name joins
};

// Rows named by NameId, in its order.
constexpr Row kDerived[] = {
    {NameScope::kServerClass, From::kService, "", "Server"},
    {NameScope::kServerClass, From::kServed, "", ""},
    {NameScope::kServerClass, From::kRpc, "cb", ""},
    {NameScope::kServerClass, From::kTopic, "Notify", ""},
    {NameScope::kServerClass, From::kTopic, "IsThere", "SubscribedNotif"},
    {NameScope::kServerClass, From::kTopic, "", "Subscriptions"},
    {NameScope::kClientClass, From::kService, "", "Client"},
    {NameScope::kClientClass, From::kRpc, "", ""},
    {NameScope::kClientClass, From::kMethod, "", "_async"},
    {NameScope::kClientClass, From::kMethod, "", "_callback"},
};

// The emitters' own members, the base's members and the types named unqualified in each scope.
constexpr Row kFixed[] = {
    // <Svc>Server
    {NameScope::kServerClass, From::kFixed, "kServiceId", ""},
    {NameScope::kServerClass, From::kFixed, "Init", ""},
    {NameScope::kServerClass, From::kFixed, "FunctionTable", ""},
    {NameScope::kServerClass, From::kFixed, "cbCleanupNotification", ""},
    {NameScope::kServerClass, From::kFixed, "subscriptionMaps", ""},
    {NameScope::kServerClass, From::kFixed, "Decoder", ""},
    {NameScope::kServerClass, From::kFixed, "RegisterFunction", ""},
    {NameScope::kServerClass, From::kFixed, "OnMessage", ""},
    {NameScope::kServerClass, From::kFixed, "Exit", ""},
    {NameScope::kServerClass, From::kFixed, "RequestDeviceId", ""},
    {NameScope::kServerClass, From::kFixed, "SetMaxSubscriptionsPerConnection", ""},
    {NameScope::kServerClass, From::kFixed, "removeNotification", ""},
    {NameScope::kServerClass, From::kFixed, "ErrorAnswer", ""},
    {NameScope::kServerClass, From::kFixed, "router", ""},
    {NameScope::kServerClass, From::kFixed, "serviceId", ""},
    {NameScope::kServerClass, From::kFixed, "serviceVersion", ""},
    {NameScope::kServerClass, From::kFixed, "functions", ""},
    {NameScope::kServerClass, From::kFixed, "sessionValidity", ""},
    {NameScope::kServerClass, From::kFixed, "subscriptionLimit", ""},
    // <Svc>ServerRpc.cc: its own names and the global ones of the headers a stub includes (the
    // server library keeps its other helpers in namespace zoapi, which no package may join). A
    // schema without package declares its top-level names here too, and every package its first
    // part; none of these has an underscore, so a nested type (Outer_Inner) cannot meet them.
    {NameScope::kServerFile, From::kService, "", "Server"},
    {NameScope::kServerFile, From::kFixed, "Row", ""},
    {NameScope::kServerFile, From::kFixed, "kRows", ""},
    {NameScope::kServerFile, From::kDeclared, "ZoApiService", ""},
    {NameScope::kServerFile, From::kDeclared, "ZoApiRouter", ""},
    {NameScope::kServerFile, From::kDeclared, "ZoServiceStub", ""},
    {NameScope::kServerFile, From::kDeclared, "ZoStubRole", ""},
    {NameScope::kServerFile, From::kDeclared, "ReturnStatus", ""},
    {NameScope::kServerFile, From::kDeclared, "ZoSubscriptionMap", ""},
    {NameScope::kServerFile, From::kDeclared, "ZoSubscriptionMaps", ""},
    {NameScope::kServerFile, From::kDeclared, "ZoStubFunction", ""},
    {NameScope::kServerFile, From::kDeclared, "ClientConnectionHandle", ""},
    {NameScope::kServerFile, From::kDeclared, "eConnectionKind", ""},
    {NameScope::kServerFile, From::kDeclared, "eConnectionType", ""},
    {NameScope::kServerFile, From::kDeclared, "ITransportServer", ""},
    {NameScope::kServerFile, From::kDeclared, "zoapi", ""},
    {NameScope::kServerFile, From::kDeclared, "Tamrix", "", true},
    {NameScope::kServerFile, From::kDeclared, "google", "", true},
    {NameScope::kServerFile, From::kIncluded, "", ""},
    // ... and those the server library's headers declare in Tamrix::Api.
    {NameScope::kServerFile, From::kDeclared, "Tamrix.Api.FrameTypes", ""},
    {NameScope::kServerFile, From::kDeclared, "Tamrix.Api.FRAME_TYPE_REQUEST", ""},
    {NameScope::kServerFile, From::kDeclared, "Tamrix.Api.FRAME_TYPE_RESPONSE", ""},
    {NameScope::kServerFile, From::kDeclared, "Tamrix.Api.FRAME_TYPE_NOTIFICATION", ""},
    {NameScope::kServerFile, From::kDeclared, "Tamrix.Api.HeaderWords", ""},
    {NameScope::kServerFile, From::kDeclared, "Tamrix.Api.HeaderInfo", ""},
    {NameScope::kServerFile, From::kDeclared, "Tamrix.Api.ZError", ""},
    {NameScope::kServerFile, From::kDeclared, "Tamrix.Api.ErrorCodeText", ""},
    {NameScope::kServerFile, From::kDeclared, "Tamrix.Api.functionUid", ""},
    {NameScope::kServerFile, From::kDeclared, "Tamrix.Api.functionUidServiceId", ""},
    {NameScope::kServerFile, From::kDeclared, "Tamrix.Api.functionUidFunctionId", ""},
    // <Svc>Client
    {NameScope::kClientClass, From::kFixed, "kServiceId", ""},
    {NameScope::kClientClass, From::kFixed, "none", ""},
    {NameScope::kClientClass, From::kFixed, "getUniqueFctId", ""},
    {NameScope::kClientClass, From::kFixed, "notificationHandler", ""},
    {NameScope::kClientClass, From::kFixed, "routerClient", ""},
    {NameScope::kClientClass, From::kFixed, "notificationRegistration", ""},
    // The service's namespace
    {NameScope::kClientNamespace, From::kService, "", "Client"},
    {NameScope::kClientNamespace, From::kFixed, "none", ""},
    // <Svc>Client.h/.cc: the global names of the headers a client includes, and those the
    // client library declares in Tamrix::Api (with the classes a client program includes beside
    // the generated client), where a client of package Tamrix.Api lives too.
    {NameScope::kClientFile, From::kDeclared, "Tamrix", "", true},
    {NameScope::kClientFile, From::kDeclared, "google", "", true},
    {NameScope::kClientFile, From::kIncluded, "", ""},
    {NameScope::kClientFile, From::kDeclared, "Tamrix.Api.ClientCall", ""},
    {NameScope::kClientFile, From::kDeclared, "Tamrix.Api.IRouterClient", ""},
    {NameScope::kClientFile, From::kDeclared, "Tamrix.Api.RouterClientSendOptions", ""},
    {NameScope::kClientFile, From::kDeclared, "Tamrix.Api.NotificationHandler", ""},
    {NameScope::kClientFile, From::kDeclared, "Tamrix.Api.NotificationDelivery", ""},
    {NameScope::kClientFile, From::kDeclared, "Tamrix.Api.AbstractCallbackFunction", ""},
    {NameScope::kClientFile, From::kDeclared, "Tamrix.Api.CallbackFunction", ""},
    {NameScope::kClientFile, From::kDeclared, "Tamrix.Api.detail", ""},
    {NameScope::kClientFile, From::kDeclared, "Tamrix.Api.RouterClient", ""},
    {NameScope::kClientFile, From::kDeclared, "Tamrix.Api.RouterClientOptions", ""},
    {NameScope::kClientFile, From::kDeclared, "Tamrix.Api.ITransportClient", ""},
    {NameScope::kClientFile, From::kDeclared, "Tamrix.Api.TransportClientTcp", ""},
    {NameScope::kClientFile, From::kDeclared, "Tamrix.Api.TransportClientUdp", ""},
    {NameScope::kClientFile, From::kDeclared, "Tamrix.Api.HeaderInfo", ""},
    {NameScope::kClientFile, From::kDeclared, "Tamrix.Api.CallbackTimeoutStruct", ""},
    {NameScope::kClientFile, From::kDeclared, "Tamrix.Api.ResponseSlot", ""},
    {NameScope::kClientFile, From::kDeclared, "Tamrix.Api.FrameHandler", ""},
    {NameScope::kClientFile, From::kDeclared, "Tamrix.Api.ReceiveTurn", ""},
    {NameScope::kClientFile, From::kDeclared, "Tamrix.Api.ReceiveThread", ""},
    {NameScope::kClientFile, From::kDeclared, "Tamrix.Api.ReplaceableFunction", ""},
    {NameScope::kClientFile, From::kDeclared, "Tamrix.Api.ClientSocket", ""},
    {NameScope::kClientFile, From::kDeclared, "Tamrix.Api.ResolveIpv4Before", ""},
    {NameScope::kClientFile, From::kDeclared, "Tamrix.Api.kCutCheckInterval", ""},
    {NameScope::kClientFile, From::kDeclared, "Tamrix.Api.TransportNotConnected", ""},
    {NameScope::kClientFile, From::kDeclared, "TamrixTcpUtilities", ""},
    {NameScope::kClientFile, From::kDeclared, "ZoWaitFor", ""},
    {NameScope::kClientFile, From::kDeclared, "ZoWakeEvent", ""},
    {NameScope::kClientFile, From::kDeclared, "ZoMicrosecondsUntil", ""},
    {NameScope::kClientFile, From::kDeclared, "eZoWait", ""},
};

// Sorted; written by MacroNames.cmake when the plugin is built.
constexpr char const* kMacros[] = {
#include "tools/RpcMacros.inc"
};

char const* ScopeText(NameScope scope) {
    switch (scope) {
        case NameScope::kServerClass:
            return "in the server stub class";
        case NameScope::kServerFile:
            return "in the server stub's file scope";
        case NameScope::kClientClass:
            return "in the client class";
        case NameScope::kClientNamespace:
            return "in the client's namespace";
        case NameScope::kClientFile:
            return "in the client's file scope";
    }
    return "";
}

// Whether `name` is a C++ identifier (a proto name is one unless it starts with a digit).
bool IsIdentifier(std::string const& name) {
    auto const letter = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    };
    return !name.empty() && letter(name[0]) && std::all_of(name.begin(), name.end(), [&](char c) {
        return letter(c) || (c >= '0' && c <= '9');
    });
}

// Whether a row's names are made from the schema's (the others are right as written).
bool FromSchema(Row const& row) {
    return row.from != From::kFixed && row.from != From::kDeclared && row.from != From::kIncluded;
}

// "Tamrix.Api.Error" as C++ writes it.
std::string Cpp(std::string name) {
    for (size_t at = name.find('.'); at != std::string::npos; at = name.find('.', at)) {
        name.replace(at, 1, "::");
    }
    return name;
}

// Whether `scope` belongs to one of `parts`.
bool InParts(NameScope scope, RpcParts parts) {
    bool const server = scope == NameScope::kServerClass || scope == NameScope::kServerFile;
    return server ? parts.server : parts.client;
}

struct Made {
    std::string name;
    std::string origin;
    bool isNamespace;
    std::string place;  // of the rpc or service made from; empty: the generated code's own
};

// Every name a row yields for `service`, but for the rows of the generated code's own names
// (GeneratedCodeNames holds those).
std::vector<Made> Expand(Row const& row, RpcService const& service) {
    std::vector<Made> names;
    auto add = [&](std::string const& base, std::string const& origin, std::string const& place) {
        names.push_back({row.prefix + base + row.suffix, origin, row.opensNamespace, place});
    };
    switch (row.from) {
        case From::kFixed:
        case From::kDeclared:
        case From::kIncluded:
            break;
        case From::kService:
            add(service.name, "service " + service.name, service.place);
            break;
        case From::kRpc:
        case From::kServed:
        case From::kMethod:
            for (auto const& m : service.methods) {
                if (row.from == From::kServed && m.role == RpcRole::kSubscription) continue;
                if (row.from == From::kMethod && m.role != RpcRole::kHandler) continue;
                add(m.name, "rpc " + m.name, m.place);
            }
            break;
        case From::kTopic:
            for (auto const* t : service.Topics()) add(t->topic, "rpc " + t->name, t->place);
            break;
    }
    return names;
}

// "<scope>\n<name>": a key for lookups by hash.
std::string Key(NameScope scope, std::string const& name) {
    return std::to_string(static_cast<int>(scope)) + "\n" + name;
}

// The names of the generated code's own rows (kFixed and kIncluded), built once, since they are
// the same for every service: by row of kFixed, and each name's key -> its first row.
struct GeneratedCode {
    std::vector<std::vector<Made>> byRow;
    std::unordered_map<std::string, size_t> firstRow;
};

GeneratedCode const& GeneratedCodeNames() {
    static GeneratedCode const names = [] {
        GeneratedCode all;
        all.byRow.resize(std::size(kFixed));
        for (size_t r = 0; r < std::size(kFixed); ++r) {
            Row const& row = kFixed[r];
            auto& names = all.byRow[r];
            if (row.from == From::kFixed || row.from == From::kDeclared) {
                names.push_back({row.prefix, "the generated code", row.opensNamespace, ""});
            } else if (row.from == From::kIncluded) {
                for (auto const& n : IncludedNames()) {
                    names.push_back({n.name, "the generated code", n.isNamespace, ""});
                }
            }
            for (auto const& n : names) all.firstRow.emplace(Key(row.scope, n.name), r);
        }
        return all;
    }();
    return names;
}

}  // namespace

static_assert(std::size(kDerived) == static_cast<size_t>(NameId::kClientCallback) + 1,
              "one row of kDerived for each NameId");

std::string Name(NameId id, std::string const& base) {
    Row const& row = kDerived[static_cast<int>(id)];
    return row.prefix + base + row.suffix;
}

bool IsReservedName(std::string const& name) {
    return name.find("__") != std::string::npos ||
           (name.size() >= 2 && name[0] == '_' && name[1] >= 'A' && name[1] <= 'Z');
}

bool IsMacroName(std::string const& name) {
    return std::binary_search(std::begin(kMacros), std::end(kMacros), name.c_str(),
                              [](char const* a, char const* b) { return std::strcmp(a, b) < 0; });
}

bool IsGeneratedCodeName(NameScope scope, std::string const& name) {
    return GeneratedCodeNames().firstRow.count(Key(scope, name)) != 0;
}

std::vector<std::string> HeaderDeclaredNames(NameScope scope) {
    std::vector<std::string> names;
    for (Row const& row : kFixed) {
        if (row.scope == scope && row.from == From::kDeclared) names.push_back(row.prefix);
    }
    return names;
}

bool CheckNames(RpcService const& service, RpcParts parts,
                std::function<Declared(NameScope, std::string const&)> const& taken,
                std::string* error) {
    GeneratedCode const& generated = GeneratedCodeNames();
    // Names are compared by their full name in their scope, so that the service's namespace meets
    // the file scope's names of that namespace (a client of package Tamrix.Api, or without
    // package).
    auto const key = [&](NameScope scope, std::string const& name) {
        if (scope != NameScope::kClientNamespace) return Key(scope, name);
        return Key(NameScope::kClientFile,
                   service.protoPackage.empty() ? name : service.protoPackage + "." + name);
    };
    // Whether a row before `row` yields the generated code's own name `name` under that key.
    auto const generatedBefore = [&](size_t row, NameScope scope, std::string const& name) {
        auto const before = [&](std::string const& k) {
            auto const at = generated.firstRow.find(k);
            return at != generated.firstRow.end() && at->second < row;
        };
        return before(key(scope, name)) ||
               (scope == NameScope::kClientNamespace && before(Key(scope, name)));
    };
    auto const fail = [&](Made const& made, NameScope scope, std::string const& what) {
        std::string const prefix = "service " + service.name;
        // A name made from the service's own has the prefix for origin: named once.
        std::string const origin = made.origin == prefix ? "" : made.origin + ": ";
        *error = (made.place.empty() ? service.place : made.place) + ": " + prefix + ": " + origin +
                 "'" + Cpp(made.name) + "' " + ScopeText(scope) + " " + what;
        return false;
    };
    // Names made from the schema's so far, by key -> origin.
    std::unordered_map<std::string, std::string> seen;
    auto check = [&](size_t r, Row const& row) {
        if (!InParts(row.scope, parts)) return true;
        bool const fromSchema = FromSchema(row);
        std::vector<Made> const made = fromSchema ? Expand(row, service) : std::vector<Made>{};
        for (Made const& m : fromSchema ? made : generated.byRow[r]) {
            if (fromSchema && !IsIdentifier(m.name)) {
                return fail(m, row.scope, "is no C++ identifier; rename it");
            }
            if (fromSchema && IsReservedName(m.name)) {
                return fail(m, row.scope,
                            "would be a name reserved in C++ (a double underscore, or an "
                            "underscore and a capital first); rename it");
            }
            if (fromSchema && IsMacroName(m.name)) {
                return fail(m, row.scope,
                            "is a macro of the headers the generated code includes (or of the "
                            "compiler); rename it");
            }
            std::string const k = key(row.scope, m.name);
            if (fromSchema && generatedBefore(r, row.scope, m.name)) {
                return fail(m, row.scope, "collides with the generated code; rename it");
            }
            auto const at = seen.find(k);
            if (at != seen.end() && at->second != m.origin) {
                return fail(m, row.scope, "collides with " + at->second + "; rename it");
            }
            if (fromSchema) seen.emplace(k, m.origin);
            Declared const other = taken(row.scope, m.name);
            if (!other.what.empty() && !(other.isNamespace && m.isNamespace)) {
                return fail(m, row.scope, "collides with " + other.what + "; rename one of them");
            }
        }
        return true;
    };
    // The fixed names first, so that a clash names the rpc that meets them.
    for (size_t r = 0; r < std::size(kFixed); ++r) {
        if (!check(r, kFixed[r])) return false;
    }
    for (Row const& row : kDerived) {
        if (!check(std::size(kFixed), row)) return false;
    }
    return true;
}

}  // namespace tamrix_gen
