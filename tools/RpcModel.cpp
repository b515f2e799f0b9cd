/*
 * Turns each service of a schema file into an RpcService model for the emitters, and refuses what
 * the generated C++ could not compile or serve. BuildRpcServices makes one FileScope per file,
 * holding the names the file and its imports declare and the files already checked for macro
 * names, and calls BuildRpcService for each service before checking that service ids are unique.
 * BuildRpcService derives the C++ namespace from the package and reads the service_id, function_id
 * and notification options through OptionReader. It classifies each rpc as subscription,
 * unsubscribe, alias or plain, collects the headers to include, and hands the model to CheckNames
 * with a lookup of declared names. Each refusal writes a single error placed as file:line:column
 * and returns false.
 */
#include "tools/RpcModel.h"

#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/compiler/cpp/names.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <unordered_map>

#include "tools/RpcIncluded.h"
#include "tools/RpcNames.h"

namespace tamrix_gen {

namespace gp = google::protobuf;

namespace {

// Types are recognized by their full proto name, so a message with the same shape under another
// name does not count.
constexpr char kEmpty[] = "Tamrix.Api.Common.Empty";
constexpr char kHandle[] = "Tamrix.Api.Common.NotificationHandle";
// Its length is taken as sizeof minus one, which drops the terminator.
constexpr char kSubscriptionPrefix[] = "OnNotification";
constexpr char kUnsubscribe[] = "Unsubscribe";

// C++20 keywords and alternative tokens, sorted.
constexpr char const* kCppKeywords[] = {
    "alignas",       "alignof",     "and",
    "and_eq",        "asm",         "auto",
    "bitand",        "bitor",       "bool",
    "break",         "case",        "catch",
    "char",          "char16_t",    "char32_t",
    "char8_t",       "class",       "co_await",
    "co_return",     "co_yield",    "compl",
    "concept",       "const",       "const_cast",
    "consteval",     "constexpr",   "constinit",
    "continue",      "decltype",    "default",
    "delete",        "do",          "double",
    "dynamic_cast",  "else",        "enum",
    "explicit",      "export",      "extern",
    "false",         "float",       "for",
    "friend",        "goto",        "if",
    "inline",        "int",         "long",
    "mutable",       "namespace",   "new",
    "noexcept",      "not",         "not_eq",
    "nullptr",       "operator",    "or",
    "or_eq",         "private",     "protected",
    "public",        "register",    "reinterpret_cast",
    "requires",      "return",      "short",
    "signed",        "sizeof",      "static",
    "static_assert", "static_cast", "struct",
    "switch",        "template",    "this",
    "thread_local",  "throw",       "true",
    "try",           "typedef",     "typeid",
    "typename",      "union",       "unsigned",
    "using",         "virtual",     "void",
    "volatile",      "wchar_t",     "while",
    "xor",           "xor_eq",
};

bool EndsWith(std::string const& s, std::string const& tail) {
    // The size test comes first, so the compare offset cannot underflow.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Our custom options as the schema set them. Options are read from their wire form, so the
// generator needs no compiled copy of TamrixOptions.proto: an option is found by the number of
// the extension of that name in the schema's own pool.
class OptionReader {
public:
    explicit OptionReader(gp::DescriptorPool const* pool) : pool_(pool) {}

    // Returns false, leaving value untouched, when the extension is unknown to the pool, is not
    // set, or was set with another wire type. Callers rely on this to keep a preset default.
    bool Varint(gp::Message const& options, char const* extension, uint64_t* value) const {
        gp::UnknownField const* field = Find(options, extension);
        if (field == nullptr || field->type() != gp::UnknownField::TYPE_VARINT) return false;
        *value = field->varint();
        return true;
    }

    bool String(gp::Message const& options, char const* extension, std::string* value) const {
        gp::UnknownField const* field = Find(options, extension);
        if (field == nullptr || field->type() != gp::UnknownField::TYPE_LENGTH_DELIMITED) {
            return false;
        }
        *value = field->length_delimited();
        return true;
    }

private:
    gp::UnknownField const* Find(gp::Message const& options, char const* extension) const {
        gp::FieldDescriptor const* ext = pool_->FindExtensionByName(extension);
        if (ext == nullptr) return nullptr;
        fields_.Clear();
        // Reparsing the serialized options as a bare UnknownFieldSet lists every field by number,
        // including extensions this plugin has no descriptor for. Clearing first keeps the
        // previous lookup's fields out of this one.
        fields_.ParseFromString(options.SerializeAsString());
        gp::UnknownField const* found = nullptr;
        for (int i = 0; i < fields_.field_count(); ++i) {
            // This matches protobuf's rule for a singular field seen twice on the wire. The
            // returned pointer lives in fields_ and stays valid only until the next Find on the
            // same reader.
            if (fields_.field(i).number() == ext->number()) found = &fields_.field(i);  // last wins
        }
        return found;
    }

    gp::DescriptorPool const* pool_;
    mutable gp::UnknownFieldSet fields_;
};

// Resolves a message named by an option: relative to the service's package first, then as a full
// name (a leading dot is allowed).
gp::Descriptor const* ResolveMessage(gp::ServiceDescriptor const* service, std::string name) {
    gp::DescriptorPool const* pool = service->file()->pool();
    // With package "Acme.Chat" and name "Msg", "Acme.Chat.Msg" is tried before "Msg". Parent
    // packages are never tried, and nullptr is returned when neither name is found.
    if (!name.empty() && name[0] == '.') return pool->FindMessageTypeByName(name.substr(1));
    std::string const& package = service->file()->package();
    if (!package.empty()) {
        if (auto const* m = pool->FindMessageTypeByName(package + "." + name)) return m;
    }
    return pool->FindMessageTypeByName(name);
}

// What `file` and its imports declare at namespace scope, by the full name C++ gives it: a
// class, enum, enum value or helper of them, extension, protoc's names of the file, or a package
// (each of its leading parts a namespace). What an included schema declares is the included
// header's own declaration, not the schema's.
std::unordered_map<std::string, IncludedName> DeclaredIn(gp::FileDescriptor const* file) {
    std::unordered_map<std::string, IncludedName> declared;
    for (auto& n : DeclaredNames(file)) {
        // On duplicates the first entry stays, except that a namespace entry gives way to a later
        // non-namespace one. A name that is both a package part and a class is therefore reported
        // as the class.
        auto const at = declared.find(n.name);
        if (at == declared.end()) {
            // The key is copied before n is moved, so the map never reads a moved-from name.
            std::string name = n.name;
            declared.emplace(std::move(name), std::move(n));
        } else if (at->second.isNamespace && !n.isNamespace) {
            at->second = std::move(n);  // a clash wins
        }
    }
    return declared;
}

// `n` named for an error: "'Row' declared in X.proto", "package Row.Sub declared in X.proto".
Declared Describe(IncludedName const& n) {
    // A nested message prints as "'Acme.Outer_Row' (of Acme.Outer.Row) declared in X.proto". A
    // package prints its whole package, "package Acme.Chat declared in X.proto".
    return {n.isNamespace
                ? "package " + n.source + " declared in " + n.file
                : "'" + n.name + "'" + (n.source == n.name ? "" : " (of " + n.source + ")") +
                      " declared in " + n.file,
            n.isNamespace};
}

std::string MacroNamed(gp::EnumDescriptor const* e) {
    // Checks the enum's own name first, then each value in order, and returns the first hit.
    if (IsMacroName(e->name())) return "enum " + e->full_name();
    for (int i = 0; i < e->value_count(); ++i) {
        if (IsMacroName(e->value(i)->name())) return "enum value " + e->value(i)->full_name();
    }
    return "";
}

std::string MacroNamed(gp::Descriptor const* m) {
    // Order matters for which finding is reported: the message's name comes first, then its nested
    // messages depth-first, then its nested enums. Field names are not checked.
    if (IsMacroName(m->name())) return "message " + m->full_name();
    for (int i = 0; i < m->nested_type_count(); ++i) {
        std::string found = MacroNamed(m->nested_type(i));
        if (!found.empty()) return found;
    }
    for (int i = 0; i < m->enum_type_count(); ++i) {
        std::string found = MacroNamed(m->enum_type(i));
        if (!found.empty()) return found;
    }
    return "";
}

// The first message, enum or enum value named by a macro that `file`'s header declares, or the
// header of a file it imports (which it includes): "enum value Acme.EOF of X.proto", "" when
// none. Files in `walked` are skipped, and each file walked is added.
std::string MacroNamed(gp::FileDescriptor const* file, std::set<std::string>* walked) {
    // walked lives in the FileScope, so across all rpcs and services of one schema each file is
    // searched once. A repeat returns "" because the first search either found nothing or already
    // stopped the build.
    if (!walked->insert(file->name()).second) return "";
    std::string found;
    for (int i = 0; i < file->message_type_count() && found.empty(); ++i) {
        found = MacroNamed(file->message_type(i));
    }
    for (int i = 0; i < file->enum_type_count() && found.empty(); ++i) {
        found = MacroNamed(file->enum_type(i));
    }
    // The " of file" suffix is added only where the name was found, so a hit in an import carries
    // the import's name, not this file's.
    if (!found.empty()) return found + " of " + file->name();
    for (int i = 0; i < file->dependency_count() && found.empty(); ++i) {
        found = MacroNamed(file->dependency(i), walked);
    }
    return found;
}

// "X.proto:8:3" for the declaration at `path` of `file` (SourceCodeInfo's path), "X.proto"
// without source positions.
std::string PlaceIn(gp::FileDescriptor const* file, std::vector<int> const& path) {
    gp::SourceLocation at;
    if (!file->GetSourceLocation(path, &at)) return file->name();
    // SourceLocation counts lines and columns from zero. An rpc at start_line 7 and start_column 2
    // therefore prints "Str.proto:8:3".
    return file->name() + ":" + std::to_string(at.start_line + 1) + ":" +
           std::to_string(at.start_column + 1);
}

// Field numbers of FileDescriptorProto and ServiceDescriptorProto, the steps of a source path.
constexpr int kPackageField = 2;
// A service's path is {6, service index}, and an rpc's path extends it with {2, rpc index}. The
// package statement's path is just {2} at file level.
constexpr int kServiceField = 6;
constexpr int kMethodField = 2;

}  // namespace

std::string SourcePlace(gp::ServiceDescriptor const* service) {
    return PlaceIn(service->file(), {kServiceField, service->index()});
}

std::string SourcePlace(gp::MethodDescriptor const* rpc) {
    gp::ServiceDescriptor const* service = rpc->service();
    return PlaceIn(service->file(), {kServiceField, service->index(), kMethodField, rpc->index()});
}

std::string CppTypeName(gp::Descriptor const* message) {
    return gp::compiler::cpp::QualifiedClassName(message);
}

bool IsCppKeyword(std::string const& name) {
    // A binary search, so kCppKeywords must stay in ascending std::string order, or a keyword
    // placed out of order may be missed.
    return std::binary_search(std::begin(kCppKeywords), std::end(kCppKeywords), name,
                              [](std::string const& a, std::string const& b) { return a < b; });
}

std::string GeneratedHeader(gp::FileDescriptor const* file) {
    std::string const name = gp::compiler::StripProto(file->name());  // .proto or .protodevel
    // The well-known types ship compiled with protobuf, beside its own headers.
    if (name.rfind("google/protobuf/", 0) == 0) return name + ".pb.h";
    return "schemas/" + name + ".pb.h";
}

std::vector<RpcMethod const*> RpcService::Topics() const {
    // Subscriptions come in declaration order. The pointers point into methods and go stale if
    // that vector reallocates.
    std::vector<RpcMethod const*> topics;
    for (auto const& m : methods) {
        if (m.role == RpcRole::kSubscription) topics.push_back(&m);
    }
    return topics;
}

RpcMethod const* RpcService::Find(RpcRole role) const {
    for (auto const& m : methods) {
        if (m.role == role) return &m;
    }
    return nullptr;
}

namespace {

// What the services of one file share, collected once for all of them.
struct FileScope {
    // What the schema's pool declares where the generated code declares its names.
    std::unordered_map<std::string, IncludedName> declared;
    // Files whose names and whose imports' names were found to be no macros.
    std::set<std::string> walked;
};

// out is written only at the end, after every check has passed. On refusal only error is set.
bool BuildRpcService(gp::ServiceDescriptor const* service, unsigned parameterServiceId,
                     RpcParts parts, FileScope* file, RpcService* out, std::string* error) {
    OptionReader options(service->file()->pool());
    // A refusal of what is declared at `place`; of the service itself by default.
    auto failAt = [&](std::string const& place, std::string const& what) {
        *error = place + ": service " + service->name() + ": " + what;
        // Returning false lets a caller write "return failAt(...)", and lets macroFree fold the
        // refusal into an || expression.
        return false;
    };
    auto fail = [&](std::string const& what) { return failAt(SourcePlace(service), what); };

    RpcService s;
    s.name = service->name();
    s.place = SourcePlace(service);
    s.protoPackage = service->file()->package();
    s.protoFile = service->file()->name();
    std::string part;
    // The bound is inclusive, so the final part is closed at i == size just as a dot closes the
    // others. "Acme.Chat" gives the namespace "Acme::Chat".
    for (size_t i = 0; i <= s.protoPackage.size(); ++i) {
        if (i < s.protoPackage.size() && s.protoPackage[i] != '.') {
            part += s.protoPackage[i];
            continue;
        }
        if (IsCppKeyword(part) || IsMacroName(part)) {
            return failAt(PlaceIn(service->file(), {kPackageField}),
                          "package " + s.protoPackage + ": part '" + part + "' is a C++ " +
                              (IsMacroName(part) ? "macro" : "keyword") +
                              " and cannot name a namespace");
        }
        s.cppNamespace += (s.cppNamespace.empty() ? "" : "::") + part;
        part.clear();
    }

    uint64_t id = 0;
    bool const hasServiceOption = options.Varint(service->options(), "Tamrix.Api.service_id", &id);
    // A parameter of 0 means none was given. The two sources only conflict when both are present
    // and differ.
    if (hasServiceOption && parameterServiceId != 0 && id != parameterServiceId) {
        return fail("service_id option " + std::to_string(id) + " differs from the parameter " +
                    std::to_string(parameterServiceId));
    }
    if (!hasServiceOption) id = parameterServiceId;
    // With no option and no parameter, id is 0 here and is refused.
    if (id == 0 || id > 0xFFF) {
        return fail("needs a service id between 1 and 4095 (option service_id or parameter)");
    }
    s.serviceId = static_cast<unsigned>(id);

    // The generated code includes the headers of the messages its rpcs name, which declare
    // their files' names: none may be a macro.
    auto macroFree = [&](gp::MethodDescriptor const* rpc, gp::Descriptor const* type) {
        std::string const found = MacroNamed(type->file(), &file->walked);
        return found.empty() ||
               failAt(SourcePlace(rpc),
                      "rpc " + rpc->name() + ": " + found +
                          ": its name is a macro of the headers " +
                          "the generated code includes (or of the compiler); rename it");
    };

    // withFunctionId counts the rpcs with an explicit function_id, and seen catches an id used
    // twice.
    int withFunctionId = 0;
    std::set<unsigned> seen;
    for (int i = 0; i < service->method_count(); ++i) {
        gp::MethodDescriptor const* rpc = service->method(i);
        RpcMethod m;
        m.name = rpc->name();
        m.place = SourcePlace(rpc);
        auto const failRpc = [&](std::string const& what) { return failAt(m.place, what); };
        if (IsCppKeyword(m.name)) {
            return failRpc("rpc " + m.name + ": a C++ keyword cannot name the generated members; " +
                           "rename the rpc");
        }
        if (rpc->client_streaming() || rpc->server_streaming()) {
            return failRpc("rpc " + m.name + " streams; only unary rpcs are served");
        }
        // The default is the rpc's position plus one (the third rpc gets 3). It survives when the
        // option is absent, because Varint leaves fid untouched.
        uint64_t fid = static_cast<uint64_t>(i) + 1;
        if (options.Varint(rpc->options(), "Tamrix.Api.function_id", &fid)) ++withFunctionId;
        if (fid == 0 || fid > 0xFFFF) {
            return failRpc("rpc " + m.name + " has function id " + std::to_string(fid) +
                           ", outside 1..65535");
        }
        m.functionId = static_cast<unsigned>(fid);
        if (!seen.insert(m.functionId).second) {
            return failRpc("function id " + std::to_string(fid) + " is used twice (rpc " + m.name +
                           ")");
        }

        gp::Descriptor const* in = rpc->input_type();
        gp::Descriptor const* outType = rpc->output_type();
        m.requestType = CppTypeName(in);
        m.responseType = CppTypeName(outType);
        m.requestIsEmpty = in->full_name() == kEmpty;
        m.responseIsEmpty = outType->full_name() == kEmpty;
        s.headers.insert(GeneratedHeader(in->file()));
        s.headers.insert(GeneratedHeader(outType->file()));
        if (!macroFree(rpc, in) || !macroFree(rpc, outType)) return false;

        bool const takesHandle = in->full_name() == kHandle;
        // The name must be longer than the prefix, so an rpc named just "OnNotification" stays
        // plain. "OnNotificationChat" returning NotificationHandle gets the topic "Chat".
        if (m.name.rfind(kSubscriptionPrefix, 0) == 0 && outType->full_name() == kHandle &&
            m.name.size() > sizeof(kSubscriptionPrefix) - 1) {
            m.role = RpcRole::kSubscription;
            m.topic = m.name.substr(sizeof(kSubscriptionPrefix) - 1);
            std::string published;
            // The option must be a string that names the published message. ResolveMessage then
            // looks it up relative to the service's package.
            if (!options.String(rpc->options(), "Tamrix.Api.notification", &published)) {
                return failRpc("subscription " + m.name + " needs the notification option");
            }
            gp::Descriptor const* message = ResolveMessage(service, published);
            if (message == nullptr) {
                return failRpc("subscription " + m.name + ": notification message '" + published +
                               "' is not known to the schema");
            }
            // The client bounds queued notifications by their memory (SpaceUsedLong); a lite
            // message only knows its wire size, which would understate it.
            if (parts.client &&
                message->file()->options().optimize_for() == gp::FileOptions::LITE_RUNTIME) {
                return failRpc("rpc " + m.name + ": notification topics need the full protobuf " +
                               "runtime, and " + message->full_name() + " is of a LITE_RUNTIME " +
                               "schema (" + message->file()->name() + "); generate the server " +
                               "stub only, or drop optimize_for = LITE_RUNTIME");
            }
            m.notificationType = CppTypeName(message);
            s.headers.insert(GeneratedHeader(message->file()));
            if (!macroFree(rpc, message)) return false;
        } else if (EndsWith(m.name, kUnsubscribe) && takesHandle && m.responseIsEmpty) {
            m.role = m.name == kUnsubscribe ? RpcRole::kUnsubscribe : RpcRole::kUnsubscribeAlias;
        }
        s.methods.push_back(m);
    }
    // This runs after the loop, so mixing explicit and default ids is refused even when no two ids
    // collide.
    if (withFunctionId != 0 && withFunctionId != service->method_count()) {
        return fail("function_id is set on some rpcs only; set it on all or on none");
    }
    RpcMethod const* const alias = s.Find(RpcRole::kUnsubscribeAlias);
    RpcMethod const* const unsubscribe = s.Find(RpcRole::kUnsubscribe);
    // Only the first alias is checked, but one Unsubscribe covers them all.
    if (alias != nullptr && unsubscribe == nullptr) {
        return failAt(alias->place, "an unsubscribe alias needs an rpc named Unsubscribe");
    }
    if (unsubscribe != nullptr && s.Topics().empty()) {
        return failAt(unsubscribe->place, "Unsubscribe without any subscription");
    }
    auto const declaredAs = [&](std::string const& full) -> Declared {
        auto const at = file->declared.find(full);
        // A name nobody declares yields an empty Declared. Otherwise the first declaration kept by
        // DeclaredIn is described.
        return at == file->declared.end() ? Declared{} : Describe(at->second);
    };
    auto const taken = [&](NameScope scope, std::string const& name) -> Declared {
        switch (scope) {
            // Class members are never reported as taken by the schema. File-scope names are looked
            // up from the global namespace, and client-namespace names under the package.
            case NameScope::kServerClass:
            case NameScope::kClientClass:
                return {};
            case NameScope::kServerFile:
            case NameScope::kClientFile:
                return declaredAs(name);
            case NameScope::kClientNamespace:
                return declaredAs(s.protoPackage.empty() ? name : s.protoPackage + "." + name);
        }
        return {};
    };
    // CheckNames writes its own error, and out is left as it was.
    if (!CheckNames(s, parts, taken, error)) return false;
    *out = std::move(s);
    return true;
}

}  // namespace

bool BuildRpcServices(gp::FileDescriptor const* file, unsigned parameterServiceId, RpcParts parts,
                      std::vector<RpcService>* out, std::string* error) {
    // out is cleared first, so a failure or a file without services leaves it empty.
    out->clear();
    if (file->service_count() == 0) return true;
    // DeclaredIn walks the whole import graph, so it runs once per file and only when there is
    // something to check.
    FileScope scope{DeclaredIn(file), {}};
    std::map<unsigned, std::string> serviceIds;  // -> service
    std::vector<RpcService> services(static_cast<size_t>(file->service_count()));
    for (int i = 0; i < file->service_count(); ++i) {
        RpcService& service = services[static_cast<size_t>(i)];
        if (!BuildRpcService(file->service(i), parameterServiceId, parts, &scope, &service,
                             error)) {
            return false;
        }
        auto const [other, fresh] = serviceIds.emplace(service.serviceId, service.name);
        // The map keeps the first service that claimed each id. Two services given the same
        // service_id parameter and no option both get that id, and the second one is refused,
        // naming the first.
        if (!fresh) {
            *error = service.place + ": service " + service.name + ": service id " +
                     std::to_string(service.serviceId) + " is used by service " + other->second +
                     " too";
            return false;
        }
    }
    *out = std::move(services);
    return true;
}

}  // namespace tamrix_gen
