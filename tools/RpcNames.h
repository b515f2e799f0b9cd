// RpcNames: the one table of the names the generated code declares, or relies on, inside each
// C++ scope it writes into. The emitters take every name they derive from a service, rpc or
// topic from it (Name()); an rpc's own name is a row too, written as it stands, so that
// CheckNames() refuses a service whose names would collide in a scope. Inside the classes the
// emitters name the types they use from the global namespace ("::ZoApiRouter", "::std::"), so
// that no member can hide them; the class rows are the members themselves (the class's own and
// its base's).
//
// Rules checked, per scope of the parts asked for (a clash in the other part's scopes is no
// fault of the part generated): every name is a C++ identifier (a topic taken from an rpc name
// may start with a digit), no two rows yield the same name (an rpc `Foo` beside an rpc
// `Foo_async`, an rpc `Init`, an rpc named like the class ...), no name is reserved in C++
// (a double underscore anywhere, or a leading underscore followed by a capital), no name is
// a macro (IsMacroName), and the schema declares none of them in that scope: a package is a
// namespace there too, which only a namespace that the generated code opens as well may share.
// The file scopes' rows hold every name the headers of the generated code declare there, in
// Tamrix::Api and globally, and no name they do not declare (tests/GeneratedCodeNames_test.cpp
// reads the headers to check both).
// The generated code's own names are expanded once per run and every name is looked up by hash,
// so a service costs in proportion to its rpcs (the schema's declarations: BuildRpcServices).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tools/RpcModel.h"

namespace tamrix_gen {

enum class NameScope {
    kServerClass,      // members of <Svc>Server, its base ZoApiService and the types it names
    kServerFile,       // the global namespace of <Svc>ServerRpc.cc
    kClientClass,      // members of <Svc>Client and the types it names unqualified
    kClientNamespace,  // the service's namespace (the global one without package)
    kClientFile,       // the global namespace of <Svc>Client.h/.cc
};

// What a schema declares under a name in a scope: `what` names it for an error ("'Row' declared
// in X.proto", "package Row.Sub declared in X.proto"), empty when nothing; `isNamespace` when it
// is a package (or a package's first part).
struct Declared {
    std::string what;
    bool isNamespace = false;
};

// Rows of the table that the emitters name from a service, rpc or topic.
enum class NameId {
    kServerClass,     // <Svc>Server
    kServerMember,    // the handler or unsubscription member of an rpc (not of a subscription)
    kDecoder,         // cb<rpc>
    kNotify,          // Notify<Topic>
    kIsThere,         // IsThere<Topic>SubscribedNotif
    kTopicMap,        // <Topic>Subscriptions
    kClientClass,     // <Svc>Client
    kClientMember,    // the blocking member of any rpc
    kClientAsync,     // <rpc>_async of a method
    kClientCallback,  // <rpc>_callback of a method
};

// `base` (a service name, rpc name or topic) dressed as row `id` dresses it.
std::string Name(NameId id, std::string const& base);

// Whether `name` is reserved to the C++ implementation.
bool IsReservedName(std::string const& name);

// Whether the headers the generated code includes, or the compiler (under -std=gnu++17), define
// `name` as a macro that would replace it (errno, assert, NULL, linux; not stdin, which names
// itself). The list is taken from the compiler when the plugin is built.
bool IsMacroName(std::string const& name);

// Whether `name` is one of the generated code's own names in `scope`, as the table holds them:
// written as it stands, or declared by the included headers (RpcIncluded); a name of a file scope
// in full ("Tamrix.Api.ZError", "ZoApiRouter").
bool IsGeneratedCodeName(NameScope scope, std::string const& name);

// The names of `scope` that the table holds because the project's headers that the generated
// code includes declare them (in full, as IsGeneratedCodeName takes them); the included
// schemas' names (RpcIncluded) are not among them. tests/GeneratedCodeNames_test.cpp checks that
// the headers declare each, so that a declaration renamed or removed leaves no row behind.
std::vector<std::string> HeaderDeclaredNames(NameScope scope);

// Returns false with `error` ("<place>: service <Svc>: rpc <R>: ...", the place of the rpc or
// service the name is made from, SourcePlace) when a name of a scope
// of `parts` breaks a rule above. `taken(scope, name)` tells what the schema itself declares
// under that name in that scope (a message of the same package, a package).
bool CheckNames(RpcService const& service, RpcParts parts,
                std::function<Declared(NameScope, std::string const&)> const& taken,
                std::string* error);

}  // namespace tamrix_gen
