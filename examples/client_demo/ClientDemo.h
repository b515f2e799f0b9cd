// ClientDemo: what an application does with the Base service of a device, told in plain words.
//
// Connects over TCP, opens a session, then uses BaseClient in its three call forms (blocking,
// future, response function), subscribes to the arm-state notifications, applies the emergency
// stop (and sees motion refused while the arm is in fault), clears the fault, moves a joint,
// reads the BaseCyclic feedback of one command, unsubscribes, closes the session and
// disconnects. Every step prints one line to `out`.
//
// Returns 0 when every step did what a device demo with the simulated arm does, 1 otherwise: a
// step that fails (an error, a time-out, a value the device did not send) stops the demo, which
// prints the step and the reason. Waits at most connectTimeoutMs for the device to accept the
// connection. Every function the demo registers with the client outlives nothing it uses, also
// when a step fails while notifications or a late answer are still on their way.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

int RunClientDemo(std::string const& host, uint16_t port, uint32_t connectTimeoutMs,
                  std::FILE* out);
