// ZDetailedException: an exception that carries a ZError (an error answer of a device, or a
// refusal that has codes). what() and toString() give the error's toString() text.
#pragma once

#include <string>

#include "api/common/ZBasicException.h"
#include "api/common/ZError.h"

namespace Tamrix {
namespace Api {

class ZDetailedException : public ZBasicException {
public:
    explicit ZDetailedException(ZError const& e);
    ZDetailedException(ZDetailedException const&) = default;
    ~ZDetailedException() override;

    char const* what() const noexcept override;
    std::string toString() const override;

    ZError const& getErrorRecord() const { return errorRecord; }

private:
    ZError errorRecord;
    std::string errorText;
};

}  // namespace Api
}  // namespace Tamrix
