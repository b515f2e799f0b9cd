#include "zaos/net/ZoTelnet.h"

#include <cstring>

namespace {
constexpr uint8_t kIac = 0xFF;   // the telnet command introducer
constexpr int kCommandTail = 2;  // bytes after the introducer that a command takes
}  // namespace

ZoTelnet::ZoTelnet()
    : m_SkipCount(0),
      m_bIacSeen(false),
      m_pListener(nullptr),
      m_pClient(nullptr),
      m_TxBuffer(),
      m_RxStorage(),
      m_RxRing(),
      m_RxScratch(),
      m_TxStaged(0),
      m_RxScratchPos(0),
      m_RxScratchCount(0),
      m_DeadClientSeconds(kDeadClientSeconds) {}

ZoTelnet::~ZoTelnet() {
    delete m_pListener;
    delete m_pClient;
}

void ZoTelnet::Init(uint32_t ipv4, uint16_t port) {
    ZoSocket::Init();
    delete m_pListener;
    m_pListener = new ZoSocket();
    m_pListener->Create(ZoSocket::TCP, false, false, 0, 0, 4);
    ZoSocket::tNetAddr address;
    std::memset(&address, 0, sizeof(address));
    address.ipv4 = ipv4;
    address.port = port;
    m_pListener->Bind(address);
    m_pListener->Listen(15);
    m_RxRing.Configure(m_RxStorage, 1, kRxRingSize);
}

bool ZoTelnet::SetDeadClientBound(uint32_t seconds) {
    if (seconds < 2 || seconds > ZoSocket::kMaxDeadPeerSeconds) return false;
    m_DeadClientSeconds = seconds;
    return true;
}

void ZoTelnet::DropClient() {
    m_RxRing.Reset();
    m_SkipCount = 0;
    m_bIacSeen = false;
    // What was received or staged belongs to the old client's stream.
    m_RxScratchPos = 0;
    m_RxScratchCount = 0;
    m_TxStaged = 0;
    delete m_pClient;
    m_pClient = nullptr;
}

void ZoTelnet::Process() {
    if (m_pClient != nullptr && m_TxStaged > 0 && m_pClient->m_State == ZoSocket::CONNECTED) {
        int32_t wire = 0;
        SendStaged(wire);  // what a slow reader left staged goes on without a new send
    }
    if (m_pClient == nullptr) {
        if (m_pListener != nullptr) m_pClient = m_pListener->AsyncAccept(kAcceptIntervalMs);
        // Without it, a client whose link vanished would hold the console for good.
        if (m_pClient != nullptr) m_pClient->SetDeadPeerBound(m_DeadClientSeconds);
    } else if (m_pClient->m_State == ZoSocket::DISCONNECTED) {
        DropClient();
    }
}

uint32_t ZoTelnet::Filter(uint8_t const* in, uint32_t length, uint8_t* out, uint32_t capacity,
                          uint32_t& consumed) {
    uint32_t written = 0;
    consumed = 0;
    if (capacity == 0) return 0;
    while (consumed < length) {
        uint8_t const byte = in[consumed++];
        // A byte a command takes is skipped before anything else: an option byte 0xFF is no
        // introducer.
        if (m_SkipCount > 0) {
            --m_SkipCount;
            continue;
        }
        if (m_bIacSeen) {
            m_bIacSeen = false;
            if (byte != kIac) {  // a command: this byte and the ones it takes are dropped
                m_SkipCount = kCommandTail - 1;
                continue;
            }
        } else if (byte == kIac) {
            m_bIacSeen = true;
            continue;
        }
        out[written++] = byte;
        if (written == capacity) break;
    }
    return written;
}

uint32_t ZoTelnet::CleanupBuffer(uint8_t* data, uint32_t length, uint8_t* out, uint32_t capacity) {
    if (length == 0 || static_cast<int32_t>(length) < 0) return 0;
    uint32_t consumed = 0;
    return Filter(data, length, out, capacity, consumed);
}

int32_t ZoTelnet::ReceiveBuffer(uint8_t* buffer, uint32_t size) {
    if (m_pClient == nullptr) return 0;
    if (m_pClient->m_State == ZoSocket::DISCONNECTED) {
        DropClient();
        return 0;
    }
    if (m_pClient->m_State != ZoSocket::CONNECTED) return 0;

    uint32_t written = 0;
    uint32_t consumed = 0;
    // First what an earlier receive left over, then at most one new receive.
    if (m_RxScratchPos < m_RxScratchCount) {
        written = Filter(m_RxScratch + m_RxScratchPos,
                         static_cast<uint32_t>(m_RxScratchCount - m_RxScratchPos), buffer, size,
                         consumed);
        m_RxScratchPos += static_cast<int32_t>(consumed);
        if (m_RxScratchPos < m_RxScratchCount || written == size)
            return static_cast<int32_t>(written);
    }
    ZoSocket::tNetAddr from;
    std::memset(&from, 0, sizeof(from));
    int32_t const received =
        m_pClient->RecvFrom(from, reinterpret_cast<char*>(m_RxScratch), kRxScratchSize, 0);
    m_RxScratchPos = 0;
    m_RxScratchCount = received > 0 ? received : 0;
    if (m_RxScratchCount == 0) return static_cast<int32_t>(written);
    written += Filter(m_RxScratch, static_cast<uint32_t>(m_RxScratchCount), buffer + written,
                      size - written, consumed);
    m_RxScratchPos = static_cast<int32_t>(consumed);
    return static_cast<int32_t>(written);
}

// Sends the staged bytes; a chunk the socket took only in part goes on from where it stopped.
bool ZoTelnet::SendStaged(int32_t& wire) {
    while (m_TxStaged > 0) {
        int32_t const sent =
            m_pClient->TransmitBuffer(m_TxBuffer, static_cast<uint32_t>(m_TxStaged));
        if (sent <= 0 || sent > m_TxStaged) return false;
        wire += sent;
        m_TxStaged -= sent;
        std::memmove(m_TxBuffer, m_TxBuffer + sent, static_cast<size_t>(m_TxStaged));
    }
    return true;
}

// Appends one byte, sending the chunk first when it is full. False when there is no room
// because the socket took nothing; `refused` records any send that did not go through whole.
bool ZoTelnet::Stage(uint8_t byte, int32_t& wire, bool& refused) {
    if (m_TxStaged == kTxChunkSize && !SendStaged(wire)) refused = true;
    if (m_TxStaged == kTxChunkSize) return false;
    m_TxBuffer[m_TxStaged++] = byte;
    return true;
}

int32_t ZoTelnet::TransmitBuffer(uint8_t* data, uint32_t length) {
    if (length == 0 || m_pClient == nullptr) return 0;
    int32_t wire = 0;
    bool refused = false;
    if (m_TxStaged > 0 && !SendStaged(wire)) refused = true;

    uint32_t taken = 0;
    for (; taken < length; ++taken) {
        uint8_t const byte = data[taken];
        if (!Stage(byte, wire, refused)) break;
        if (byte == kIac && !Stage(kIac, wire, refused)) {
            --m_TxStaged;  // the first half sits last in the full chunk: take the byte back
            break;
        }
    }
    if (m_TxStaged > 0 && !SendStaged(wire)) refused = true;
    if (!refused && taken == length) return wire;
    return static_cast<int32_t>(taken);
}

int32_t ZoTelnet::TxBuffer(uint8_t* data, uint32_t length) {
    if (length == 0 || m_pClient == nullptr) return 0;
    int32_t wire = 0;
    uint32_t taken = 0;
    // Staged behind what is already waiting, which keeps the byte order of the stream.
    while (taken < length) {
        if (m_TxStaged == kTxChunkSize && !SendStaged(wire)) break;
        uint32_t const room = static_cast<uint32_t>(kTxChunkSize - m_TxStaged);
        uint32_t const count = length - taken < room ? length - taken : room;
        std::memcpy(m_TxBuffer + m_TxStaged, data + taken, count);
        m_TxStaged += static_cast<int32_t>(count);
        taken += count;
    }
    SendStaged(wire);
    return static_cast<int32_t>(taken);
}

void ZoTelnet::PutChar(char c) {
    TxBuffer(reinterpret_cast<uint8_t*>(&c), 1);
}

void ZoTelnet::PrintMsg(char const* text) {
    if (text == nullptr || text[0] == '\0') return;
    TxBuffer(reinterpret_cast<uint8_t*>(const_cast<char*>(text)),
             static_cast<uint32_t>(std::strlen(text)));
}

int32_t ZoTelnet::RxChar(char c) {
    if (uint8_t* slot = m_RxRing.ProducerSlot()) {
        *slot = static_cast<uint8_t>(c);
        m_RxRing.ProducerCommit();
    }
    return 0;
}

bool ZoTelnet::ReadChar(char& c) {
    uint8_t const* slot = m_RxRing.ConsumerSlot();
    if (slot == nullptr) return false;
    c = static_cast<char>(*slot);
    m_RxRing.ConsumerCommit();
    return true;
}

bool ZoTelnet::IsRxCharPending() {
    return m_RxRing.ConsumerSlot() != nullptr;
}

int32_t ZoTelnet::RxBufferClear() {
    m_RxRing.Reset();
    return 0;
}
