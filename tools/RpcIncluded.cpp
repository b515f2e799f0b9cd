/*
 * Lists every name that protoc's generated C++ headers declare at namespace scope, both for the
 * included schemas and for a user's schema with its imports. WithImports gathers a file list and
 * everything it imports, and a Collector then turns each file into IncludedName entries: package
 * namespaces, the file's global tables, classes with their default-instance helpers, enums with
 * their helpers, values and bounds, extensions, and generic services. IncludedFiles,
 * IncludedFileNames and IncludedNames keep function-local statics built on first call.
 * DeclaredNames passes IncludedFileNames as the skip set, so it never collects an included
 * schema's names a second time.
 */
#include "tools/RpcIncluded.h"

#include <google/protobuf/compiler/cpp/names.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <cstdio>
#include <set>

namespace tamrix_gen {

namespace gp = google::protobuf;
namespace cpp = google::protobuf::compiler::cpp;

namespace {

// "Frame.proto" -> "Frame_2eproto", as protoc names a file in its global names.
std::string FileIdentifier(std::string const& file) {
    std::string id;
    for (char c : file) {
        // Only ASCII letters and digits pass as they are. Every other byte becomes '_' and two
        // lowercase hex digits, and that includes '_' and '/': "a/b.proto" gives "a_2fb_2eproto".
        bool const plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (plain) {
            id += c;
        } else {
            // Four bytes hold '_', two hex digits and the terminator. The cast to unsigned char
            // keeps bytes above 127 from printing sign-extended.
            char hex[4];
            std::snprintf(hex, sizeof hex, "_%02x", static_cast<unsigned char>(c));
            id += hex;
        }
    }
    return id;
}

// The file's names (`prefix` is its package and a dot, or nothing), as its header declares them.
class Collector {
public:
    explicit Collector(std::vector<IncludedName>* names) : names_(names) {}

    void File(gp::FileDescriptor const* file) {
        file_ = file->name();
        std::string const& package = file->package();
        // Adds every leading part of the package as a namespace, each with the whole package as
        // its source. For "A.B.C" the adds are "A", then "A.B", then "A.B.C", where find returns
        // npos and the loop breaks. An empty package adds none.
        for (size_t at = 0; !package.empty(); at = package.find('.', at) + 1) {
            size_t const end = package.find('.', at);
            Add(package.substr(0, end), package, true);
            if (end == std::string::npos) break;
        }
        // Every later Add is made under this prefix. file_ must be set before the first Add,
        // because each entry records it.
        prefix_ = package.empty() ? "" : package + ".";
        std::string const id = FileIdentifier(file_);
        Add("TableStruct_" + id, file_);
        Add("descriptor_table_" + id, file_);
        for (int i = 0; i < file->message_type_count(); ++i) Message(file->message_type(i));
        for (int i = 0; i < file->enum_type_count(); ++i) Enum(file->enum_type(i), true);
        for (int i = 0; i < file->extension_count(); ++i) {
            Add(prefix_ + file->extension(i)->name(), file->extension(i)->full_name());
        }
        // Services only become C++ classes when cc_generic_services is set.
        if (file->options().cc_generic_services()) {
            for (int i = 0; i < file->service_count(); ++i) {
                Add(prefix_ + file->service(i)->name(), file->service(i)->full_name());
            }
        }
    }

private:
    void Add(std::string const& name, std::string const& source, bool isNamespace = false) {
        names_->push_back({name, isNamespace, source, file_});
    }

    void Message(gp::Descriptor const* message) {
        // ClassName flattens the nesting (Outer.Inner is Outer_Inner), so nested messages and
        // enums recurse with the same package prefix and are not qualified by their parent.
        std::string const cls = cpp::ClassName(message);
        std::string const& source = message->full_name();
        Add(prefix_ + cls, source);
        Add(prefix_ + cls + "DefaultTypeInternal", source);
        Add(prefix_ + "_" + cls + "_default_instance_", source);
        for (int i = 0; i < message->nested_type_count(); ++i) Message(message->nested_type(i));
        for (int i = 0; i < message->enum_type_count(); ++i) Enum(message->enum_type(i), false);
    }

    // A top-level enum's values are named as they stand, a nested one's after its class.
    void Enum(gp::EnumDescriptor const* e, bool topLevel) {
        std::string const cls = cpp::ClassName(e);
        Add(prefix_ + cls, e->full_name());
        for (char const* helper :
             {"_IsValid", "_Name", "_Parse", "_MIN", "_MAX", "_ARRAYSIZE", "_descriptor"}) {
            Add(prefix_ + cls + helper, e->full_name());
        }
        // With package "P", a top-level Color's value RED is "P.RED", while a nested Outer.Color's
        // is "P.Outer_Color_RED".
        std::string const values = prefix_ + (topLevel ? "" : cls + "_");
        for (int i = 0; i < e->value_count(); ++i) {
            Add(values + cpp::EnumValueName(e->value(i)), e->value(i)->full_name());
        }
        // An open (proto3) enum's bounds, as values of its own.
        if (e->file()->syntax() == gp::FileDescriptor::SYNTAX_PROTO3) {
            // The bound is appended after the class name even for a top-level enum, for example
            // "P.Color_INT_MIN_SENTINEL_DO_NOT_USE_".
            for (char const* bound :
                 {"_INT_MIN_SENTINEL_DO_NOT_USE_", "_INT_MAX_SENTINEL_DO_NOT_USE_"}) {
                Add(values + cls + bound, e->full_name());
            }
        }
    }

    // The caller owns the vector, and every Add appends to it.
    std::vector<IncludedName>* names_;
    std::string prefix_;
    std::string file_;
};

// `open` and every file they import, but those in `skip`.
std::vector<gp::FileDescriptor const*> WithImports(std::vector<gp::FileDescriptor const*> open,
                                                   std::set<std::string> const& skip = {}) {
    // Seeding seen with skip means a skipped file is never visited, and its imports are only
    // visited if another file reaches them. The walk is depth-first from the back of open, and a
    // diamond import appears once.
    std::set<std::string> seen = skip;
    std::vector<gp::FileDescriptor const*> files;
    while (!open.empty()) {
        gp::FileDescriptor const* file = open.back();
        open.pop_back();
        if (!seen.insert(file->name()).second) continue;
        files.push_back(file);
        for (int i = 0; i < file->dependency_count(); ++i) open.push_back(file->dependency(i));
    }
    return files;
}

// The included schemas and every file they import.
std::vector<gp::FileDescriptor const*> const& IncludedFiles() {
    static std::vector<gp::FileDescriptor const*> const files = [] {
        std::vector<gp::FileDescriptor const*> roots;
        // The build sets this comma-separated list. Because the loop runs while at <= size, the
        // piece after the last comma is looked up too, and any piece the generated pool doesn't
        // hold is dropped without error.
        std::string const list = TAMRIX_INCLUDED_SCHEMAS;
        for (size_t at = 0; at <= list.size();) {
            size_t end = list.find(',', at);
            if (end == std::string::npos) end = list.size();
            if (auto const* file = gp::DescriptorPool::generated_pool()->FindFileByName(
                    list.substr(at, end - at))) {
                roots.push_back(file);
            }
            at = end + 1;
        }
        return WithImports(roots);
    }();
    return files;
}

std::set<std::string> const& IncludedFileNames() {
    static std::set<std::string> const names = [] {
        std::set<std::string> all;
        for (auto const* file : IncludedFiles()) all.insert(file->name());
        return all;
    }();
    return names;
}

std::vector<IncludedName> NamesOf(std::vector<gp::FileDescriptor const*> const& files) {
    std::vector<IncludedName> all;
    Collector collector(&all);
    for (auto const* file : files) collector.File(file);
    return all;
}

}  // namespace

std::vector<IncludedName> const& IncludedNames() {
    // Computed on the first call and shared afterwards.
    static std::vector<IncludedName> const names = NamesOf(IncludedFiles());
    return names;
}

std::vector<IncludedName> DeclaredNames(gp::FileDescriptor const* file) {
    // This is not cached: the imports are walked again on each call.
    return NamesOf(WithImports({file}, IncludedFileNames()));
}

bool IsIncludedSchema(std::string const& file) { return IncludedFileNames().count(file) != 0; }

}  // namespace tamrix_gen
