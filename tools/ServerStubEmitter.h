// ServerStubEmitter: writes the server stub of one service, `<Svc>Server`, into
// `<Svc>ServerRpc.h` and `<Svc>ServerRpc.cc` (+ `<Svc>ServerRpc_part<N>.cc` for N = 2..parts).
//
// The stub is declared in the global namespace and names message and core types from there
// ("::ZoApiRouter", "::Row"), so that no member named after an rpc can hide them. The stub is
// thin: every handler, decoder and topic operation is a one-line call into the hand-written
// ZoServiceStub (api/server/services/ZoServiceStub.h) with the row's constants. The list of the
// topics' subscription maps, which every subscription decoder and Unsubscribe hand over, is
// written once (the private subscriptionMaps()), so a stub grows in proportion to its rpcs.
// The handlers and decoders are spread evenly over `parts` source files so that a large service
// never needs one big compilation; the first file also holds construction, Init and the tables.
// The function table is a std::array, so that a service without rpcs (an empty table) builds
// under -Wpedantic as well.
#pragma once

#include <map>
#include <string>

#include "tools/RpcModel.h"

namespace tamrix_gen {

// File name -> content. `parts` >= 1; a part may end up holding no method.
std::map<std::string, std::string> EmitServerStub(RpcService const& service, int parts);

}  // namespace tamrix_gen
