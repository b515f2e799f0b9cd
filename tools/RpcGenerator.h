// RpcGenerator: the protoc plugin's code generator.
//
// For every service of a schema file it emits the parts asked for in the parameter, a comma
// separated list:
//   server          the server stub <Svc>ServerRpc.h/.cc (see ServerStubEmitter.h)
//   client          the client <Svc>Client.h/.cc (see ClientEmitter.h)
//   register_empty  client subscriptions with an empty user function still register a callback
//   service_id=N    the service id of schemas that carry no service_id option
//   parts=N         spread the generated source over N files (default 1)
//   service=S       write the files of service S only (repeatable; default: every service), so
//                   that a build rule writes exactly the files it declares; S must be a service
//                   of the file. Every service is checked either way.
// Files without a service produce nothing. Errors name the schema once, as a compiler does, with
// the line and column of what they refuse ("Str.proto:8:3: service Str: rpc Feed streams; ..."),
// and the rule broken.
#pragma once

#include <google/protobuf/compiler/code_generator.h>

#include <string>
#include <vector>

namespace tamrix_gen {

class RpcGenerator : public google::protobuf::compiler::CodeGenerator {
public:
    bool Generate(google::protobuf::FileDescriptor const* file, std::string const& parameter,
                  google::protobuf::compiler::GeneratorContext* context,
                  std::string* error) const override;
    // Generate on each file in turn, its errors as they stand (protoc's default puts the file's
    // name before them, which they carry already, with its place).
    bool GenerateAll(std::vector<google::protobuf::FileDescriptor const*> const& files,
                     std::string const& parameter,
                     google::protobuf::compiler::GeneratorContext* context,
                     std::string* error) const override;
    uint64_t GetSupportedFeatures() const override { return FEATURE_PROTO3_OPTIONAL; }
};

}  // namespace tamrix_gen
