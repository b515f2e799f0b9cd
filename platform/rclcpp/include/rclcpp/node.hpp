// Stand-in of the parameter part of rclcpp's Node.
//
// A node holds its declared parameters by name. declare_parameter takes the value given at launch
// (NodeOptions' overrides) unless told to ignore it, else the default. Parameters are statically
// typed unless their descriptor asks for dynamic typing: they keep the type of their default, a
// declaration whose override has another type throws, and setting another type is refused.
//
// Errors: a second declaration throws exceptions::ParameterAlreadyDeclaredException; an override
// of the wrong type exceptions::InvalidParameterTypeException; setting, reading by Parameter or
// describing an undeclared name exceptions::ParameterNotDeclaredException; reading into a variable
// of another type ParameterTypeException. Not thread-safe: one thread uses a node.
#pragma once

#include <map>
#include <string>

#include "rcl_interfaces/msg/parameter_descriptor.hpp"
#include "rcl_interfaces/msg/set_parameters_result.hpp"
#include "rclcpp/exceptions.hpp"
#include "rclcpp/node_options.hpp"
#include "rclcpp/parameter.hpp"

namespace rclcpp {

class Node {
public:
    explicit Node(std::string const& name, NodeOptions const& options = NodeOptions());
    virtual ~Node() = default;

    std::string const& get_name() const { return m_Name; }

    // Declares `name` and returns its value (the override, or `default_value`).
    ParameterValue const& declare_parameter(
        std::string const& name, ParameterValue const& default_value,
        rcl_interfaces::msg::ParameterDescriptor const& descriptor =
            rcl_interfaces::msg::ParameterDescriptor(),
        bool ignore_override = false);

    bool has_parameter(std::string const& name) const { return m_Parameters.count(name) != 0; }

    Parameter get_parameter(std::string const& name) const;
    rcl_interfaces::msg::ParameterDescriptor describe_parameter(std::string const& name) const;

    // Copies the value of `name` into `value`; false (and `value` untouched) when `name` is not
    // declared or has no value.
    template <typename T>
    bool get_parameter(std::string const& name, T& value) const {
        auto const found = m_Parameters.find(name);
        if (found == m_Parameters.end()) return false;
        if (found->second.value.get_type() == PARAMETER_NOT_SET) return false;
        value = found->second.value.get<T>();
        return true;
    }

    rcl_interfaces::msg::SetParametersResult set_parameter(Parameter const& parameter);

private:
    struct Declared {
        ParameterValue value;
        rcl_interfaces::msg::ParameterDescriptor descriptor;
    };

    // The declared parameter `name` of `parameters` (const or not); throws when undeclared.
    template <typename Parameters>
    static auto& Find(Parameters& parameters, std::string const& name);

    std::string m_Name;
    std::map<std::string, ParameterValue> m_Overrides;
    std::map<std::string, Declared> m_Parameters;
};

}  // namespace rclcpp
