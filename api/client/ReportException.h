// ReportException: how the client library reports what a user function threw where nothing may
// leave (a receiving thread, a destructor, an ending that goes no further). Call it inside a
// catch (...) block: it prints `what` and the exception's what() text, or that the exception is
// not a std::exception, on one line of standard output.
#pragma once

namespace Tamrix {
namespace Api {

void ReportCurrentException(char const* what);

}  // namespace Api
}  // namespace Tamrix
