// ReplaceableFunction: a function that one thread may replace while another calls it, as a
// transport's owner installs its received-frame and loss functions on a transport whose own
// receive thread may already be delivering.
//
// get() hands out the current function, which stays alive for as long as the caller holds it:
// a receive step takes it once and calls it with no lock held, so a replacement takes effect
// from the next step and a step in progress ends with the function it took. Every operation may
// be called from any thread; the stored function may be empty.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace Tamrix {
namespace Api {

template <typename Signature>
class ReplaceableFunction {
public:
    using Function = std::function<Signature>;

    void set(Function function) {
        auto next = std::make_shared<Function const>(std::move(function));
        std::lock_guard<std::mutex> lock(mutex);
        current.swap(next);  // the old function goes outside the lock, once its callers let go
    }
    std::shared_ptr<Function const> get() const {
        std::lock_guard<std::mutex> lock(mutex);
        return current;
    }

private:
    mutable std::mutex mutex;
    std::shared_ptr<Function const> current = std::make_shared<Function const>();
};

}  // namespace Api
}  // namespace Tamrix
