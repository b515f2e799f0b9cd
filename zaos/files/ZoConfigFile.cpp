#include "zaos/files/ZoConfigFile.h"

#include "zaos/files/ZoFileReplacement.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool EndsLine(char c) {
    return c == '\n' || c == '\r';
}

// Characters skipped before a value and ending it.
bool CutsValue(char c) {
    return c == ' ' || c == ',' || c == '.' || EndsLine(c) || c == '\0';
}

// The base-10 integer a value token starts with, saturated to 32 bits; false when it starts
// with none.
bool NumberOf(zaos::string const& token, int32_t* number) {
    if (token.buffer == nullptr) return false;
    char* converted = nullptr;
    long const value = std::strtol(token.buffer, &converted, 10);
    if (converted == token.buffer) return false;
    *number = static_cast<int32_t>(value > INT32_MAX ? INT32_MAX
                                                     : (value < INT32_MIN ? INT32_MIN : value));
    return true;
}

// Reading skips lines of 3 characters or fewer (with their newline): "k=" with an empty value
// would be lost, "k= " reads back as the same empty text.
constexpr int kShortestKeptLine = 3;  // characters before the newline

}  // namespace

ZoConfigFile::ZoConfigFile(char const* path)
    : m_bValid(false), m_bUnreadable(false), m_nEntryCount(0), m_nRejectedLines(0) {
    ZiNodeConfig const noConfig{};
    m_ConfigFile.Init(noConfig);
    m_Path = path;
    m_bValid = ParseConfigFile(path);
}

ZoConfigFile::~ZoConfigFile() {
    ZoLinkList::tListElement* cursor = m_lstEntries.GetPos(0);
    void* item;
    while (m_lstEntries.Iterate(item, cursor)) delete static_cast<tConfigEntry*>(item);
    m_lstEntries.Clear();
}

bool ZoConfigFile::ParseConfigFile(char const* path) {
    m_Path = path;
    m_bUnreadable = false;
    unsigned type = 0;
    if (path != nullptr && !m_ConfigFile.OpenToRead(m_Path, false, &type)) {
        // Present but not readable (permissions, a FIFO): its entries are unknown, see
        // WriteConfigFile.
        int const error = errno;
        m_bUnreadable = type != 0 || error != ENOENT;
        if (S_ISFIFO(type) || S_ISSOCK(type)) {
            std::fprintf(stderr, "ZoConfigFile: %s is a FIFO or socket, no configuration file\n",
                         path);
        } else if (m_bUnreadable) {
            std::fprintf(stderr, "ZoConfigFile: %s cannot be opened (%s); file not read\n", path,
                         std::strerror(error));
        }
    } else if (path != nullptr) {
        int const first = m_nEntryCount;
        char line[kLineSize];
        int number = 0;
        for (;;) {  // up to the first empty read, which asks Error() too
            unsigned long const length = m_ConfigFile.ReadLineBytes(line, sizeof line);
            bool const complete = length > 0 && line[length - 1] == '\n';
            bool holdsZero = std::memchr(line, '\0', length) != nullptr;
            // Only its first 127 characters count.
            if (!complete && length == sizeof line - 1) m_ConfigFile.SkipLine(&holdsZero);
            if (m_ConfigFile.Error()) {
                // Not the whole file: what it holds is unknown, so none of it counts and it must
                // not be rewritten from the part that was read.
                if (errno == EFBIG) {
                    std::fprintf(stderr,
                                 "ZoConfigFile: %s goes on past its size at opening and past %lu "
                                 "bytes; file not read\n",
                                 path, kMaxDeviceBytes);
                } else {
                    std::fprintf(stderr,
                                 "ZoConfigFile: %s line %d: read error (%s); file not read\n", path,
                                 number + 1, std::strerror(errno));
                }
                DropEntriesFrom(first);
                m_bUnreadable = true;
                break;
            }
            if (length == 0) break;
            ++number;
            if (holdsZero) {
                // Not text: refused whole, and the lines after it are still read.
                ++m_nRejectedLines;
                std::fprintf(stderr, "ZoConfigFile: %s line %d holds a zero byte; line skipped\n",
                             path, number);
                continue;
            }
            ParseLine(line, static_cast<int>(length));
        }
    }
    m_ConfigFile.Close();
    m_bValid = m_nEntryCount != 0;
    return m_bValid && !m_bUnreadable;
}

void ZoConfigFile::DropEntriesFrom(int first) {
    int index = 0;
    ZoLinkList::tListElement* cursor = m_lstEntries.GetPos(0);
    void* item;
    while (m_lstEntries.Iterate(item, cursor)) {
        if (index++ < first) continue;
        m_lstEntries.Remove(item);
        delete static_cast<tConfigEntry*>(item);
    }
    m_nEntryCount = first;
}

void ZoConfigFile::ParseLine(char const* line, int length) {
    // A last line without its newline counts as if it had one.
    int const withNewline = (line[length - 1] == '\n') ? length : length + 1;
    if (withNewline <= 3 || line[0] == '#') return;
    char const* const end = line + length;
    char const* key = line;
    while (key < end && *key == '=') ++key;
    char const* const equals = static_cast<char const*>(std::memchr(key, '=', end - key));
    if (equals == nullptr) return;

    char const* value = equals + 1;
    while (value < end && (*value == ' ' || *value == ',' || *value == '.')) ++value;
    char const* valueEnd = value;
    while (valueEnd < end && !CutsValue(*valueEnd)) ++valueEnd;

    auto* entry = new tConfigEntry;
    entry->key.CopyFromBin(key, 0, static_cast<int>(equals - key));
    entry->stringValue.CopyFromBin(value, 0, static_cast<int>(valueEnd - value));
    entry->token = entry->stringValue;
    entry->valueType = NumberOf(entry->token, &entry->intValue) ? kValueInt : kValueString;
    m_lstEntries.Add(entry);
    ++m_nEntryCount;
}

ZoConfigFile::tConfigEntry* ZoConfigFile::FindEntry(char const* key) {
    if (key == nullptr) return nullptr;
    int const length = static_cast<int>(std::strlen(key));
    ZoLinkList::tListElement* cursor = m_lstEntries.GetPos(0);
    void* item;
    while (m_lstEntries.Iterate(item, cursor)) {
        auto* entry = static_cast<tConfigEntry*>(item);
        if (entry->key.length == length && std::memcmp(entry->key.buffer, key, length) == 0) {
            return entry;
        }
    }
    return nullptr;
}

int ZoConfigFile::GetType(char const* key) {
    tConfigEntry const* entry = FindEntry(key);
    return entry != nullptr ? entry->valueType : kValueNone;
}

bool ZoConfigFile::ReadInt(char const* key, int* value) {
    if (value == nullptr) return false;
    tConfigEntry const* entry = FindEntry(key);
    if (entry == nullptr || entry->valueType != kValueInt) return false;
    *value = entry->intValue;
    return true;
}

bool ZoConfigFile::ReadString(char const* key, zaos::string& value) {
    tConfigEntry const* entry = FindEntry(key);
    if (entry == nullptr) return false;
    value = entry->stringValue;
    return true;
}

void ZoConfigFile::WriteInt(char const* key, int value) {
    tConfigEntry* entry = FindEntry(key);
    if (entry != nullptr && entry->valueType == kValueInt) entry->intValue = value;
}

void ZoConfigFile::WriteString(char const* key, char const* value) {
    tConfigEntry* entry = FindEntry(key);
    if (entry != nullptr) entry->stringValue = value;
}

int ZoConfigFile::FormatLine(tConfigEntry const& entry, char* line, int size) {
    char number[16];
    char const* value = entry.stringValue.buffer;
    if (entry.valueType == kValueInt) {
        // The token as read while it still gives the number: "00:1A:2B" reads as 0 but is
        // no 0 to be written back.
        int32_t read = 0;
        value = entry.token.buffer;
        if (!NumberOf(entry.token, &read) || read != entry.intValue) {
            std::snprintf(number, sizeof number, "%i", entry.intValue);
            value = number;
        }
    } else if (entry.valueType != kValueString) {
        return -1;
    }
    // A key starting with '#' came from a line starting with '=' (reading skips leading '='
    // before the key); written bare, the line would read as a comment.
    char const* const key = entry.key.buffer != nullptr ? entry.key.buffer : "";
    // A text set by WriteString may hold a line break: what follows it would become lines
    // (and entries) of their own, so the line ends there.
    value = value != nullptr ? value : "";
    int const valueLength = static_cast<int>(std::strcspn(value, "\r\n"));
    int length =
        std::snprintf(line, size, "%s%s=%.*s", key[0] == '#' ? "=" : "", key, valueLength, value);
    if (length < 0) return -1;
    if (length >= size) length = size - 1;  // cut, as reading cuts its lines
    if (length < kShortestKeptLine && length + 1 < size) line[length++] = ' ';
    line[length++] = '\n';  // in the byte that held the terminator
    return length;
}

bool ZoConfigFile::WriteConfigFile() {
    if (m_bUnreadable) return false;  // would replace entries it never saw with nothing
    ZoFileReplacement replacement;
    if (!replacement.Begin(m_Path.buffer)) return false;
    ZoLinkList::tListElement* cursor = m_lstEntries.GetPos(0);
    void* item;
    while (m_lstEntries.Iterate(item, cursor)) {
        char line[kLineSize];
        int const length = FormatLine(*static_cast<tConfigEntry const*>(item), line, kLineSize);
        if (length > 0 && !replacement.Write(line, static_cast<size_t>(length))) return false;
    }
    return replacement.Commit();
}
