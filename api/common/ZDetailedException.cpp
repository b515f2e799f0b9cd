/*
 * Builds the exception from a ZError: the record is copied and its toString() text is cached in
 * errorText, which both what() and toString() return.
 */
#include "api/common/ZDetailedException.h"

namespace Tamrix {
namespace Api {

// errorText is declared after errorRecord, so it is initialised from the already copied record.
ZDetailedException::ZDetailedException(ZError const& e)
    : ZBasicException(e.toString()), errorRecord(e), errorText(errorRecord.toString()) {}

ZDetailedException::~ZDetailedException() = default;

char const* ZDetailedException::what() const noexcept {
    return errorText.c_str();
}

std::string ZDetailedException::toString() const {
    return errorText;
}

}  // namespace Api
}  // namespace Tamrix
