// RpcIncluded: what the held schemas' generated headers declare, which every generated file
// includes through the server and client libraries' headers (Common.pb.h, Error.pb.h, ...), and
// by the same rules what a user's schema and its imports declare (DeclaredNames), so that both
// are compared under the names C++ sees: a nested Outer.Inner is Outer_Inner, a nested enum's
// value V is Outer_Enum_V beside the class.
//
// The names are read from those schemas' own descriptors, compiled into the plugin (the files,
// comma-separated, are TAMRIX_INCLUDED_SCHEMAS, set by the build), so the .proto files stay their one source.
// Each name is given as a full proto name from the global namespace ("Tamrix.Api.Error", the
// C++ Tamrix::Api::Error): the packages' namespaces, the classes, enums, enum values and their
// helpers (an open enum's bounds too), extensions, and protoc's global names of each file (TableStruct_Frame_2eproto).
// Built once on first use; not thread safe before that (the plugin runs on one thread).
#pragma once

#include <string>
#include <vector>

namespace google::protobuf {
class FileDescriptor;
}

namespace tamrix_gen {

struct IncludedName {
    std::string name;  // full proto name, dots between the parts
    bool isNamespace = false;
    std::string source;  // the declaration's own full name (a package: the whole package)
    std::string file;    // the schema that declares it ("Error.proto")
};

// Every name the included headers declare at namespace scope, in no particular order.
std::vector<IncludedName> const& IncludedNames();

// Every name the header of `file` and those of the files it imports declare at namespace
// scope, but for the included schemas' (IncludedNames holds those), in no particular order.
std::vector<IncludedName> DeclaredNames(google::protobuf::FileDescriptor const* file);

// Whether `file` ("Error.proto") is one of the included schemas: what it declares is the
// headers' own declaration, not a second one.
bool IsIncludedSchema(std::string const& file);

}  // namespace tamrix_gen
