// ZoSocket: one IPv4 TCP or UDP endpoint over the BSD socket calls, built to be polled.
//
// Addresses (tNetAddr) are in host byte order; time-outs are in microseconds, accept pacing in
// milliseconds. Nothing throws and no error number is reported: receives give 0 for "nothing"
// and for failures; Send/SendTo give kTimeoutResult when the writability wait timed out (callers
// retry on it), 0 when the wait failed or the send failed (SendTo: the native -1).
//
// State (m_State): disconnected after construction, Create, Disconnect/Destroy and after a TCP
// receive of 0 bytes (the peer closed; the handle is then closed too); Connect/AsyncConnect
// move it towards connected; sockets returned by AsyncAccept are connected.
// Ownership: the object owns its native handle and closes it on Create, Disconnect, Destroy and
// destruction. AsyncAccept returns a new socket that the caller owns and deletes.
// Handles stay in blocking mode, except while a connect started by AsyncConnect is in progress.
// Sends never raise SIGPIPE: a send to a closed peer simply fails. A signal handler that runs
// during a wait or a transfer (SA_RESTART or not) never fails it: a wait goes on for the time
// left, and a call that moved no byte is made again.
// Thread rules: no locks; one thread uses a socket object at a time. Init/Exit/ResolveHostName
// write class-wide flags and belong to start-up.
//
// Fields are public because the transports read them (m_Socket, m_Address, m_State, m_Type);
// change them only through the operations.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zaos/ZiStream.h"
#include "zaos/ZoString.h"

class ZoSocket : public ZiStream {
public:
    enum eType : int32_t { TCP = 0, UDP = 1 };
    enum eConnectState : int32_t { CONNECTING = 0, CONNECTED = 1, DISCONNECTED = 2 };

#pragma pack(push, 1)
    struct tNetAddr {
        uint8_t mac[6];  // not used by any socket call
        uint32_t ipv4;   // host order: 10.1.2.3 is 0x0A010203
        uint16_t port;   // host order
    };
#pragma pack(pop)

    // Result of Send/SendTo when the writability wait timed out (2^27).
    static constexpr int32_t kTimeoutResult = 0x8000000;
    static uint8_t const kInvalidMACAddress[6];

    static bool m_bInited;
    static int32_t m_Endianness;  // 1: the 64-bit conversions swap bytes

    // Class-wide operations.
    static bool Init();
    static int32_t Exit();
    static unsigned long Htonl(unsigned long value);  // low 32 bits, reversed
    static unsigned long Ntohl(unsigned long value);
    static uint16_t Htons(uint16_t value);
    static uint16_t Ntohs(uint16_t value);
    static uint64_t Htonll(uint64_t value);  // reversed while m_Endianness is 1
    static uint64_t Ntohll(uint64_t value);
    // Dotted decimal to host order; missing parts are trailing zero bytes ("10.1" is 10.1.0.0),
    // empty parts are 0. 0 on any error (a part above 255, more than 3 dots, another character).
    static uint32_t Ip4FromString(zaos::string const& text);
    // True when the text holds only digits and dots (the empty text too); no structure test.
    static bool IsIP(zaos::string const& text);
    // Does what Init does and returns "0.0.0.0": no name service is consulted.
    static zaos::string ResolveHostName(zaos::string const& host);

    ZoSocket();
    ~ZoSocket() override;
    ZoSocket(ZoSocket const&) = delete;
    ZoSocket& operator=(ZoSocket const&) = delete;

    zaos::string LocalIp();  // "127.0.0.1"

    // Closes any open handle, then opens a new one of `type`. TCP: with SO_REUSEADDR (a
    // restarted listener binds at once) and TCP_NODELAY when noDelay. UDP: without address
    // sharing, so a bound UDP port is this socket's alone (another bind of it fails), and with
    // IP_PKTINFO (see RecvFrom). Records the type whatever the outcome; false for an unknown
    // type or a refused socket. The last four arguments are accepted and unused.
    bool Create(eType type, bool noDelay, bool, uint16_t, int16_t, uint32_t);
    // Records ipv4 and port in m_Address (even without a handle), then binds. True on success.
    bool Bind(tNetAddr const& address);
    // TCP: listen(backlog), native result ignored; UDP: nothing. True unless there is no handle.
    bool Listen(uint32_t backlog);
    // At most one 10 us poll and one accept per `minIntervalMs` (the first interval counts from
    // construction). The peer's address goes into this socket's m_Address and the new socket's.
    ZoSocket* AsyncAccept(unsigned long minIntervalMs);
    // Blocking connect (TCP only). Does not record m_RemoteAddress. An attempt still pending
    // from AsyncConnect is dropped, not waited for. A signal handler that runs meanwhile does not
    // end it: it waits for the handshake's outcome (bounded by the kernel's handshake limits).
    bool Connect(tNetAddr const& address);
    // One step of a non-blocking connect (TCP only; UDP gives disconnected): disconnected ->
    // connecting (or disconnected on an immediate failure); connecting -> connected when the
    // handshake has completed, disconnected when it failed. A different address while connecting
    // closes the pending attempt and starts a fresh one at once.
    // Fresh handle: a new attempt (either call) on a handle that a connect was already tried on
    // and that is not connected (pending, refused, given up) closes it and starts on a new
    // handle, so no earlier failure is reported for it (m_Socket changes; no-delay and a bound
    // local address carry over, and so do the send and receive time-outs, keep-alive and the
    // handshake limits TCP_SYNCNT and TCP_USER_TIMEOUT; other options do not).
    eConnectState AsyncConnect(tNetAddr const& address);
    bool Disconnect();
    void Destroy();
    void DestroySSL() {}
    // TCP: a peer that stops answering (its link gone: no FIN, no reset ever comes) is given up
    // within `seconds` of its last sign of life, whether data waits for it or the connection is
    // idle (keep-alive probes and TCP_USER_TIMEOUT). A peer that answers but whose window stays
    // closed (it reads nothing while data waits) for that long is given up too, as the kernel
    // applies the user time-out to window probes. Once given up, the next receive or send fails
    // and the one after disconnects the socket. 2 to kMaxDeadPeerSeconds; false (nothing set) outside that,
    // without a TCP handle, or when the kernel refuses an option.
    static constexpr uint32_t kMaxDeadPeerSeconds = 32767;  // the kernel's keep-alive limit
    bool SetDeadPeerBound(uint32_t seconds);
    // Adopts a native handle; no checks, nothing is closed.
    void AssignNativeSocket(unsigned long handle, eType type, eConnectState state);

    // Connected sockets only. Time-out 0 sends at once (blocking), otherwise waits for
    // writability first and sends what fits without blocking. Bytes sent; kTimeoutResult; 0 on a
    // failed wait or send. A TCP send failing because the peer is gone (reset, closed) disconnects.
    // kTimeoutResult means a time-out only from a send that waits, which sends at most
    // kTimeoutResult - 1 bytes; a blocking send of 2^27 bytes returns that count.
    int32_t Send(char* data, int32_t length, uint32_t timeoutUs);
    // Any socket with a handle. Same waiting rule (and limit after a wait) as Send; then the
    // native send result (-1 on failure). `from` (UDP): the local address the datagram leaves
    // from, one of this host's (the `local` a RecvFrom reported, so an answer comes from the
    // address its peer called); its port is not read (the bound one is used). Null or ipv4 0:
    // the address the routing picks. An address not of this host fails the send (-1).
    int32_t SendTo(tNetAddr const& to, char* data, int32_t length, uint32_t timeoutUs);
    int32_t SendTo(tNetAddr const& to, tNetAddr const* from, char* data, int32_t length,
                   uint32_t timeoutUs);
    int32_t SendTo(tNetAddr const& to, tNetAddr const& from, char* data, int32_t length,
                   uint32_t timeoutUs);
    // The whole of `data`: Send (SendAllTo: SendTo, from `from`) again for the rest until every
    // byte went; a writability wait that times out is tried again up to `timeoutRetries` times
    // (time-out 0 never waits, so every result is a count). The bytes sent (fewer when the
    // retries ran out), or -1 when a send failed.
    int32_t SendAll(char* data, int32_t length, uint32_t timeoutUs, int timeoutRetries);
    int32_t SendAllTo(tNetAddr const& to, char* data, int32_t length, uint32_t timeoutUs,
                      int timeoutRetries, tNetAddr const* from = nullptr);
    // Connected sockets only. Waits up to timeoutUs for data, then one receive. 0 when nothing
    // came or on failure; a TCP receive of 0 bytes disconnects the socket.
    int32_t Recv(char* buffer, int32_t size, uint32_t timeoutUs);
    // Any socket with a handle. As Recv, and fills `from` with the sender (mac zeroed) once a
    // receive was made; `from` is untouched when nothing was readable. Never negative.
    int32_t RecvFrom(tNetAddr& from, char* buffer, int32_t size, uint32_t timeoutUs);
    // As above; once a receive was made `local` also receives the local address the datagram
    // was sent to (a UDP socket made by Create learns it per datagram; a broadcast gives the
    // address of the interface it came in on; otherwise m_Address's ipv4) and m_Address's port.
    int32_t RecvFrom(tNetAddr& from, tNetAddr* local, char* buffer, int32_t size,
                     uint32_t timeoutUs);
    int32_t RecvFrom(tNetAddr& from, tNetAddr& local, char* buffer, int32_t size,
                     uint32_t timeoutUs);

    // Time-outs of every wait: up to 2^32 - 2 us in full; 0xFFFFFFFF waits for ever.
    // ZiStream: receive waits at most 50 us; transmit is one send without waiting or blocking
    // (TCP only): the bytes that fit, 0 when none did.
    int32_t ReceiveBuffer(uint8_t* buffer, uint32_t size) override;
    int32_t TransmitBuffer(uint8_t* data, uint32_t length) override;

    int64_t m_Socket;           // native handle, -1 when none
    uint64_t m_LastAcceptTime;  // ms tick of construction or of the last accept attempt
    tNetAddr m_Address;         // bound address; on a listener/accepted socket: the peer
    tNetAddr m_RemoteAddress;   // the peer AsyncConnect works towards
    eConnectState m_State;
    eType m_Type;

private:
    bool m_ConnectTried;  // a connect was made on this handle (cleared when it closes)

    void CloseHandle();
    void RenewHandle();
    void FreshHandleForConnect();
    bool WaitReadable(uint32_t timeoutUs) const;
    int32_t WaitWritable(uint32_t timeoutUs) const;     // 1 writable, 0 failed, kTimeoutResult
    int32_t ReceiveStream(char* buffer, int32_t size);  // one recv; 0-byte TCP receive closes
    int32_t StreamSend(void const* data, size_t length, int flags);  // a lost TCP peer closes
    eConnectState StartConnect(tNetAddr const& address);
    eConnectState ContinueConnect();
    void SetBlocking(bool blocking) const;
};
