#include "zaos/net/ZoStreamBridge.h"

#include <utility>

char const* const ZoStreamBridge::m_kpcErrorStrings[2] = {"None",
                                                          "Maximum transmit retry exceeded"};

ZoStreamBridge::ZoStreamBridge()
    : m_pCursor(nullptr),
      m_Buffer(),
      m_Pending(0),
      m_Retries(0),
      m_LastError(kNone),
      m_pSource(nullptr),
      m_pSink(nullptr) {}

void ZoStreamBridge::ConnectStream(ZiStream* first, ZiStream* second) {
    m_pSource = first;
    m_pSink = second;
}

void ZoStreamBridge::FinishChunk() {
    m_pCursor = nullptr;
    m_Pending = 0;
    std::swap(m_pSource, m_pSink);
}

void ZoStreamBridge::Process() {
    if (m_pSource == nullptr || m_pSink == nullptr) return;

    if (m_Pending == 0) {
        int32_t const read = m_pSource->ReceiveBuffer(m_Buffer, kChunkSize);
        if (read <= 0) {
            std::swap(m_pSource, m_pSink);
            return;
        }
        // A source that claims more than it was offered cannot have written past the buffer.
        m_Pending = read > kChunkSize ? kChunkSize : read;
        m_pCursor = m_Buffer;
    }

    int32_t const sent = m_pSink->TransmitBuffer(m_pCursor, static_cast<uint32_t>(m_Pending));
    if (sent < 0) {
        if (m_Retries < kMaxRetries) {
            ++m_Retries;
            return;
        }
        m_Retries = 0;
        m_LastError = kMaxTransmitRetryExceeded;
        FinishChunk();
        return;
    }
    m_Retries = 0;
    if (sent < m_Pending) {
        m_pCursor += sent;
        m_Pending -= sent;
        return;
    }
    FinishChunk();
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
