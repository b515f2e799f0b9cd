// ZoConfigFile: a text file of key=value lines, held in memory.
//
// The constructor reads the file. Each kept line gives one entry, in file order, duplicates
// included (queries see the first). A line is skipped when it is 3 characters or shorter
// (counting its newline, which a last line may lack), starts with '#', or holds no '='. Only the
// first 127 characters of a line count; the rest of a longer line is discarded.
//   key:   the text before the first '=' (leading '=' skipped); spaces around it belong to it.
//   value: the next token after that '=': leading spaces, commas and periods are skipped; it
//          ends at a space, comma, period, CR or LF. A token that starts with a base-10 integer
//          (optionally signed) is an integer entry (type 1), any other a text entry (type 2);
//          both keep the token as text. "ratio=1.5" is the integer 1, "t=-5" the integer -5,
//          "name=abc def" the text abc. Integers beyond 32 bits saturate.
// Write* change existing entries only; WriteConfigFile rewrites the whole file from the entries
// (comments, skipped lines and spacing are not kept), each line cut to 127 characters:
//   - a text entry as key=text, the text cut at its first CR or LF (a text given to WriteString
//     adds no lines); an empty text as "key= " when "key=" would be a line too short to be read,
//     so that it reads back as the same entry;
//   - an integer entry with its token as read while its number is still the one read (so
//     "mac=00:1A:2B:3C:4D:5E", "built=2024-01-05" or "n=4294967296" are written back as they
//     were), otherwise with its number (after WriteInt changed it).
// A file that was read and is rewritten unchanged gives back the same entries.
// The rewrite is all or nothing (ZoFileReplacement): the new content is written to a temporary
// file beside the old one and renamed over it only when every byte was written and flushed to
// the disk; on any failure WriteConfigFile returns false and the old file stays as it was.
//
// Threads: none; one object per thread.
#pragma once

#include <cstdint>

#include "zaos/ZoLinkList.h"
#include "zaos/ZoString.h"
#include "zaos/files/ZoFile.h"

class ZoConfigFile {
public:
    enum eValueType : int32_t { kValueNone = 0, kValueInt = 1, kValueString = 2 };

    struct tConfigEntry {
        zaos::string key;
        int32_t valueType = kValueNone;
        int32_t intValue = 0;
        zaos::string stringValue;  // the value's text, for both types
        zaos::string token;        // the value's text as read; WriteString leaves it
    };

    static constexpr int kLineSize = 128;  // line buffer: 127 characters and the terminator
    // The most read from a file that tells no size (a device, a /proc file), which may never
    // end; a regular file is read whole (ZoFile::OpenToRead's bound).
    static constexpr unsigned long kMaxDeviceBytes = ZoFileDriver::kMaxUnsizedBytes;

    explicit ZoConfigFile(char const* path);
    virtual ~ZoConfigFile();
    ZoConfigFile(ZoConfigFile const&) = delete;
    ZoConfigFile& operator=(ZoConfigFile const&) = delete;

    // Reads path (read only) and appends its entries; returns IsValid(). WriteConfigFile writes
    // every entry held, those of earlier files included, to the last path given here. A file
    // that exists but cannot be opened or read to its end (a read error, a folder) appends
    // nothing, is reported on standard error, and gives false; the entries
    // held before stay, and WriteConfigFile then refuses to replace it. A FIFO or socket is no
    // configuration file (it cannot be rewritten in place): it is refused the same way, with a
    // report, and never waited on, written to or not; a character device such as /dev/null
    // reads as an empty file, and one whose read would wait (a terminal) fails as a read error.
    // So does a file that tells no size and goes on past kMaxDeviceBytes (/dev/zero, a /proc
    // file such as /proc/self/pagemap), with its own report; a regular file is read whole,
    // whatever its size. The name is looked up once
    // (ZoFile::OpenToRead): what is checked is what is read, and a file whose lease is being
    // broken is read once it is given up.
    bool ParseConfigFile(char const* path);
    // At least one entry was read.
    bool IsValid() const { return m_bValid; }
    int GetEntryCount() const { return m_nEntryCount; }
    // Lines refused because they are not text (they hold a zero byte); each is reported on
    // standard error with its line number. Reading goes on after them.
    int GetRejectedLineCount() const { return m_nRejectedLines; }

    // The first entry whose key has exactly these bytes, or null.
    tConfigEntry* FindEntry(char const* key);
    bool IsPresent(char const* key) { return FindEntry(key) != nullptr; }
    // The first matching entry's type; 0 when none.
    int GetType(char const* key);
    // False when value is null, no entry matches or the first match is a text.
    bool ReadInt(char const* key, int* value);
    // The first match's text, for either type.
    bool ReadString(char const* key, zaos::string& value);
    // Changes the first match when it is an integer (its text stays as read).
    void WriteInt(char const* key, int value);
    // Changes the first match's text, whatever its type (the type stays).
    void WriteString(char const* key, char const* value);
    // Replaces the file with the entries (created when missing); false when it could not be
    // written whole (the old file is then kept), the path is no regular file or reaches one that
    // no path names (a descriptor's name of a deleted file, see ZoFileReplacement) or is reached
    // through another user's link in a sticky folder open to all (/tmp, see ZoFileReplacement),
    // is another user's file in such a folder, the process may not write it, or it exists but
    // could not be read (its entries would be lost).
    bool WriteConfigFile();

private:
    void ParseLine(char const* line, int length);
    // Deletes the entries from number `first` on (those of a file whose reading failed).
    void DropEntriesFrom(int first);
    // The entry's line, newline included, in `line` (size bytes); its length, -1 for none.
    static int FormatLine(tConfigEntry const& entry, char* line, int size);

    bool m_bValid;
    bool m_bUnreadable;  // the last file read exists but could not be opened or read whole
    int32_t m_nEntryCount;
    int32_t m_nRejectedLines;
    ZoLinkList m_lstEntries;  // tConfigEntry*, owned
    zaos::string m_Path;
    ZoFile m_ConfigFile;
};
