// ZoIntelHexMicrochip: builds the program-memory image of a Microchip processor with 24-bit
// program words from an Intel HEX file.
//
// Image layout: program word n occupies bytes 3n, 3n + 1, 3n + 2, most significant first. In the
// file every word takes four bytes at HEX byte address 4n, least significant first; the fourth
// byte carries nothing and is dropped. Each data byte lands by its own address, so a record may
// start and end anywhere inside a word; bytes no record writes keep the erased value 0xFF.
//
// Records: type 0 (data), type 4 (extended linear address: the extended 16 address bits) and type 2
// (extended segment address: a base of 16 times its value) are applied; every other type, end of
// file included, is passed over and reading goes on. Lines without a leading ':' are no records
// and are passed over. A bad record is not applied: one holding a zero byte or a character that
// is not a hexadecimal digit, shorter than 11 characters, of another length than its byte count
// gives, with a wrong checksum, or an extended address (type 2 or 4) of another byte count than
// 2; and any line over 4095 characters, whatever it starts with (its ending, LF or CR LF, not
// counted; the rest of it is passed over, never read as a line of its own). Each is reported on
// standard error with its line number; the records after it are still applied, and Parse then
// returns null (the image stays readable through GetImage). A data record whose bytes are all
// 0xFF is skipped. Bytes that fall at or past the image size are dropped.
//
// Init opens the file read only and allocates the image (owned, C allocator); Parse fills it
// from the whole file as it is then, every time, from its start (a Parse after one that failed
// reads afresh: a file grown in place since Init is read whole); Exit or the destructor releases
// both. Only a regular file is
// opened (a folder, a FIFO or a device is refused, without being opened: ZoFile::OpenToRead), and
// a read that fails is no end of the file: Parse reports it on standard error and returns null
// (so does one past the bound of OpenToRead, as a /proc file that never ends reaches).
//
// Threads: none; one object per thread.
#pragma once

#include <cstdint>

#include "zaos/ZoString.h"
#include "zaos/files/ZoFile.h"

class ZoIntelHexMicrochip {
public:
    // The longest line read, in characters; its ending (LF or CR LF) is not counted.
    static constexpr int kMaxLineLength = 4095;

    ZoIntelHexMicrochip();
    virtual ~ZoIntelHexMicrochip();
    ZoIntelHexMicrochip(ZoIntelHexMicrochip const&) = delete;
    ZoIntelHexMicrochip& operator=(ZoIntelHexMicrochip const&) = delete;

    // Opens path and allocates an image of size bytes. False when path is no regular file or
    // cannot be opened, or the image cannot be allocated; a previous file and image are released
    // first.
    bool Init(zaos::string path, unsigned long size);
    // Fills the image from the file; null when nothing is open, a record was bad or the file
    // could not be read to its end.
    uint8_t* Parse();
    void Exit();

    bool IsOpen() const { return m_bOpened; }
    uint64_t GetImageSize() const { return m_nImageSize; }
    // The highest image offset written by Parse so far (0 at construction).
    uint64_t GetHighestOffset() const { return m_nHighestOffset; }
    uint8_t* GetImage() const { return m_pImage; }
    // Bad records met by the last Parse.
    int GetBadRecordCount() const { return m_nBadRecords; }

private:
    void ParseRecord(char const* line, uint32_t& extended);
    static char const* RecordFault(char const* line, int length, int text);

    bool m_bOpened;
    uint64_t m_nImageSize;
    uint64_t m_nHighestOffset;
    ZoFile m_HexFile;
    uint8_t* m_pImage;
    int m_nBadRecords;
    zaos::string m_Path;
};
