/*
 * Defines ZBasicException as a thin std::runtime_error: what() forwards to the base text, and
 * toString() returns what() through the virtual call.
 */
#include "api/common/ZBasicException.h"

namespace Tamrix {
namespace Api {

ZBasicException::ZBasicException(std::string const& text) : std::runtime_error(text) {}

ZBasicException::~ZBasicException() = default;

char const* ZBasicException::what() const noexcept {
    return std::runtime_error::what();
}

std::string ZBasicException::toString() const {
    return what();
}

}  // namespace Api
}  // namespace Tamrix
