#include "zaos/net/ZoSocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

#include "zaos/os/ExtMain.h"
#include "zaos/os/ZoDelay.h"
#include "zaos/net/ZoNetDriver.h"
#include "zaos/net/ZoWait.h"

uint8_t const ZoSocket::kInvalidMACAddress[6] = {0, 0, 0, 0, 0, 0};
bool ZoSocket::m_bInited = false;
int32_t ZoSocket::m_Endianness = 1;

namespace {

constexpr uint32_t kStreamWaitUs = 50;  // ReceiveBuffer's wait for readability

// A send that waited reports kTimeoutResult for a time-out only, so it sends fewer bytes than
// that value; the rest goes with the next call.
int32_t WaitedSendLength(int32_t length) {
    return length < ZoSocket::kTimeoutResult ? length : ZoSocket::kTimeoutResult - 1;
}

sockaddr_in ToNative(ZoSocket::tNetAddr const& address) {
    sockaddr_in native;
    std::memset(&native, 0, sizeof(native));
    native.sin_family = AF_INET;
    native.sin_port = htons(address.port);
    native.sin_addr.s_addr = htonl(address.ipv4);
    return native;
}

// Writes ipv4 and port (not mac) of a native address into a record.
void FromNative(sockaddr_in const& native, ZoSocket::tNetAddr& address) {
    address.ipv4 = ntohl(native.sin_addr.s_addr);
    address.port = ntohs(native.sin_port);
}

// A transfer call made again when a signal handler ended it before any byte moved (a blocking
// send to a full buffer, a handler installed without SA_RESTART): a signal never fails it,
// except a stop signal of the step's thread (ExtMainStopEndsWaits), which ends it (ECANCELED).
template <class Call>
ssize_t Uninterrupted(Call call) {
    ssize_t result;
    do {
        if (ExtMainStopEndsWaits()) {
            errno = ECANCELED;
            return -1;
        }
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

// The handle's SO_SNDTIMEO in microseconds, which bounds a blocking send or connect; -1: none.
int64_t SendTimeoutUs(int fd) {
    timeval limit{};
    socklen_t size = sizeof limit;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, &size) != 0 ||
        (limit.tv_sec == 0 && limit.tv_usec == 0)) {
        return -1;
    }
    return static_cast<int64_t>(limit.tv_sec) * 1000000 + limit.tv_usec;
}

// A blocking stream send, made to wait in the one wait (ZoWaitFor) instead of in the kernel, so
// that a stop signal of the step's thread ends it however close before the wait it came. Sends
// every byte as the blocking call does; once a wait ends early (a stop, the handle's
// SO_SNDTIMEO passing in one wait) it returns the count sent so far, or -1 (errno set) when none.
ssize_t BlockingStreamSend(int fd, char const* data, size_t length, int flags) {
    int64_t const timeoutUs = SendTimeoutUs(fd);
    size_t sent = 0;
    while (sent < length) {
        ssize_t const n = Uninterrupted(
            [&] { return send(fd, data + sent, length - sent, flags | MSG_DONTWAIT); });
        if (n >= 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) break;
        short revents = 0;
        eZoWait const waited = ZoWaitFor(fd, POLLOUT, timeoutUs, revents);
        if (waited == eZoWait::kReady) continue;
        if (waited == eZoWait::kTimedOut) errno = EAGAIN;
        break;
    }
    return sent > 0 || length == 0 ? static_cast<ssize_t>(sent) : -1;
}

// The error a finished handshake left on `fd` (0: connected).
int PendingError(int fd) {
    int error = 0;
    socklen_t length = sizeof(error);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    return error;
}

void CopyIpAndPort(ZoSocket::tNetAddr const& from, ZoSocket::tNetAddr& to) {
    to.ipv4 = from.ipv4;
    to.port = from.port;
}

// The local address a received datagram's packet information names (for a broadcast, the
// address of the interface it came in on), or `otherwise` when it carries none.
uint32_t DestinationOf(msghdr& message, uint32_t otherwise) {
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != IPPROTO_IP || header->cmsg_type != IP_PKTINFO) continue;
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(header), sizeof(info));
        return ntohl(info.ipi_spec_dst.s_addr);
    }
    return otherwise;
}

// An option a renewed handle takes over from the one it replaces. Socket buffer sizes are not
// among them: the kernel reports them doubled.
struct CarriedOption {
    int level;
    int name;
    unsigned char value[sizeof(timeval)];
    socklen_t length;
    void Read(int fd) {
        length = sizeof(value);
        if (getsockopt(fd, level, name, value, &length) != 0) length = 0;
    }
    void Write(int fd) const {
        if (length != 0) setsockopt(fd, level, name, value, length);
    }
};

}  // namespace

// ---- class-wide operations ----------------------------------------------------------------

bool ZoSocket::Init() {
    if (!m_bInited) {
        m_bInited = true;
        m_Endianness = 1;
    }
    return true;
}

int32_t ZoSocket::Exit() {
    m_bInited = false;
    return 0;
}

unsigned long ZoSocket::Htonl(unsigned long value) {
    return __builtin_bswap32(static_cast<uint32_t>(value));
}

unsigned long ZoSocket::Ntohl(unsigned long value) {
    return Htonl(value);
}

uint16_t ZoSocket::Htons(uint16_t value) {
    return __builtin_bswap16(value);
}

uint16_t ZoSocket::Ntohs(uint16_t value) {
    return Htons(value);
}

uint64_t ZoSocket::Htonll(uint64_t value) {
    return m_Endianness == 1 ? __builtin_bswap64(value) : value;
}

uint64_t ZoSocket::Ntohll(uint64_t value) {
    return Htonll(value);
}

uint32_t ZoSocket::Ip4FromString(zaos::string const& text) {
    if (text.buffer == nullptr) return 0;
    uint32_t part = 0;
    uint32_t result = 0;
    int dots = 0;
    for (int i = 0; i < text.length && text.buffer[i] != '\0'; ++i) {
        char const c = text.buffer[i];
        if (c >= '0' && c <= '9') {
            part = part * 10 + static_cast<uint32_t>(c - '0');
            // Checked per digit, so that no count of digits can wrap a part back into range.
            if (part > 255) return 0;
        } else if (c == '.') {
            if (++dots > 3) return 0;
            result = result * 256 + part;
            part = 0;
        } else {
            return 0;
        }
    }
    result = result * 256 + part;
    if (dots < 3) result <<= 8 * (3 - dots);
    return result;
}

bool ZoSocket::IsIP(zaos::string const& text) {
    if (text.buffer == nullptr) return true;
    for (int i = 0; i < text.length && text.buffer[i] != '\0'; ++i) {
        char const c = text.buffer[i];
        if (!(c == '.' || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

zaos::string ZoSocket::ResolveHostName(zaos::string const&) {
    Init();
    return zaos::string("0.0.0.0");
}

// ---- one socket ---------------------------------------------------------------------------

ZoSocket::ZoSocket()
    : m_Socket(-1),
      m_LastAcceptTime(ZoDelay::GetTickMs()),
      m_Address(),
      m_RemoteAddress(),
      m_State(DISCONNECTED),
      m_Type(TCP),
      m_ConnectTried(false) {}

ZoSocket::~ZoSocket() {
    m_State = DISCONNECTED;
    CloseHandle();
}

zaos::string ZoSocket::LocalIp() {
    return zaos::string("127.0.0.1");
}

void ZoSocket::CloseHandle() {
    if (m_Socket < 0) return;
    int const fd = static_cast<int>(m_Socket);
    shutdown(fd, SHUT_RDWR);
    close(fd);
    m_Socket = -1;
    m_ConnectTried = false;
}

void ZoSocket::SetBlocking(bool blocking) const {
    int const fd = static_cast<int>(m_Socket);
    int const flags = fcntl(fd, F_GETFL);
    if (flags < 0) return;
    int const wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (wanted != flags) fcntl(fd, F_SETFL, wanted);
}

bool ZoSocket::Create(eType type, bool noDelay, bool, uint16_t, int16_t, uint32_t) {
    m_State = DISCONNECTED;
    CloseHandle();
    int fd = -1;
    int const one = 1;
    if (type == TCP) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && noDelay) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        // A restarted listener binds its port at once, past the old connections' TIME_WAIT.
        if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    } else if (type == UDP) {
        // No address sharing: on UDP it would let a second socket bind the port and take its
        // datagrams. Each datagram tells the local address it was sent to (RecvFrom's `local`).
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd >= 0) setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof(one));
    }
    m_Socket = fd;
    m_Type = type;
    return m_Socket >= 0;
}

bool ZoSocket::Bind(tNetAddr const& address) {
    // Recorded first, even without a handle: a UDP peer's socket object lives on this record.
    CopyIpAndPort(address, m_Address);
    if (m_Socket < 0) return false;
    sockaddr_in const native = ToNative(m_Address);
    return bind(static_cast<int>(m_Socket), reinterpret_cast<sockaddr const*>(&native),
                sizeof(native)) == 0;
}

bool ZoSocket::Listen(uint32_t backlog) {
    if (m_Socket < 0) return false;
    if (m_Type == TCP) listen(static_cast<int>(m_Socket), static_cast<int>(backlog));
    return true;
}

ZoSocket* ZoSocket::AsyncAccept(unsigned long minIntervalMs) {
    if (m_Socket < 0) return nullptr;
    uint64_t const now = ZoDelay::GetTickMs();
    if (now - m_LastAcceptTime < minIntervalMs) return nullptr;
    m_LastAcceptTime = now;

    bool readable = false;
    if (ZoNetDriver::SetSocketAsync(static_cast<unsigned long>(m_Socket), readable) <= 0 ||
        !readable) {
        return nullptr;
    }
    sockaddr_in peer;
    std::memset(&peer, 0, sizeof(peer));
    socklen_t length = sizeof(peer);
    int const fd = accept4(static_cast<int>(m_Socket), reinterpret_cast<sockaddr*>(&peer),
                           &length, SOCK_CLOEXEC);
    if (fd < 0) return nullptr;

    FromNative(peer, m_Address);
    ZoSocket* accepted = new ZoSocket();
    accepted->m_Socket = fd;
    accepted->m_Type = m_Type;
    accepted->m_State = CONNECTED;
    FromNative(peer, accepted->m_Address);
    return accepted;
}

bool ZoSocket::Connect(tNetAddr const& address) {
    if (m_Type != TCP || m_Socket < 0) return false;
    FreshHandleForConnect();
    if (m_Socket < 0) return false;
    m_ConnectTried = true;
    int const fd = static_cast<int>(m_Socket);
    sockaddr_in const native = ToNative(address);
    // The handshake is waited for in the one wait (ZoWait.h), not in the kernel: a signal
    // handler's run does not end it, a stop of the step's thread does, however close before the
    // wait it came. SO_SNDTIMEO bounds it as it bounds a blocking connect.
    SetBlocking(false);
    bool ok = connect(fd, reinterpret_cast<sockaddr const*>(&native), sizeof(native)) == 0;
    if (!ok && (errno == EINPROGRESS || errno == EINTR)) {
        short revents = 0;
        ok = ZoWaitFor(fd, POLLOUT, SendTimeoutUs(fd), revents) == eZoWait::kReady &&
             PendingError(fd) == 0;
    }
    SetBlocking(true);
    m_State = ok ? CONNECTED : DISCONNECTED;
    return ok;
}

ZoSocket::eConnectState ZoSocket::AsyncConnect(tNetAddr const& address) {
    if (m_Type != TCP) return DISCONNECTED;
    switch (m_State) {
        case CONNECTED:
            return CONNECTED;
        case CONNECTING:
            if (address.ipv4 == m_RemoteAddress.ipv4 && address.port == m_RemoteAddress.port) {
                return ContinueConnect();
            }
            [[fallthrough]];
        default:
            FreshHandleForConnect();
            return StartConnect(address);
    }
}

// A handle a connect was tried on keeps what that attempt left: a pending handshake (a new
// connect gets EALREADY or waits for the old one) or a failure (the next connect reports it).
// Every new attempt that is not the continuation of a live connection starts on a fresh handle.
void ZoSocket::FreshHandleForConnect() {
    if (m_ConnectTried || m_State == CONNECTING) RenewHandle();
}

// A handle whose connect is pending cannot start another (EALREADY), and left open it could
// still complete towards the old peer: it is closed and a fresh one takes its options (no-delay,
// the time-outs and handshake limits callers set, a bound local address).
void ZoSocket::RenewHandle() {
    m_State = DISCONNECTED;
    if (m_Socket < 0) return;
    CarriedOption options[] = {
        {IPPROTO_TCP, TCP_NODELAY, {}, 0}, {SOL_SOCKET, SO_SNDTIMEO, {}, 0},
        {SOL_SOCKET, SO_RCVTIMEO, {}, 0},  {SOL_SOCKET, SO_KEEPALIVE, {}, 0},
        {IPPROTO_TCP, TCP_SYNCNT, {}, 0},  {IPPROTO_TCP, TCP_USER_TIMEOUT, {}, 0}};
    for (CarriedOption& option : options) option.Read(static_cast<int>(m_Socket));
    if (!Create(m_Type, false, false, 0, 0, 0)) return;
    for (CarriedOption const& option : options) option.Write(static_cast<int>(m_Socket));
    if (m_Address.ipv4 != 0 || m_Address.port != 0) Bind(m_Address);
}

// The connect runs non-blocking so that an unanswered handshake never stalls the caller's
// loop; the handle returns to blocking mode once the outcome is known.
ZoSocket::eConnectState ZoSocket::StartConnect(tNetAddr const& address) {
    CopyIpAndPort(address, m_RemoteAddress);
    if (m_Socket < 0) {
        m_State = DISCONNECTED;
        return m_State;
    }
    SetBlocking(false);
    sockaddr_in const native = ToNative(m_RemoteAddress);
    m_ConnectTried = true;
    if (connect(static_cast<int>(m_Socket), reinterpret_cast<sockaddr const*>(&native),
                sizeof(native)) == 0 ||
        errno == EINPROGRESS || errno == EAGAIN || errno == EINTR) {
        m_State = CONNECTING;
    } else {
        SetBlocking(true);
        m_State = DISCONNECTED;
    }
    return m_State;
}

ZoSocket::eConnectState ZoSocket::ContinueConnect() {
    bool writable = false;
    bool exception = false;
    if (ZoNetDriver::AsyncContinueConnect(static_cast<unsigned long>(m_Socket), writable,
                                          exception) <= 0) {
        return CONNECTING;
    }
    // A refused or failed handshake also shows as writable: the pending error tells.
    int const error = PendingError(static_cast<int>(m_Socket));
    if (exception || error != 0) {
        m_State = DISCONNECTED;
    } else if (writable) {
        m_State = CONNECTED;
    }
    if (m_State != CONNECTING) SetBlocking(true);
    return m_State;
}

bool ZoSocket::Disconnect() {
    m_State = DISCONNECTED;
    CloseHandle();
    return true;
}

void ZoSocket::Destroy() {
    Disconnect();
}

void ZoSocket::AssignNativeSocket(unsigned long handle, eType type, eConnectState state) {
    m_Socket = static_cast<int64_t>(handle);
    m_Type = type;
    m_State = state;
    m_ConnectTried = false;
}

// ---- waits and transfers ------------------------------------------------------------------

bool ZoSocket::WaitReadable(uint32_t timeoutUs) const {
    bool readable = false;
    bool exception = false;
    return ZoNetDriver::WaitReadable(static_cast<unsigned long>(m_Socket), readable, exception,
                                     timeoutUs) > 0 &&
           readable;
}

int32_t ZoSocket::WaitWritable(uint32_t timeoutUs) const {
    bool writable = false;
    bool exception = false;
    int32_t const result = ZoNetDriver::WaitWritable(static_cast<unsigned long>(m_Socket), writable,
                                                     exception, timeoutUs);
    if (result == 0) return kTimeoutResult;
    return result > 0 && writable ? 1 : 0;
}

// Probes begin after a silence, one every `interval`; the user time-out gives the peer up once
// it answered nothing for `seconds - interval` (probes unanswered, or data unacknowledged), which
// the probe after it notices: within `seconds` in both cases.
bool ZoSocket::SetDeadPeerBound(uint32_t seconds) {
    if (m_Socket < 0 || m_Type != TCP || seconds < 2 || seconds > kMaxDeadPeerSeconds) return false;
    int const fd = static_cast<int>(m_Socket);
    int const interval = seconds / 6 > 0 ? static_cast<int>(seconds / 6) : 1;
    int const silent = static_cast<int>(seconds) - interval;
    int const idle = silent - 2 * interval > 0 ? silent - 2 * interval : 1;
    unsigned const userTimeoutMs = static_cast<unsigned>(silent) * 1000u;
    int const on = 1;
    return setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
           setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0 &&
           setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs) ==
               0 &&
           setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0;
}

int32_t ZoSocket::Send(char* data, int32_t length, uint32_t timeoutUs) {
    if (m_State != CONNECTED || m_Socket < 0 || length < 0) return 0;
    int flags = MSG_NOSIGNAL;
    if (timeoutUs != 0) {
        int32_t const ready = WaitWritable(timeoutUs);
        if (ready != 1) return ready;
        // Writable means room for some bytes, not for all: send what fits instead of blocking
        // past the time-out.
        flags |= MSG_DONTWAIT;
        length = WaitedSendLength(length);
    }
    return StreamSend(data, static_cast<size_t>(length), flags);
}

// A TCP send that failed because the connection is gone disconnects the socket, as a receive of
// 0 bytes does: a peer that only ever gets data is otherwise never seen to leave.
int32_t ZoSocket::StreamSend(void const* data, size_t length, int flags) {
    int const fd = static_cast<int>(m_Socket);
    bool const blocking = (flags & MSG_DONTWAIT) == 0 && (fcntl(fd, F_GETFL) & O_NONBLOCK) == 0;
    ssize_t const sent =
        blocking ? BlockingStreamSend(fd, static_cast<char const*>(data), length, flags)
                 : Uninterrupted([&] { return send(fd, data, length, flags); });
    if (sent >= 0) return static_cast<int32_t>(sent);
    if (m_Type == TCP && (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN)) {
        Disconnect();
    }
    return 0;
}

int32_t ZoSocket::SendTo(tNetAddr const& to, char* data, int32_t length, uint32_t timeoutUs) {
    return SendTo(to, nullptr, data, length, timeoutUs);
}

int32_t ZoSocket::SendTo(tNetAddr const& to, tNetAddr const* from, char* data, int32_t length,
                         uint32_t timeoutUs) {
    if (m_Socket < 0) return 0;
    if (length < 0) return -1;
    if (timeoutUs != 0) {
        int32_t const ready = WaitWritable(timeoutUs);
        if (ready != 1) return ready;
        length = WaitedSendLength(length);
    }
    sockaddr_in native = ToNative(to);
    iovec part{data, static_cast<size_t>(length)};
    msghdr message{};
    message.msg_name = &native;
    message.msg_namelen = sizeof(native);
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    // The source address goes as packet information; without it the routing picks one.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    if (from != nullptr && from->ipv4 != 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        cmsghdr* const header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = IPPROTO_IP;
        header->cmsg_type = IP_PKTINFO;
        header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_spec_dst.s_addr = htonl(from->ipv4);
        std::memcpy(CMSG_DATA(header), &info, sizeof(info));
    }
    return static_cast<int32_t>(
        Uninterrupted([&] { return sendmsg(static_cast<int>(m_Socket), &message, MSG_NOSIGNAL); }));
}

int32_t ZoSocket::SendTo(tNetAddr const& to, tNetAddr const& from, char* data, int32_t length,
                         uint32_t timeoutUs) {
    return SendTo(to, &from, data, length, timeoutUs);
}

namespace {

// Only a send that waits can time out: without a wait, kTimeoutResult is a count of bytes sent.
template <class Attempt>
int32_t SendLoop(char* data, int32_t length, uint32_t timeoutUs, int retries, Attempt attempt) {
    int32_t sent = 0;
    while (sent < length) {
        int32_t const result = attempt(data + sent, length - sent);
        if (timeoutUs != 0 && result == ZoSocket::kTimeoutResult) {
            if (--retries < 0) break;
            continue;
        }
        if (result <= 0) return -1;
        sent += result;
    }
    return sent;
}

}  // namespace

int32_t ZoSocket::SendAll(char* data, int32_t length, uint32_t timeoutUs, int timeoutRetries) {
    return SendLoop(data, length, timeoutUs, timeoutRetries,
                    [&](char* from, int32_t n) { return Send(from, n, timeoutUs); });
}

int32_t ZoSocket::SendAllTo(tNetAddr const& to, char* data, int32_t length, uint32_t timeoutUs,
                            int timeoutRetries, tNetAddr const* from) {
    return SendLoop(data, length, timeoutUs, timeoutRetries,
                    [&](char* rest, int32_t n) { return SendTo(to, from, rest, n, timeoutUs); });
}

int32_t ZoSocket::ReceiveStream(char* buffer, int32_t size) {
    ssize_t const received = Uninterrupted(
        [&] { return recv(static_cast<int>(m_Socket), buffer, static_cast<size_t>(size), 0); });
    if (received == 0 && m_Type == TCP) {
        Disconnect();  // the peer closed
        return 0;
    }
    return received < 0 ? 0 : static_cast<int32_t>(received);
}

// A receive of no room cannot tell a closed peer from an empty read, so it is not made.
int32_t ZoSocket::Recv(char* buffer, int32_t size, uint32_t timeoutUs) {
    if (m_State != CONNECTED || m_Socket < 0 || size <= 0) return 0;
    if (!WaitReadable(timeoutUs)) return 0;
    return ReceiveStream(buffer, size);
}

int32_t ZoSocket::RecvFrom(tNetAddr& from, tNetAddr* local, char* buffer, int32_t size,
                           uint32_t timeoutUs) {
    if (m_Socket < 0 || size <= 0) return 0;
    if (!WaitReadable(timeoutUs)) return 0;
    sockaddr_in sender;
    std::memset(&sender, 0, sizeof(sender));
    iovec part{buffer, static_cast<size_t>(size)};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof(sender);
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    ssize_t const received =
        Uninterrupted([&] { return recvmsg(static_cast<int>(m_Socket), &message, 0); });
    std::memcpy(from.mac, kInvalidMACAddress, sizeof(from.mac));
    if (local != nullptr) {
        CopyIpAndPort(m_Address, *local);
        if (received >= 0) local->ipv4 = DestinationOf(message, local->ipv4);
    }
    if (received < 0) return 0;
    FromNative(sender, from);
    if (received == 0 && m_Type == TCP) Disconnect();  // the peer closed
    return static_cast<int32_t>(received);
}

int32_t ZoSocket::RecvFrom(tNetAddr& from, char* buffer, int32_t size, uint32_t timeoutUs) {
    return RecvFrom(from, nullptr, buffer, size, timeoutUs);
}

int32_t ZoSocket::RecvFrom(tNetAddr& from, tNetAddr& local, char* buffer, int32_t size,
                           uint32_t timeoutUs) {
    return RecvFrom(from, &local, buffer, size, timeoutUs);
}

int32_t ZoSocket::ReceiveBuffer(uint8_t* buffer, uint32_t size) {
    int32_t const room = size > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(size);
    char* const bytes = reinterpret_cast<char*>(buffer);
    if (m_Type == TCP) return Recv(bytes, room, kStreamWaitUs);
    if (m_Type != UDP || m_Socket < 0 || room <= 0) return 0;
    if (!WaitReadable(kStreamWaitUs)) return 0;
    ssize_t const received = Uninterrupted([&] {
        return recvfrom(static_cast<int>(m_Socket), bytes, static_cast<size_t>(room), 0, nullptr,
                        nullptr);
    });
    return received < 0 ? 0 : static_cast<int32_t>(received);
}

int32_t ZoSocket::TransmitBuffer(uint8_t* data, uint32_t length) {
    if (length == 0 || m_Type != TCP || m_State != CONNECTED || m_Socket < 0) return 0;
    size_t const size = length > 0x7FFFFFFFu ? 0x7FFFFFFFu : length;
    return StreamSend(data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
}
