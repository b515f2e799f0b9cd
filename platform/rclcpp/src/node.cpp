#include "rclcpp/node.hpp"

#include "rclcpp/rclcpp.hpp"

namespace rclcpp {

namespace {
// Only init, ok and shutdown read or write this flag; parameters work whether or not init was
// called.
bool g_Initialised = false;
}  // namespace

void init(int, char const* const*) {
    g_Initialised = true;
}
bool ok() {
    return g_Initialised;
}
void shutdown() {
    g_Initialised = false;
}

std::string to_string(ParameterType type) {
    switch (type) {
        case PARAMETER_NOT_SET:
            return "not set";
        case PARAMETER_BOOL:
            return "bool";
        case PARAMETER_INTEGER:
            return "integer";
        case PARAMETER_DOUBLE:
            return "double";
        case PARAMETER_STRING:
            return "string";
    }
    // Reached only for a number outside the enum, such as a cast 7.
    return "unknown type";
}

// Builds texts such as "expected [integer] got [string]".
ParameterTypeException::ParameterTypeException(ParameterType expected, ParameterType actual)
    : std::runtime_error("expected [" + to_string(expected) + "] got [" + to_string(actual) + "]") {
}

Node::Node(std::string const& name, NodeOptions const& options) : m_Name(name) {
    for (Parameter const& override : options.parameter_overrides()) {
        // Assignment by name means that, of two overrides with the same name, the later one in the
        // list wins.
        m_Overrides[override.get_name()] = override.get_parameter_value();
    }
}

ParameterValue const& Node::declare_parameter(
    std::string const& name, ParameterValue const& default_value,
    rcl_interfaces::msg::ParameterDescriptor const& descriptor, bool ignore_override) {
    if (has_parameter(name)) {
        throw exceptions::ParameterAlreadyDeclaredException("parameter '" + name +
                                                            "' has already been declared");
    }
    Declared declared{default_value, descriptor};
    // The stored descriptor always carries the declared name, whatever name the caller's
    // descriptor held.
    declared.descriptor.name = name;
    auto const override = m_Overrides.find(name);
    if (!ignore_override && override != m_Overrides.end()) declared.value = override->second;
    // Example: default 5 (integer) with override "fast" throws "parameter 'x' has invalid type:
    // expected [integer] got [string]". With dynamic typing the descriptor's type stays as the
    // caller gave it.
    if (!descriptor.dynamic_typing) {
        if (declared.value.get_type() != default_value.get_type()) {
            throw exceptions::InvalidParameterTypeException(
                name, ParameterTypeException(default_value.get_type(), declared.value.get_type())
                          .what());
        }
        declared.descriptor.type = default_value.get_type();
    }
    // The returned reference points into the std::map, whose elements do not move when others are
    // inserted, and no code here erases entries.
    return m_Parameters.emplace(name, std::move(declared)).first->second.value;
}

// As a template, Find hands back a const Declared& for the const map and a mutable one for
// set_parameter.
template <typename Parameters>
auto& Node::Find(Parameters& parameters, std::string const& name) {
    auto const found = parameters.find(name);
    if (found == parameters.end()) {
        throw exceptions::ParameterNotDeclaredException("parameter '" + name +
                                                        "' has not been declared");
    }
    return found->second;
}

Parameter Node::get_parameter(std::string const& name) const {
    return Parameter(name, Find(m_Parameters, name).value);
}

rcl_interfaces::msg::ParameterDescriptor Node::describe_parameter(std::string const& name) const {
    return Find(m_Parameters, name).descriptor;
}

rcl_interfaces::msg::SetParametersResult Node::set_parameter(Parameter const& parameter) {
    Declared& declared = Find(m_Parameters, parameter.get_name());
    rcl_interfaces::msg::SetParametersResult result;
    // Read-only is checked before the type, and either refusal leaves the stored value untouched,
    // with successful false and a reason.
    if (declared.descriptor.read_only) {
        result.reason =
            "parameter '" + parameter.get_name() + "' cannot be set because it is read-only";
        return result;
    }
    // With dynamic typing any type is accepted, PARAMETER_NOT_SET included.
    if (!declared.descriptor.dynamic_typing && parameter.get_type() != declared.value.get_type()) {
        result.reason = "Wrong parameter type, parameter {" + parameter.get_name() +
                        "} is of type {" + to_string(declared.value.get_type()) +
                        "}, setting it to {" + to_string(parameter.get_type()) +
                        "} is not allowed.";
        return result;
    }
    declared.value = parameter.get_parameter_value();
    result.successful = true;
    return result;
}

}  // namespace rclcpp
