// Stand-in of ROS 2's parameter type numbers (rcl_interfaces/ParameterType), as parameter
// descriptors carry them.
#pragma once

#include <cstdint>

namespace rcl_interfaces {
namespace msg {

struct ParameterType {
    static constexpr uint8_t PARAMETER_NOT_SET = 0;
    static constexpr uint8_t PARAMETER_BOOL = 1;
    static constexpr uint8_t PARAMETER_INTEGER = 2;
    static constexpr uint8_t PARAMETER_DOUBLE = 3;
    static constexpr uint8_t PARAMETER_STRING = 4;
};

}  // namespace msg
}  // namespace rcl_interfaces
