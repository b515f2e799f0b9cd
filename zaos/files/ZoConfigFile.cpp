#include "zaos/files/ZoConfigFile.h"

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

}  // namespace

ZoConfigFile::ZoConfigFile(char const* path)
    : m_bValid(false), m_nEntryCount(0), m_nRejectedLines(0) {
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
    if (path != nullptr && m_ConfigFile.Open(m_Path, ZoFileDriver::eFileRead, false)) {
        char line[kLineSize];
        int number = 0;
        while (!m_ConfigFile.Eof()) {
            unsigned long const length = m_ConfigFile.ReadLineBytes(line, sizeof line);
            if (length == 0) break;
            ++number;
            bool const complete = line[length - 1] == '\n';
            bool holdsZero = std::memchr(line, '\0', length) != nullptr;
            if (!complete && length == sizeof line - 1) {
                m_ConfigFile.SkipLine(&holdsZero);  // only its first 127 characters count
            }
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
    return m_bValid;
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
    entry->valueType = kValueString;
    char* converted = nullptr;
    errno = 0;
    long const number = std::strtol(entry->stringValue.buffer, &converted, 10);
    if (converted != entry->stringValue.buffer) {
        entry->valueType = kValueInt;
        entry->intValue = static_cast<int32_t>(
            number > INT32_MAX ? INT32_MAX : (number < INT32_MIN ? INT32_MIN : number));
    }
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

bool ZoConfigFile::WriteConfigFile() {
    if (!m_ConfigFile.Open(m_Path, ZoFileDriver::eFileWrite, false)) return false;
    ZoLinkList::tListElement* cursor = m_lstEntries.GetPos(0);
    void* item;
    while (m_lstEntries.Iterate(item, cursor)) {
        auto const* entry = static_cast<tConfigEntry const*>(item);
        char line[kLineSize];
        // The line is cut to 127 characters; Writeln ends it with one newline.
        if (entry->valueType == kValueString) {
            std::snprintf(line, sizeof line, "%s=%s", entry->key.buffer, entry->stringValue.buffer);
        } else if (entry->valueType == kValueInt) {
            std::snprintf(line, sizeof line, "%s=%i", entry->key.buffer, entry->intValue);
        } else {
            continue;
        }
        m_ConfigFile.Writeln(line);
    }
    m_ConfigFile.Close();
    return true;
}
