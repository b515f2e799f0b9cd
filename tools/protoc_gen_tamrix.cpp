// protoc-gen-tamrix: protoc plugin that generates the service stubs of the remote interface.
//   protoc --plugin=protoc-gen-tamrix=<path>
//   --tamrix_out=server[,client][,service_id=N][,parts=N][,service=S...]:<dir> X.proto
// (parameters: RpcGenerator.h)
#include <google/protobuf/compiler/plugin.h>

#include "tools/RpcGenerator.h"

int main(int argc, char* argv[]) {
    tamrix_gen::RpcGenerator generator;
    return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
