#include "tools/RpcNames.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <utility>
#include <vector>

#include "tools/RpcIncluded.h"

namespace tamrix_gen {

namespace {

// What a row's name is made from.
enum class From {
    kFixed,    // the row's text itself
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
    {NameScope::kServerFile, From::kFixed, "ZoApiService", ""},
    {NameScope::kServerFile, From::kFixed, "ZoApiRouter", ""},
    {NameScope::kServerFile, From::kFixed, "ZoServiceStub", ""},
    {NameScope::kServerFile, From::kFixed, "ZoStubRole", ""},
    {NameScope::kServerFile, From::kFixed, "ReturnStatus", ""},
    {NameScope::kServerFile, From::kFixed, "ZoSubscriptionMap", ""},
    {NameScope::kServerFile, From::kFixed, "ZoStubFunction", ""},
    {NameScope::kServerFile, From::kFixed, "ClientConnectionHandle", ""},
    {NameScope::kServerFile, From::kFixed, "eConnectionKind", ""},
    {NameScope::kServerFile, From::kFixed, "eConnectionType", ""},
    {NameScope::kServerFile, From::kFixed, "ITransportServer", ""},
    {NameScope::kServerFile, From::kFixed, "zoapi", ""},
    {NameScope::kServerFile, From::kFixed, "Tamrix", "", true},
    {NameScope::kServerFile, From::kFixed, "google", "", true},
    {NameScope::kServerFile, From::kIncluded, "", ""},
    // ... and those the server library's headers declare in Tamrix::Api.
    {NameScope::kServerFile, From::kFixed, "Tamrix.Api.FrameTypes", ""},
    {NameScope::kServerFile, From::kFixed, "Tamrix.Api.FRAME_TYPE_REQUEST", ""},
    {NameScope::kServerFile, From::kFixed, "Tamrix.Api.FRAME_TYPE_RESPONSE", ""},
    {NameScope::kServerFile, From::kFixed, "Tamrix.Api.FRAME_TYPE_NOTIFICATION", ""},
    {NameScope::kServerFile, From::kFixed, "Tamrix.Api.HeaderWords", ""},
    {NameScope::kServerFile, From::kFixed, "Tamrix.Api.HeaderInfo", ""},
    {NameScope::kServerFile, From::kFixed, "Tamrix.Api.ZError", ""},
    {NameScope::kServerFile, From::kFixed, "Tamrix.Api.ErrorCodeText", ""},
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
    {NameScope::kClientFile, From::kFixed, "Tamrix", "", true},
    {NameScope::kClientFile, From::kFixed, "google", "", true},
    {NameScope::kClientFile, From::kIncluded, "", ""},
    {NameScope::kClientFile, From::kFixed, "Tamrix.Api.ClientCall", ""},
    {NameScope::kClientFile, From::kFixed, "Tamrix.Api.IRouterClient", ""},
    {NameScope::kClientFile, From::kFixed, "Tamrix.Api.RouterClientSendOptions", ""},
    {NameScope::kClientFile, From::kFixed, "Tamrix.Api.NotificationHandler", ""},
    {NameScope::kClientFile, From::kFixed, "Tamrix.Api.NotificationDelivery", ""},
    {NameScope::kClientFile, From::kFixed, "Tamrix.Api.AbstractCallbackFunction", ""},
    {NameScope::kClientFile, From::kFixed, "Tamrix.Api.CallbackFunction", ""},
    {NameScope::kClientFile, From::kFixed, "Tamrix.Api.detail", ""},
    {NameScope::kClientFile, From::kFixed, "Tamrix.Api.RouterClient", ""},
    {NameScope::kClientFile, From::kFixed, "Tamrix.Api.RouterClientOptions", ""},
    {NameScope::kClientFile, From::kFixed, "Tamrix.Api.ITransportClient", ""},
    {NameScope::kClientFile, From::kFixed, "Tamrix.Api.TransportClientTcp", ""},
    {NameScope::kClientFile, From::kFixed, "Tamrix.Api.TransportClientUdp", ""},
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
bool FromSchema(Row const& row) { return row.from != From::kFixed && row.from != From::kIncluded; }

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
};

// Every name a row yields for `service`.
std::vector<Made> Expand(Row const& row, RpcService const& service) {
    std::vector<Made> names;
    auto add = [&](std::string const& base, std::string const& origin) {
        names.push_back({row.prefix + base + row.suffix, origin, row.opensNamespace});
    };
    switch (row.from) {
        case From::kFixed:
            names.push_back({row.prefix, "the generated code", row.opensNamespace});
            break;
        case From::kIncluded:
            for (auto const& n : IncludedNames()) {
                names.push_back({n.name, "the generated code", n.isNamespace});
            }
            break;
        case From::kService:
            add(service.name, "service " + service.name);
            break;
        case From::kRpc:
        case From::kServed:
        case From::kMethod:
            for (auto const& m : service.methods) {
                if (row.from == From::kServed && m.role == RpcRole::kSubscription) continue;
                if (row.from == From::kMethod && m.role != RpcRole::kHandler) continue;
                add(m.name, "rpc " + m.name);
            }
            break;
        case From::kTopic:
            for (auto const* t : service.Topics()) add(t->topic, "rpc " + t->name);
            break;
    }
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

bool CheckNames(RpcService const& service, RpcParts parts,
                std::function<Declared(NameScope, std::string const&)> const& taken,
                std::string* error) {
    std::string const where = service.protoFile + ": service " + service.name + ": ";
    // -> origin; by the full name in its scope, so that the service's namespace meets the file
    // scope's names of that namespace (a client of package Tamrix.Api, or without package).
    std::map<std::pair<NameScope, std::string>, std::string> seen;
    auto const key = [&](NameScope scope, std::string const& name) {
        if (scope != NameScope::kClientNamespace) return std::make_pair(scope, name);
        return std::make_pair(NameScope::kClientFile, service.protoPackage.empty()
                                                          ? name
                                                          : service.protoPackage + "." + name);
    };
    auto check = [&](Row const& row) {
        if (!InParts(row.scope, parts)) return true;
        for (auto const& [name, origin, isNamespace] : Expand(row, service)) {
            std::string const named =
                where + origin + ": '" + Cpp(name) + "' " + ScopeText(row.scope);
            if (FromSchema(row) && !IsIdentifier(name)) {
                *error = named + " is no C++ identifier; rename it";
                return false;
            }
            if (FromSchema(row) && IsReservedName(name)) {
                *error = named +
                         " would be a name reserved in C++ (a double underscore, or an "
                         "underscore and a capital first); rename it";
                return false;
            }
            if (FromSchema(row) && IsMacroName(name)) {
                *error = named +
                         " is a macro of the headers the generated code includes (or of the "
                         "compiler); rename it";
                return false;
            }
            auto const [at, fresh] = seen.emplace(key(row.scope, name), origin);
            if (!fresh && at->second != origin) {
                *error = named + " collides with " + at->second + "; rename it";
                return false;
            }
            Declared const other = taken(row.scope, name);
            if (!other.what.empty() && !(other.isNamespace && isNamespace)) {
                *error = named + " collides with " + other.what + "; rename one of them";
                return false;
            }
        }
        return true;
    };
    // The fixed names first, so that a clash names the rpc that meets them.
    for (Row const& row : kFixed) {
        if (!check(row)) return false;
    }
    for (Row const& row : kDerived) {
        if (!check(row)) return false;
    }
    return true;
}

}  // namespace tamrix_gen
