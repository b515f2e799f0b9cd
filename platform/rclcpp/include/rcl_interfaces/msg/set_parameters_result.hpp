// Stand-in of ROS 2's result of setting a parameter: success, or the reason of the refusal.
#pragma once

#include <string>

namespace rcl_interfaces {
namespace msg {

struct SetParametersResult {
    bool successful = false;
    std::string reason;
};

}  // namespace msg
}  // namespace rcl_interfaces
