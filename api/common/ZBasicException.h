// ZBasicException: the remote interface's plain exception, a std::runtime_error with a text
// (registration clashes: a second service, function or cleanup callback under one id).
#pragma once

#include <stdexcept>
#include <string>

namespace Tamrix {
namespace Api {

class ZBasicException : public std::runtime_error {
public:
    explicit ZBasicException(std::string const& text);
    ZBasicException(ZBasicException const&) = default;
    ~ZBasicException() override;

    char const* what() const noexcept override;
    // what() as a string (through the virtual call, so a derived text is returned).
    virtual std::string toString() const;
};

}  // namespace Api
}  // namespace Tamrix
