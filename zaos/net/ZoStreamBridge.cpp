#include "zaos/net/ZoStreamBridge.h"

char const* const ZoStreamBridge::m_kpcErrorStrings[2] = {"None",
                                                          "Maximum transmit retry exceeded"};

ZoStreamBridge::ZoStreamBridge() : m_Directions(), m_Current(0), m_LastError(kNone), m_pStreams() {}

void ZoStreamBridge::ConnectStream(ZiStream* first, ZiStream* second) {
    // A pending chunk was read from the streams in place: it is never sent to another pair. The
    // buffers are cleared too, so that a source claiming more than it wrote passes no old bytes.
    if (first != m_pStreams[0] || second != m_pStreams[1]) {
        for (tDirection& direction : m_Directions) direction = tDirection{};
    }
    m_pStreams[0] = first;
    m_pStreams[1] = second;
    m_Current = 0;
}

void ZoStreamBridge::Turn() {
    m_Current = 1 - m_Current;
}

void ZoStreamBridge::FinishChunk(tDirection& current) {
    current.cursor = nullptr;
    current.pending = 0;
    Turn();
}

void ZoStreamBridge::Process() {
    if (m_pStreams[0] == nullptr || m_pStreams[1] == nullptr) return;
    tDirection& current = m_Directions[m_Current];
    ZiStream* const source = m_pStreams[m_Current];
    ZiStream* const sink = m_pStreams[1 - m_Current];

    if (current.pending == 0) {
        int32_t const read = source->ReceiveBuffer(current.buffer, kChunkSize);
        if (read <= 0) {
            Turn();
            return;
        }
        // A source that claims more than it was offered cannot have written past the buffer.
        current.pending = read > kChunkSize ? kChunkSize : read;
        current.cursor = current.buffer;
    }

    int32_t const sent =
        sink->TransmitBuffer(current.cursor, static_cast<uint32_t>(current.pending));
    if (sent < 0) {
        if (current.retries < kMaxRetries) {
            ++current.retries;
            return;
        }
        current.retries = 0;
        m_LastError = kMaxTransmitRetryExceeded;
        FinishChunk(current);
        return;
    }
    current.retries = 0;
    if (sent == 0) {
        Turn();  // a full sink: its chunk waits while the other direction moves
        return;
    }
    if (sent < current.pending) {
        current.cursor += sent;
        current.pending -= sent;
        return;
    }
    FinishChunk(current);
}

ZoStreamBridge::eErrors ZoStreamBridge::GetLastError(bool clear) {
    eErrors const error = m_LastError;
    if (clear) m_LastError = kNone;
    return error;
}

char const* ZoStreamBridge::GetErrorString(eErrors error) {
    if (error == kNone || error == kMaxTransmitRetryExceeded) return m_kpcErrorStrings[error];
    return "Unknown";
}
