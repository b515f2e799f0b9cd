// Row macros for ClientTable tests: a test defines `Client` (the client class) and `table` (its
// ClientTable) and lists the rows of the client's method table. NONE marks a missing request or
// response.
#pragma once

#include "api/client/services/testing/ClientTable.h"

#define NONE void
#define METHOD(M, FID, REQ, RESP) \
    table.template method<REQ, RESP>(#M, FID, &Client::M, &Client::M##_async, &Client::M##_callback)
#define TOPIC(M, FID, OPTIONS, NOTIFICATION) \
    table.template topic<OPTIONS, NOTIFICATION>(#M, FID, &Client::M)
#define UNSUBSCRIBE(M, FID) table.unsubscribe(#M, FID, &Client::M)
