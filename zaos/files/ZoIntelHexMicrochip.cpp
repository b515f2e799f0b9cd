#include "zaos/files/ZoIntelHexMicrochip.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint8_t kErased = 0xFF;
constexpr int kDataStart = 9;  // ':' count(2) address(4) type(2)

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The characters of a line read with its ending, without the CR and LF characters that end it.
int TextLength(char const* line, int length) {
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) --length;
    return length;
}

// The value of `digits` hexadecimal characters (RecordFault has checked that they are).
uint32_t Hex(char const* text, int digits) {
    uint32_t value = 0;
    for (int i = 0; i < digits; ++i) value = value * 16 + static_cast<uint32_t>(HexDigit(text[i]));
    return value;
}

}  // namespace

ZoIntelHexMicrochip::ZoIntelHexMicrochip()
    : m_bOpened(false), m_nImageSize(0), m_nHighestOffset(0), m_pImage(nullptr), m_nBadRecords(0) {}

ZoIntelHexMicrochip::~ZoIntelHexMicrochip() {
    Exit();
}

bool ZoIntelHexMicrochip::Init(zaos::string path, unsigned long size) {
    Exit();
    // Only a regular file holds an image: a folder opens but every read of it fails, a FIFO
    // would hold the open up and cannot be read twice, a device is no image. Read only: reading
    // an image needs no write permission and must not risk the file.
    if (!m_HexFile.OpenToRead(path, true)) return false;
    m_Path = path;
    m_pImage = static_cast<uint8_t*>(std::malloc(size > 0 ? size : 1));
    if (m_pImage == nullptr) {
        m_HexFile.Close();
        return false;
    }
    m_nImageSize = size;
    m_bOpened = true;
    return true;
}

void ZoIntelHexMicrochip::Exit() {
    if (!m_bOpened) return;
    m_HexFile.Close();
    std::free(m_pImage);
    m_pImage = nullptr;
    m_bOpened = false;
}

uint8_t* ZoIntelHexMicrochip::Parse() {
    if (!m_bOpened) return nullptr;
    std::memset(m_pImage, kErased, m_nImageSize);
    // Every pass reads the whole file, so parsing twice gives the same image.
    m_HexFile.Seek(0);
    uint32_t extended = 0;
    char line[kMaxLineLength + 3];  // the characters, CR LF and the terminator
    m_nBadRecords = 0;
    int number = 0;
    // Ends at the first empty read, which asks Error() like every other: an end is told from a
    // failure there, never taken for one.
    for (;;) {
        int const length = static_cast<int>(m_HexFile.ReadLineBytes(line, sizeof line));
        // An over-long line is bad whatever it starts with; its rest is no line of its own.
        bool const cut = length == static_cast<int>(sizeof line) - 1 && line[length - 1] != '\n';
        if (cut) m_HexFile.SkipLine();
        if (m_HexFile.Error()) {
            // Not the end of the file: what was not read is unknown, so there is no image.
            std::fprintf(stderr, "ZoIntelHexMicrochip: %s line %d: read error (%s); no image\n",
                         m_Path.buffer != nullptr ? m_Path.buffer : "", number + 1,
                         std::strerror(errno));
            return nullptr;
        }
        if (length == 0) break;
        ++number;
        int const text = TextLength(line, length);
        char const* const fault =
            cut || text > kMaxLineLength ? "line too long" : RecordFault(line, length, text);
        if (fault != nullptr) {
            // Not applied; the records after it still are, and Parse reports the failure.
            ++m_nBadRecords;
            std::fprintf(stderr, "ZoIntelHexMicrochip: %s line %d: %s; record not applied\n",
                         m_Path.buffer != nullptr ? m_Path.buffer : "", number, fault);
            continue;
        }
        if (line[0] == ':') ParseRecord(line, extended);
    }
    return m_nBadRecords == 0 ? m_pImage : nullptr;
}

// Why a line that starts a record cannot be applied, or null when it is sound (or no record).
// `length` counts the line's characters with its ending, `text` without.
char const* ZoIntelHexMicrochip::RecordFault(char const* line, int length, int text) {
    if (std::memchr(line, '\0', static_cast<size_t>(length)) != nullptr) return "zero byte";
    if (line[0] != ':') return nullptr;  // not a record: passed over
    if (text < 11 || (text - 1) % 2 != 0) return "too short or odd length";
    for (int i = 1; i < text; ++i) {
        if (HexDigit(line[i]) < 0) return "not a hexadecimal digit";
    }
    int const count = static_cast<int>(Hex(line + 1, 2));
    if (text != 11 + 2 * count) return "length does not match the byte count";
    unsigned sum = 0;
    for (int i = 1; i < text; i += 2) sum += Hex(line + i, 2);
    if ((sum & 0xFF) != 0) return "wrong checksum";
    uint32_t const type = Hex(line + 7, 2);
    if ((type == 2 || type == 4) && count != 2) return "extended address not of two bytes";
    return nullptr;
}

// `extended` is the extended address in bytes, added to every data record's address.
// A record RecordFault found sound: ':', then 11 + 2 * count hexadecimal digits in all.
void ZoIntelHexMicrochip::ParseRecord(char const* line, uint32_t& extended) {
    int const count = static_cast<int>(Hex(line + 1, 2));
    uint32_t const address = Hex(line + 3, 4);
    uint32_t const type = Hex(line + 7, 2);

    // Extended addresses: linear (type 4) gives the extended 16 bits, segment (type 2) a base of
    // 16 times its value. Tools emit either; objcopy uses segments below 1 MiB.
    if (type == 4 || type == 2) {  // RecordFault let through only those of two bytes
        uint32_t const value = Hex(line + kDataStart, 4);
        extended = type == 4 ? value << 16 : value << 4;
        return;
    }
    if (type != 0 || count == 0) return;

    uint8_t data[256];
    bool erased = true;
    for (int i = 0; i < count; ++i) {
        data[i] = static_cast<uint8_t>(Hex(line + kDataStart + 2 * i, 2));
        erased = erased && data[i] == kErased;
    }
    if (erased) return;

    // Each byte lands by its own address, so a record may start and end anywhere in a word;
    // the bytes of the words it does not carry stay as they were.
    uint64_t const start = uint64_t{extended} + address;
    for (int i = 0; i < count; ++i) {
        uint64_t const at = start + static_cast<uint64_t>(i);
        uint64_t const k = at % 4;  // byte k of the file word, least significant first
        if (k == 3) continue;       // the fourth byte carries nothing
        uint64_t const offset = at / 4 * 3 + (2 - k);
        if (offset >= m_nImageSize) continue;
        m_pImage[offset] = data[i];
        if (offset > m_nHighestOffset) m_nHighestOffset = offset;
    }
}
