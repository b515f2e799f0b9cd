// ReturnStatus: what a service's decoder returns. The error's code and sub-code go into header
// word 0 of the response; code 0 is success.
#pragma once

#include "schemas/Error.pb.h"

struct ReturnStatus {
    Tamrix::Api::Error error;
};
