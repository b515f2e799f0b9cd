// ClientEmitter: writes the application-side client of one service, `<Svc>Client` in the
// service's namespace (the global one for a schema without package), into `<Svc>Client.h`,
// `<Svc>Client.cc` and `<Svc>Client_part<N>.cc` for N = 2..parts. Message, core and standard
// types are named from the global namespace ("::Tamrix::Api::Error", "::std::uint32_t"), so no
// name of the service's package, and no member, can capture them.
//
// Every remote method gets its three forms (blocking `M`, `M_async`, `M_callback`); every
// subscription `OnNotification<Topic>` and every unsubscription (`Unsubscribe` and its aliases)
// one blocking member. Each member is a one-line call into the hand-written templates of
// api/client/ClientCall.h with the row's constants: the function uid and the time-out text
// "timeout detected: <Svc>Client::<Member>\n". A request of type Common.Empty means no request
// parameter (the payload is the empty string `none`: file data of the service's namespace, or a
// static member of the class for a schema without package); a response of Common.Empty means no
// result. The client's destructor withdraws its notification dispatcher from the router client.
// Declarations carry one summary line each (name, function id, request and result), `_async`
// futures are [[nodiscard]], and lines stay within 100 columns. The first file holds construction
// and the notification members; the methods are spread evenly over the parts so that no
// compilation grows large.
#pragma once

#include <map>
#include <string>

#include "tools/RpcModel.h"

namespace tamrix_gen {

struct ClientOptions {
    int parts = 1;
    // A subscription with an empty user function still registers a callback object (that runs
    // nothing) instead of registering none.
    bool registerEmptyCallbacks = false;
};

// File name -> content.
std::map<std::string, std::string> EmitClient(RpcService const& service,
                                              ClientOptions const& options);

}  // namespace tamrix_gen
