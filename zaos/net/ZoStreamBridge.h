// ZoStreamBridge: pumps bytes between two streams (ZiStream), both ways, one chunk per step.
//
// Each direction (first to second, second to first) has its own chunk of up to 512 bytes. Each
// Process() call serves the current direction: it reads a chunk from that direction's source
// when none is pending, or goes on sending the pending one to its sink. The direction turns
// after a chunk is finished or dropped, whenever the source has nothing to give, and whenever
// the sink takes 0 bytes (it is full): the chunk then stays pending for that direction only,
// and the other direction is served meanwhile, so a full sink holds back only its own
// direction. A sink that takes part of a chunk gets the rest at the next step (the direction
// stays). A negative send result is a failure: the same bytes are sent again at the next step
// (the direction stays), and after the first attempt and three retries have failed the chunk
// is dropped and the error kMaxTransmitRetryExceeded is recorded (it stays until read with
// GetLastError(true)). Retries are counted per direction. A source that claims more bytes than
// it was offered counts as having filled the chunk.
//
// Ownership: the streams belong to the caller and must outlive the bridge's use of them.
// Thread rules: none; both streams are polled from the owner's thread. No allocation: one fixed
// 512-byte buffer per direction.
#pragma once

#include <cstdint>

#include "zaos/ZiStream.h"

class ZoStreamBridge {
public:
    enum eErrors : int32_t { kNone = 0, kMaxTransmitRetryExceeded = 1 };

    static constexpr int kChunkSize = 512;
    static constexpr int kMaxRetries = 3;  // retries after the first failed send of a chunk

    ZoStreamBridge();

    // `first` becomes the source and `second` the sink of the direction served next. Chunks still
    // pending are kept when the same two streams are connected again in the same order, and
    // dropped (with their retry counts, the buffers cleared) for any other pair, so no peer gets
    // another's bytes. A recorded error stays.
    void ConnectStream(ZiStream* first, ZiStream* second);
    // One step; does nothing until both streams are connected.
    void Process();
    // The last error; reset to kNone after the read when `clear` is true.
    eErrors GetLastError(bool clear);
    // "None", "Maximum transmit retry exceeded", or "Unknown" for any other value.
    static char const* GetErrorString(eErrors error);

private:
    // One direction's chunk in flight.
    struct tDirection {
        uint8_t* cursor = nullptr;  // next byte of the chunk to send; null when idle
        uint8_t buffer[kChunkSize] = {};
        int32_t pending = 0;  // bytes of the chunk still to send
        int32_t retries = 0;  // failed sends of the current chunk
    };

    void Turn();                            // serves the other direction next
    void FinishChunk(tDirection& current);  // drops the chunk and turns

    static char const* const m_kpcErrorStrings[2];

    tDirection m_Directions[2];  // [0]: first to second, [1]: second to first
    int m_Current;               // the direction served next
    eErrors m_LastError;
    ZiStream* m_pStreams[2];  // first, second: direction d reads [d] and sends to [1 - d]
};
