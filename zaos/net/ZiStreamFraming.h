// ZiStreamFraming: how a byte stream is cut into units (a header, then the frame it announces).
//
// A rule reads the first HeaderSize() bytes of a unit and judges them: a unit of UnitBytes()
// bytes whose frame starts FrameOffset() bytes in (0: the frame includes its header); a bad
// header, after which SkipBytes() bytes are dropped (kSkipAll: everything received so far); or a
// frame above the limit, after which the stream cannot be read on. ZoStreamReassembler and
// ZoStreamConnection apply a rule; the remote interface's 12-byte stream header and the Reptile
// frame are the two rules of this system.
// Rules hold no state that changes: one instance may serve every connection, on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

class ZiStreamFraming {
public:
    enum class eVerdict { kUnit, kSkip, kTooLong };
    static constexpr size_t kSkipAll = SIZE_MAX;

    struct tHeader {
        eVerdict verdict = eVerdict::kSkip;
        uint64_t unitBytes = 0;    // kUnit: header and frame
        uint32_t frameOffset = 0;  // kUnit: where the frame handed out begins
        size_t skipBytes = 0;      // kSkip: bytes dropped (kSkipAll: all that is held)
        uint64_t announced = 0;    // kTooLong: the refused length, for the caller's report
    };

    virtual ~ZiStreamFraming() = default;

    virtual uint32_t HeaderSize() const = 0;
    // Judges the HeaderSize() bytes at `header` against a frame limit of `maxFrameBytes`.
    virtual tHeader Judge(uint8_t const* header, uint32_t maxFrameBytes) const = 0;
    // The largest limit the stream itself allows (a caller's limit is capped to it).
    virtual uint32_t MaxFrameBytes() const = 0;
};
