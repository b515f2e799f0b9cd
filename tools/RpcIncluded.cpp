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
        bool const plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (plain) {
            id += c;
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "_%02x", static_cast<unsigned char>(c));
            id += hex;
        }
    }
    return id;
}

// The file's names (`prefix` is its package and a dot, or nothing).
class Collector {
public:
    explicit Collector(std::vector<IncludedName>* names) : names_(names) {}

    void File(gp::FileDescriptor const* file) {
        std::string const& package = file->package();
        for (size_t at = 0; !package.empty(); at = package.find('.', at) + 1) {
            size_t const end = package.find('.', at);
            Add(package.substr(0, end), true);
            if (end == std::string::npos) break;
        }
        prefix_ = package.empty() ? "" : package + ".";
        std::string const id = FileIdentifier(file->name());
        Add("TableStruct_" + id, false);
        Add("descriptor_table_" + id, false);
        for (int i = 0; i < file->message_type_count(); ++i) Message(file->message_type(i));
        for (int i = 0; i < file->enum_type_count(); ++i) Enum(file->enum_type(i), true);
        for (int i = 0; i < file->extension_count(); ++i) Add(prefix_ + file->extension(i)->name());
        if (file->options().cc_generic_services()) {
            for (int i = 0; i < file->service_count(); ++i) Add(prefix_ + file->service(i)->name());
        }
    }

private:
    void Add(std::string const& name, bool isNamespace = false) {
        names_->push_back({name, isNamespace});
    }

    void Message(gp::Descriptor const* message) {
        std::string const cls = cpp::ClassName(message);
        Add(prefix_ + cls);
        Add(prefix_ + cls + "DefaultTypeInternal");
        Add(prefix_ + "_" + cls + "_default_instance_");
        for (int i = 0; i < message->nested_type_count(); ++i) Message(message->nested_type(i));
        for (int i = 0; i < message->enum_type_count(); ++i) Enum(message->enum_type(i), false);
    }

    // A top-level enum's values are named as they stand, a nested one's after its class.
    void Enum(gp::EnumDescriptor const* e, bool topLevel) {
        std::string const cls = cpp::ClassName(e);
        Add(prefix_ + cls);
        for (char const* helper :
             {"_IsValid", "_Name", "_Parse", "_MIN", "_MAX", "_ARRAYSIZE", "_descriptor"}) {
            Add(prefix_ + cls + helper);
        }
        for (int i = 0; i < e->value_count(); ++i) {
            std::string const value = cpp::EnumValueName(e->value(i));
            Add(prefix_ + (topLevel ? value : cls + "_" + value));
        }
    }

    std::vector<IncludedName>* names_;
    std::string prefix_;
};

// The included schemas and every file they import.
std::set<std::string> const& IncludedFiles() {
    static std::set<std::string> const files = [] {
        std::set<std::string> found;
        std::vector<gp::FileDescriptor const*> open;
        std::string const list = TAMRIX_INCLUDED_SCHEMAS;
        for (size_t at = 0; at <= list.size();) {
            size_t end = list.find(',', at);
            if (end == std::string::npos) end = list.size();
            if (auto const* file = gp::DescriptorPool::generated_pool()->FindFileByName(
                    list.substr(at, end - at))) {
                open.push_back(file);
            }
            at = end + 1;
        }
        while (!open.empty()) {
            gp::FileDescriptor const* file = open.back();
            open.pop_back();
            if (!found.insert(file->name()).second) continue;
            for (int i = 0; i < file->dependency_count(); ++i) open.push_back(file->dependency(i));
        }
        return found;
    }();
    return files;
}

}  // namespace

std::vector<IncludedName> const& IncludedNames() {
    static std::vector<IncludedName> const names = [] {
        std::vector<IncludedName> all;
        Collector collector(&all);
        for (auto const& name : IncludedFiles()) {
            collector.File(gp::DescriptorPool::generated_pool()->FindFileByName(name));
        }
        return all;
    }();
    return names;
}

bool IsIncludedSchema(std::string const& file) { return IncludedFiles().count(file) != 0; }

}  // namespace tamrix_gen
