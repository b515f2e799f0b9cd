// RpcModel: what the code emitters know of one service of a schema.
//
// Built from a protobuf ServiceDescriptor. Service and function ids come from our custom options
// (TamrixOptions.proto: `service_id` on the service, `function_id` on each rpc, `notification` on
// each subscription). Schemas that carry no options number their rpcs by position from 1 and take
// the service id from the generator's parameter.
//
// Roles follow from each rpc:
//   - `OnNotification<Topic>` returning Tamrix.Api.Common.NotificationHandle: a subscription;
//     the topic's published message is named by the rpc's `notification` option (a client
//     needs it of the full runtime, not of a LITE_RUNTIME schema);
//   - `Unsubscribe` (NotificationHandle -> Empty): the unsubscription;
//   - any other `...Unsubscribe` rpc of that shape: an alias that answers what Unsubscribe does;
//   - everything else: a method served by an overridable handler.
// rpc declaration order is the registration order and the handler order.
//
// Names: message types are named as protoc's C++ generator names them, fully qualified from the
// global namespace ("::Tamrix::Api::Base::FullUserProfile"; a keyword becomes "new_"). rpc names
// become members of the generated classes and package parts their namespace, so a C++ keyword
// there is refused (protoc's C++ generator keeps package parts as they are, and the members
// derived from an rpc name could not all be escaped alike). The service's package parts, and
// the messages, enums and enum values of the headers the generated code includes (those of the
// rpcs' messages and of the files these import), are refused when they are macros
// (IsMacroName).
#pragma once

#include <google/protobuf/descriptor.h>

#include <set>
#include <string>
#include <vector>

namespace tamrix_gen {

enum class RpcRole { kHandler, kSubscription, kUnsubscribe, kUnsubscribeAlias };

// The generated parts asked for: a schema is checked against the rules of these only.
struct RpcParts {
    bool server = false;
    bool client = false;
};

struct RpcMethod {
    std::string name;         // rpc name, e.g. "CreateUserProfile"
    std::string place;        // where it is declared, e.g. "Base.proto:120:3" (SourcePlace)
    unsigned functionId = 0;  // 1..65535
    RpcRole role = RpcRole::kHandler;
    std::string requestType;  // C++ name, e.g. "::Tamrix::Api::Base::FullUserProfile"
    std::string responseType;
    bool requestIsEmpty = false;   // Tamrix.Api.Common.Empty: the client sends no request
    bool responseIsEmpty = false;  // Tamrix.Api.Common.Empty: the client returns nothing
    std::string topic;             // subscriptions: the name after "OnNotification"
    std::string notificationType;  // subscriptions: C++ name of the published message
};

struct RpcService {
    std::string name;                // service name, e.g. "Base"
    std::string place;               // where it is declared, e.g. "Base.proto:18:1"
    std::string protoPackage;        // e.g. "Tamrix.Api.Base"
    std::string cppNamespace;        // e.g. "Tamrix::Api::Base"; empty without a package
    std::string protoFile;           // e.g. "Base.proto"
    unsigned serviceId = 0;          // 1..4095
    std::vector<RpcMethod> methods;  // declaration order
    std::set<std::string> headers;   // headers of the messages used ("schemas/Base.pb.h")

    std::vector<RpcMethod const*> Topics() const;
    RpcMethod const* Find(RpcRole role) const;
};

// C++ name of a message as protoc's C++ generator declares it, qualified from the global
// namespace: "::Tamrix::Api::Common::Empty", "::Pose" without a package, "::Acme::new_".
std::string CppTypeName(google::protobuf::Descriptor const* message);

// Whether `name` is a C++ keyword (or an alternative operator token such as "and").
bool IsCppKeyword(std::string const& name);

// The include path of the header protoc's C++ generator writes for a schema file
// ("Base.proto" -> "schemas/Base.pb.h", "Types.protodevel" -> "schemas/Types.pb.h");
// protobuf's well-known types keep their own path
// ("google/protobuf/empty.proto" -> "google/protobuf/empty.pb.h").
std::string GeneratedHeader(google::protobuf::FileDescriptor const* file);

// Where a declaration starts, as a compiler names it: "Base.proto:120:3" (line and column from
// 1, from the source positions protoc hands the plugin), the file alone when protoc gave none.
// Every refusal begins with the place of what it refuses.
std::string SourcePlace(google::protobuf::ServiceDescriptor const* service);
std::string SourcePlace(google::protobuf::MethodDescriptor const* rpc);

// Builds the models of every service of `file`, in declaration order. `parameterServiceId` is
// the id given to the generator (0: none). Returns false with a readable `error` ("<place>:
// service <Svc>: ...", <place> that of the rpc, service or package refused) when a service
// breaks a rule of the model or of one of the `parts` to generate, or two services share an id.
// What the file and its imports declare is collected once for all its services.
bool BuildRpcServices(google::protobuf::FileDescriptor const* file, unsigned parameterServiceId,
                      RpcParts parts, std::vector<RpcService>* out, std::string* error);

}  // namespace tamrix_gen
