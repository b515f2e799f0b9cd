// protoc-gen-tamrix: protoc plugin that generates the service stubs of the remote interface.
//   protoc --plugin=protoc-gen-tamrix=<path> --tamrix_out=server[,service_id=N][,parts=N]:<dir>
//   X.proto
#include <google/protobuf/compiler/plugin.h>

#include "tools/RpcGenerator.h"

int main(int argc, char* argv[]) {
    tamrix_gen::RpcGenerator generator;
    return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
