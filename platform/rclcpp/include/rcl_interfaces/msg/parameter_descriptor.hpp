// Stand-in of ROS 2's parameter descriptor message: what a node says about one parameter.
// Every field starts at its default (empty texts, type 0, false).
#pragma once

#include <cstdint>
#include <string>

#include "rcl_interfaces/msg/parameter_type.hpp"

namespace rcl_interfaces {
namespace msg {

struct ParameterDescriptor {
    std::string name;
    uint8_t type = ParameterType::PARAMETER_NOT_SET;
    std::string description;
    std::string additional_constraints;
    bool read_only = false;
    bool dynamic_typing = false;  // false: the parameter keeps the type of its declared value
};

}  // namespace msg
}  // namespace rcl_interfaces
