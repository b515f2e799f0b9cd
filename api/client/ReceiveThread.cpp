#include "api/client/ReceiveThread.h"

namespace Tamrix {
namespace Api {

bool ReceiveThread::isCaller() {
    std::lock_guard<std::mutex> lock(mutex);
    return owner == std::this_thread::get_id();
}

void ReceiveThread::start(std::function<void()> const& loop) {
    if (isCaller()) return;  // a reconnect from a callback: this thread receives on
    stop();
    std::lock_guard<std::mutex> lock(mutex);
    thread = std::thread(loop);
    owner = thread.get_id();
}

void ReceiveThread::stop() {
    // Asked first: on the receive thread, `thread` may still be being assigned by start().
    if (isCaller() || !thread.joinable()) return;
    thread.join();  // outside the lock: the ending thread may still ask isCaller()
    std::lock_guard<std::mutex> lock(mutex);
    owner = std::thread::id();
}

}  // namespace Api
}  // namespace Tamrix
