// Stand-in of the exceptions rclcpp throws on parameter declarations and changes.
#pragma once

#include <stdexcept>
#include <string>

namespace rclcpp {
namespace exceptions {

// A parameter declared a second time.
class ParameterAlreadyDeclaredException : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A parameter used before it was declared.
class ParameterNotDeclaredException : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A declaration whose value (its override) has another type than the parameter.
class InvalidParameterTypeException : public std::runtime_error {
public:
    InvalidParameterTypeException(std::string const& name, std::string const& message)
        : std::runtime_error("parameter '" + name + "' has invalid type: " + message) {}
};

}  // namespace exceptions
}  // namespace rclcpp
