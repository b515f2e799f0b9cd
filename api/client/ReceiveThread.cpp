#include "api/client/ReceiveThread.h"

namespace Tamrix {
namespace Api {

void ReceiveThread::start(std::function<void()> const& loop) {
    if (isCaller()) return;  // a reconnect from a callback: this thread receives on
    stop();
    thread = std::thread(loop);
}

void ReceiveThread::stop() {
    if (thread.joinable() && !isCaller()) thread.join();
}

}  // namespace Api
}  // namespace Tamrix
