// Stand-in of the part of rclcpp that the mobile base's node uses: parameters of a Node, with
// init and shutdown of the process-wide context (which the stand-in does not need).
#pragma once

#include "rclcpp/exceptions.hpp"
#include "rclcpp/node.hpp"
#include "rclcpp/node_options.hpp"
#include "rclcpp/parameter.hpp"
#include "rclcpp/parameter_value.hpp"

namespace rclcpp {

void init(int argc, char const* const* argv);
bool ok();
void shutdown();

}  // namespace rclcpp
