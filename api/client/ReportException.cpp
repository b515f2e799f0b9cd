/*
 * Prints the exception currently being handled on one line, with its what() text when it is a
 * std::exception, then flushes standard output.
 */
#include "api/client/ReportException.h"

#include <cstdio>
#include <exception>

namespace Tamrix {
namespace Api {

void ReportCurrentException(char const* what) {
    try {
        // Rethrowing the current exception lets the catches below tell its type; with no exception
        // being handled, this calls std::terminate.
        throw;
    } catch (std::exception const& e) {
        std::printf("%s: %s\n", what, e.what());
    } catch (...) {
        std::printf("%s: an exception that is not a std::exception\n", what);
    }
    std::fflush(stdout);
}

}  // namespace Api
}  // namespace Tamrix
