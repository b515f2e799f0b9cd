// DeviceDemoThread: the device demo on a thread of its own, as a device runs beside its clients:
// built, polled and destroyed there. Construction returns once the demo listens (port); the
// destructor stops it and waits for the thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <thread>

#include "examples/device_demo/DeviceDemo.h"

class DeviceDemoThread {
public:
    explicit DeviceDemoThread(DeviceDemo::Options const& options) {
        std::promise<uint16_t> bound;
        thread = std::thread([this, options, &bound] {
            DeviceDemo demo(options);
            device = &demo;
            bound.set_value(demo.Port());
            demo.Run();
        });
        port = bound.get_future().get();
    }
    ~DeviceDemoThread() {
        device.load()->RequestStop();
        thread.join();
    }

    DeviceDemoThread(DeviceDemoThread const&) = delete;
    DeviceDemoThread& operator=(DeviceDemoThread const&) = delete;

    uint16_t port = 0;

private:
    std::atomic<DeviceDemo*> device{nullptr};
    std::thread thread;
};
