// Stand-in of rclcpp's parameter: a name with a value.
#pragma once

#include <string>
#include <utility>

#include "rclcpp/parameter_value.hpp"

namespace rclcpp {

// Pairs a name with a ParameterValue. get_type and the as_* readers pass through to the held
// value, so reading as another type throws ParameterTypeException. A default-made parameter has an
// empty name and type PARAMETER_NOT_SET.
class Parameter {
public:
    Parameter() = default;
    Parameter(std::string name, ParameterValue value)
        : m_Name(std::move(name)), m_Value(std::move(value)) {}
    // Takes any T that ParameterValue has an explicit constructor for; Parameter("rate", 5) holds
    // int64_t 5, of type integer.
    template <typename T>
    Parameter(std::string name, T value) : Parameter(std::move(name), ParameterValue(value)) {}

    std::string const& get_name() const { return m_Name; }
    ParameterValue const& get_parameter_value() const { return m_Value; }
    ParameterType get_type() const { return m_Value.get_type(); }
    std::string const& as_string() const { return m_Value.get<std::string>(); }
    int64_t as_int() const { return m_Value.get<int64_t>(); }
    double as_double() const { return m_Value.get<double>(); }
    bool as_bool() const { return m_Value.get<bool>(); }

private:
    std::string m_Name;
    ParameterValue m_Value;
};

}  // namespace rclcpp
