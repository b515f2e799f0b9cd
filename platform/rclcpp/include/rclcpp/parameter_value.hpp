// Stand-in of rclcpp's parameter values: a value of one of the scalar parameter types, or none.
//
// get<T>() returns the value as T (bool, int64_t, double or std::string) and throws
// rclcpp::ParameterTypeException when the value holds another type.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>

#include "rcl_interfaces/msg/parameter_type.hpp"

namespace rclcpp {

enum ParameterType : uint8_t {
    PARAMETER_NOT_SET = rcl_interfaces::msg::ParameterType::PARAMETER_NOT_SET,
    PARAMETER_BOOL = rcl_interfaces::msg::ParameterType::PARAMETER_BOOL,
    PARAMETER_INTEGER = rcl_interfaces::msg::ParameterType::PARAMETER_INTEGER,
    PARAMETER_DOUBLE = rcl_interfaces::msg::ParameterType::PARAMETER_DOUBLE,
    PARAMETER_STRING = rcl_interfaces::msg::ParameterType::PARAMETER_STRING,
};

// "not set", "bool", "integer", "double" or "string".
std::string to_string(ParameterType type);

// A value read as another type than the one it holds.
class ParameterTypeException : public std::runtime_error {
public:
    ParameterTypeException(ParameterType expected, ParameterType actual);
};

class ParameterValue {
public:
    ParameterValue() = default;
    explicit ParameterValue(bool value) : m_Value(value) {}
    explicit ParameterValue(int value) : m_Value(int64_t{value}) {}
    explicit ParameterValue(int64_t value) : m_Value(value) {}
    explicit ParameterValue(double value) : m_Value(value) {}
    explicit ParameterValue(std::string value) : m_Value(std::move(value)) {}
    explicit ParameterValue(char const* value) : m_Value(std::string(value)) {}

    ParameterType get_type() const { return static_cast<ParameterType>(m_Value.index()); }

    template <typename T>
    T const& get() const {
        T const* value = std::get_if<T>(&m_Value);
        if (value == nullptr) throw ParameterTypeException(TypeOf<T>(), get_type());
        return *value;
    }

private:
    // Alternatives in the order of the type numbers.
    using Storage = std::variant<std::monostate, bool, int64_t, double, std::string>;

    template <typename T>
    static ParameterType TypeOf() {
        return static_cast<ParameterType>(Storage(std::in_place_type<T>).index());
    }

    Storage m_Value;
};

}  // namespace rclcpp
