// Stand-in of rclcpp's node options: the parameter overrides given at launch.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "rclcpp/parameter.hpp"

namespace rclcpp {

class NodeOptions {
public:
    std::vector<Parameter> const& parameter_overrides() const { return m_Overrides; }
    NodeOptions& parameter_overrides(std::vector<Parameter> overrides) {
        m_Overrides = std::move(overrides);
        return *this;
    }
    template <typename T>
    NodeOptions& append_parameter_override(std::string name, T value) {
        m_Overrides.emplace_back(std::move(name), ParameterValue(value));
        return *this;
    }

private:
    std::vector<Parameter> m_Overrides;
};

}  // namespace rclcpp
