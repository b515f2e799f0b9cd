// ZoStreamBridge: pumps bytes between two streams (ZiStream), both ways, one chunk per step.
//
// Each Process() call reads a chunk of up to 512 bytes from the current source when none is
// pending, or goes on sending the pending one to the current sink. The direction flips after a
// chunk is finished or dropped, and whenever the source has nothing to give; so both directions
// are served in turn. A sink that takes only part of a chunk gets the rest at the next steps; a
// sink that takes 0 bytes keeps the chunk pending (no retry is counted). A negative send result
// is a failure: the same bytes are sent again at the next step, and after the first attempt and
// three retries have failed the chunk is dropped and the error kMaxTransmitRetryExceeded is
// recorded (it stays until read with GetLastError(true)).
//
// Ownership: the streams belong to the caller and must outlive the bridge's use of them.
// Thread rules: none; both streams are polled from the owner's thread. No allocation.
#pragma once

#include <cstdint>

#include "zaos/ZiStream.h"

class ZoStreamBridge {
public:
    enum eErrors : int32_t { kNone = 0, kMaxTransmitRetryExceeded = 1 };

    static constexpr int kChunkSize = 512;
    static constexpr int kMaxRetries = 3;  // retries after the first failed send of a chunk

    ZoStreamBridge();

    // `first` becomes the source and `second` the sink.
    void ConnectStream(ZiStream* first, ZiStream* second);
    // One step; does nothing until both streams are connected.
    void Process();
    // The last error; reset to kNone after the read when `clear` is true.
    eErrors GetLastError(bool clear);
    // "None", "Maximum transmit retry exceeded", or "Unknown" for any other value.
    static char const* GetErrorString(eErrors error);

private:
    void FinishChunk();  // drops the chunk and turns the direction around

    static char const* const m_kpcErrorStrings[2];

    uint8_t* m_pCursor;  // next byte of the chunk to send; null when idle
    uint8_t m_Buffer[kChunkSize];
    int32_t m_Pending;  // bytes of the chunk still to send
    int32_t m_Retries;  // failed sends of the current chunk
    eErrors m_LastError;
    ZiStream* m_pSource;
    ZiStream* m_pSink;
};
