// FiniteNumbers: the rule a device service applies before it stores or moves by a request's
// numbers - every float and double the request holds is finite (no NaN, no infinity).
//
// AllFinite walks the message whole through reflection: its own fields, every element of its
// lists and maps, and its sub-messages at any depth (bounded by the parser's nesting limit).
// A service that finds one refuses the request with NotFiniteError (ERROR_DEVICE /
// INVALID_PARAM) and changes nothing.
#pragma once

#include <google/protobuf/message.h>

#include "schemas/Error.pb.h"

namespace device_demo {

bool AllFinite(google::protobuf::Message const& message);
Tamrix::Api::Error NotFiniteError();

}  // namespace device_demo
