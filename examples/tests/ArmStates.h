// ArmStates: the arm states that one subscription's function received, in order, for tests of
// Base notifications. Shared with the runs on a client's delivery thread, which may still be
// letting go of it when a test ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "schemas/Base.pb.h"

struct ArmStates : std::enable_shared_from_this<ArmStates> {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<uint32_t> received;

    std::function<void(Tamrix::Api::Base::ArmStateNotification)> function() {
        return [self = shared_from_this()](Tamrix::Api::Base::ArmStateNotification n) {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->received.push_back(n.active_state());
            self->changed.notify_all();
        };
    }
    // False when fewer than `count` arrived within 10 s.
    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10),
                                [&] { return received.size() >= count; });
    }
    std::vector<uint32_t> seen() {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }
};
