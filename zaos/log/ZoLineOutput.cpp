/*
 * Keeps one buffered stream each for standard output and standard error, shared under a per-stream
 * mutex by Write, the detached WriterLoop threads, Drain, Lost and the fork handlers. Before
 * StartWriters, Write goes straight to ZoConsoleWriteTo. After it, Write appends to `pending` and
 * wakes that stream's writer, which swaps the whole buffer out and writes it with the lock
 * released. The fork handlers hold both mutexes across fork, so the child resets a state no other
 * thread is changing.
 */
#include "zaos/log/ZoLineOutput.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "zaos/log/ZoConsoleWrite.h"
#include "zaos/os/ZoDeadline.h"

namespace {

struct Stream {
    FILE* file = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    std::string pending;
    bool writing = false;  // the writer holds text taken from `pending`
    bool running = false;  // the writer thread exists
    // Lines dropped or lost by a failed write since a note last reached `pending`.
    uint64_t lost = 0;
};

// Read without a lock by Write; set by StartWriters, cleared in a forked child.
std::atomic<bool> buffered{false};

// Counts newlines, so a text with no newline counts 0.
uint64_t Lines(std::string const& text) {
    return static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
}

// After fork only the forking thread exists: the child writes at once, from empty buffers.
void Prepare();
void Parent();
void Child();

// Built on first call, which also registers the fork handlers exactly once.
Stream* Streams() {
    // Never destroyed: a writer thread may still use its stream while the program exits.
    static Stream* const streams = [] {
        auto* made = new Stream[2];
        made[ZoLineOutput::kStdout].file = stdout;
        made[ZoLineOutput::kStderr].file = stderr;
        pthread_atfork(Prepare, Parent, Child);
        return made;
    }();
    return streams;
}

void Prepare() {
    // Locks both streams in index order, so no writer or Write is mid-change when fork copies the
    // memory.
    for (int i = 0; i < 2; ++i) Streams()[i].mutex.lock();
}

void Parent() {
    for (int i = 0; i < 2; ++i) Streams()[i].mutex.unlock();
}

void Child() {
    // Only the forking thread exists in the child, so `running` is cleared and a later buffered
    // Write would start a new writer.
    buffered = false;
    for (int i = 0; i < 2; ++i) {
        Stream& stream = Streams()[i];
        stream.pending.clear();
        stream.writing = false;
        stream.running = false;
        stream.lost = 0;
        stream.mutex.unlock();
    }
}

void WriterLoop(Stream* stream) {
    int const fd = fileno(stream->file);
    std::unique_lock<std::mutex> lock(stream->mutex);
    while (true) {
        // The predicate guards against spurious wake-ups: the writer sleeps until text is queued.
        stream->changed.wait(lock, [&] { return !stream->pending.empty(); });
        std::string text;
        // Taking the whole buffer leaves `pending` empty, so Write can keep appending while this
        // batch is written.
        text.swap(stream->pending);
        // Lets Drain see that text is still going out although `pending` is already empty.
        stream->writing = true;
        lock.unlock();
        bool const written = ZoWriteWhole(fd, text.data(), text.size());
        lock.lock();
        // A failed write counts every newline of the batch, not only the unwritten part.
        if (!written) stream->lost += Lines(text);
        stream->writing = false;
        // Wakes Drain, which waits on the same condition variable.
        stream->changed.notify_all();
    }
}

}  // namespace

void ZoLineOutput::StartWriters() {
    // Streams() first, so the fork handlers are registered before any buffered text exists.
    Streams();
    buffered = true;
}

bool ZoLineOutput::Write(eStream which, std::string const& text) {
    Stream& stream = Streams()[which];
    // Unbuffered: written at once under no lock of this file, waiting while the reader is slow.
    if (!buffered) return ZoConsoleWriteTo(stream.file, text.data(), text.size());
    std::lock_guard<std::mutex> lock(stream.mutex);
    // The writer is started lazily on the first buffered Write of each stream; `running` is set
    // only once the thread was made.
    if (!stream.running) {
        try {
            std::thread(WriterLoop, &stream).detach();
            stream.running = true;
        } catch (std::system_error const&) {
            // No thread now: the line is lost (counted); a later line tries again.
        }
    }
    // Empty while nothing was lost; with lost = 3 it is "(3 lines lost: the output did not keep
    // up)\n".
    std::string const note =
        stream.lost == 0 ? std::string()
                         : "(" + std::to_string(stream.lost) +
                               " lines lost: the output did not keep up)\n";
    // The note counts against the capacity too: pending 65,000 + note 44 + text 600 = 65,644 >
    // 65,536, so the text is dropped.
    if (!stream.running || stream.pending.size() + note.size() + text.size() > kCapacity) {
        // At least 1, so a text without a newline is still counted.
        stream.lost += std::max<uint64_t>(Lines(text), 1);
        return false;
    }
    stream.pending += note;
    stream.pending += text;
    // The count is reset only once the note carrying it is queued.
    stream.lost = 0;
    stream.changed.notify_all();
    return true;
}

bool ZoLineOutput::Drain(std::chrono::milliseconds timeout) {
    // The largest time-outs mean "for ever": the deadline stops at the clock's end.
    auto const deadline = ZoDeadlineAfter(std::chrono::steady_clock::now(), timeout);
    bool drained = true;
    for (int i = 0; i < 2; ++i) {
        Stream& stream = Streams()[i];
        std::unique_lock<std::mutex> lock(stream.mutex);
        // All streams share one deadline; the predicate's value at the deadline is the result, and
        // `&& drained` comes after the wait so the second stream is waited for even when the first
        // timed out.
        drained = stream.changed.wait_until(lock, deadline, [&] {
                      return stream.pending.empty() && !stream.writing;
                  }) && drained;
    }
    return drained;
}

uint64_t ZoLineOutput::Lost(eStream which) {
    Stream& stream = Streams()[which];
    std::lock_guard<std::mutex> lock(stream.mutex);
    return stream.lost;
}
