// ZoTelnet: a byte stream for one telnet console client over TCP.
//
// Init listens on an IPv4 address and port (host order); Process accepts one client at a time
// (at most one attempt per 500 ms) and drops it once its socket reports the peer gone: closed,
// reset, or silent past the dead-client bound (SetDeadClientBound, 30 s by default), so a client
// whose link vanished (no FIN, no reset) frees the console for the next one within that bound.
// Received bytes pass through the telnet command filter: 0xFF 0xFF is one data byte 0xFF, 0xFF
// followed by any other byte X drops X and the byte after it whatever its value, 0xFF included
// (introducer, verb, option; so a two-byte command also eats the data byte after it). The
// filter state survives between receives, so a command split over two packets is removed whole,
// and starts clear for every new client. Sent data has each 0xFF doubled. No option
// negotiation is sent or answered.
//
// Receives never wait. Bytes of a receive that do not fit the caller's buffer are kept and
// delivered by the next ReceiveBuffer call. Sends are staged in 512-byte chunks and sent without
// waiting or blocking; the part of a chunk the socket did not take stays staged and goes out
// first at the next send or Process, in order (a dropped client discards it). A client that
// stops reading therefore never holds up the caller: once 512 bytes wait, further sends take
// nothing. A send failing because the client is gone (reset, closed) drops it, so an
// output-only console accepts its next client.
//
// The receive ring (RxChar/ReadChar) is a 511-character queue that only the owner fills;
// network data does not enter it. A full ring drops its oldest character and counts an overrun.
//
// Ownership: the telnet stream owns its listener and client sockets.
// Thread rules: no locks; one thread calls every operation.
#pragma once

#include <cstdint>

#include "zaos/ZiStream.h"
#include "zaos/ZoRingBuffer.h"
#include "zaos/net/ZoSocket.h"

class ZoTelnet : public ZiStream {
public:
    static constexpr int kTxChunkSize = 512;
    static constexpr int kRxRingSize = 512;
    static constexpr int kRxScratchSize = 256;
    static constexpr unsigned long kAcceptIntervalMs = 500;
    static constexpr uint32_t kDeadClientSeconds = 30;

    ZoTelnet();
    ~ZoTelnet() override;
    ZoTelnet(ZoTelnet const&) = delete;
    ZoTelnet& operator=(ZoTelnet const&) = delete;

    // Listens on ipv4:port (backlog 15) and sets the receive ring up. Results are not reported.
    void Init(uint32_t ipv4, uint16_t port);
    // A client whose link went away without a word (no FIN, no reset) is given up within
    // `seconds` (kDeadClientSeconds unless set; 2 to ZoSocket::kMaxDeadPeerSeconds), idle or
    // printing, and dropped by the receives or sends that follow (ZoSocket::SetDeadPeerBound),
    // so the next operator is served. A client that reads nothing while output waits for that long
    // is given up too: it holds the one console without taking anything. Applies to clients
    // accepted from then on; false, nothing changed, outside that range.
    bool SetDeadClientBound(uint32_t seconds);
    // Sends what is staged; accepts a client when there is none; drops a client whose peer has
    // gone.
    void Process();

    // Up to `size` filtered bytes of the client's data; 0 when nothing came or no client.
    int32_t ReceiveBuffer(uint8_t* buffer, uint32_t size) override;
    // Stages `data` with 0xFF doubled and sends it in chunks of 512. Returns the bytes put on the
    // wire (doubled 0xFF included) when everything went out; when the socket refused part of it,
    // the number of data bytes taken (staged or sent), so a caller that resumes at that byte
    // neither repeats nor skips any. 0 when nothing was taken, for length 0 or without a client.
    int32_t TransmitBuffer(uint8_t* data, uint32_t length) override;

    // The command filter alone over a buffer, sharing the receive filter's state; stops when
    // `capacity` bytes are written. 0 for a length of 0 or above 2^31 - 1.
    uint32_t CleanupBuffer(uint8_t* data, uint32_t length, uint8_t* out, uint32_t capacity);

    // Raw sends (no doubling), without a wait, staged like TransmitBuffer's; TxBuffer returns the
    // bytes taken (sent or staged). Nothing without a client.
    int32_t TxBuffer(uint8_t* data, uint32_t length);
    void PutChar(char c);
    void PrintMsg(char const* text);

    // The owner's receive ring.
    int32_t RxChar(char c);
    bool ReadChar(char& c);
    bool IsRxCharPending();
    int32_t RxBufferClear();

protected:
    int32_t m_SkipCount;  // received bytes still to drop as part of a command
    bool m_bIacSeen;      // the previous received byte was the introducer 0xFF
    ZoSocket* m_pListener;
    ZoSocket* m_pClient;
    uint8_t m_TxBuffer[kTxChunkSize];  // staged bytes, not yet sent, from index 0
    uint8_t m_RxStorage[kRxRingSize];
    ZoRingBuffer m_RxRing;
    uint8_t m_RxScratch[kRxScratchSize];  // bytes of one socket receive
    int32_t m_TxStaged;                   // bytes staged in m_TxBuffer
    int32_t m_RxScratchPos;               // next unfiltered byte of m_RxScratch
    int32_t m_RxScratchCount;             // bytes held in m_RxScratch
    uint32_t m_DeadClientSeconds;         // bound for finding out a vanished client

private:
    // Filters in[0..length) into out; stops right after the byte that fills `capacity`.
    // `consumed` is the count of input bytes examined.
    uint32_t Filter(uint8_t const* in, uint32_t length, uint8_t* out, uint32_t capacity,
                    uint32_t& consumed);
    void DropClient();
    bool Stage(uint8_t byte, int32_t& wire, bool& refused);
    bool SendStaged(int32_t& wire);  // true when nothing is left staged
    bool HasClient() const { return m_pClient != nullptr; }
};
