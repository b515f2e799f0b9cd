// MirelRosInterface: the mobile base's ROS 2 node; this part declares and reads its parameters.
//
// One parameter, "ethernet_if" (string, default "eno1"): the network interface that carries the
// EtherCAT bus. declare_all_parameters declares it (taking a launch override when there is one)
// and reads it into ethernet_if(); get_all_parameters reads it again, to pick up a change.
//
// Errors are rclcpp's and are not caught: declaring twice, or a value that is not a string,
// throws, and ethernet_if() then keeps what it held. Runs on the caller's thread, no locks.
#pragma once

#include <string>

#include <rclcpp/rclcpp.hpp>

class MirelRosInterface : public rclcpp::Node {
public:
    explicit MirelRosInterface(rclcpp::NodeOptions const& options = rclcpp::NodeOptions());

    void declare_all_parameters();
    void get_all_parameters();

    std::string const& ethernet_if() const { return m_EthernetIf; }

private:
    std::string m_EthernetIf;
};
