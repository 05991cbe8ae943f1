// Blocks of interleaved PCM with their wave format (PCMBuffer), a queue that
// turns blocks of any size into pieces of a fixed size (PCMFifo), and a
// window that keeps only the most recent audio (PCMWindow).
//
// Audio is counted in bytes, samples (one value of one channel) and frames
// (one sample of every channel); the byte counts are 32-bit, and a size that
// would not fit is refused like a failed allocation.
#pragma once

#include <cstdint>

#include "base/text/XMem.h"
#include "decode/format/WaveFormat.h"

class PCMBuffer : public WaveFormatDesc
{
public:
    XMem storage;             // owned bytes; unused while attached
    uint8_t* data = nullptr;  // the samples: the storage, or outside memory when attached
    uint32_t capacity = 0;    // bytes addressable at data
    uint32_t used = 0;        // bytes of valid audio at data (<= capacity)
    uint32_t tail = 0;        // bytes at the end of the used data that PCMFifo::Append leaves out
    bool attached = false;    // data is memory the owner keeps alive while the buffer refers to it

    PCMBuffer();
    // Copies the bytes, or refers to them with attach.
    PCMBuffer(const void* bytes, uint32_t count, const WaveFormatDesc& format, bool attach);
    // Room for frames frames of the format, silence-filled when asked.
    PCMBuffer(uint32_t frames, const WaveFormatDesc& format, bool silence);
    // The other's used bytes and format, copied or attached.
    PCMBuffer(const PCMBuffer& other, bool attach);
    PCMBuffer(const PCMBuffer&) = delete;  // say whether to attach
    PCMBuffer& operator=(const PCMBuffer&) = delete;

    // No data, no storage, the empty format.
    void Clear();

    // Takes the format, then refers to bytes (attach), copies them, or (bytes
    // null) makes room for count bytes, silence-filled when asked; used becomes
    // count. False when the room or the copy cannot be allocated (the buffer is
    // then empty).
    bool SetData(const void* bytes, uint32_t count, const WaveFormatDesc& format, bool silence,
                 bool attach);
    // Owned room of count bytes; keep carries the used bytes over (an
    // attached buffer's are copied into the storage first). Without keep used
    // becomes 0; used never exceeds the new capacity. False (buffer empty) when
    // the room cannot be allocated.
    bool Resize(uint32_t count, bool silence, bool keep);
    bool ResizeFrames(uint32_t frames, bool silence, bool keep);
    bool SetFormatAndResize(uint32_t frames, const WaveFormatDesc& format, bool silence, bool keep);

    bool AssignFrom(bool attach, const PCMBuffer& other);
    bool CopyFrom(const PCMBuffer& other);

    // The silence byte over all capacity bytes.
    void FillSilence();
    // An attached buffer copies its capacity bytes into its storage; false
    // (still attached) when that cannot be allocated.
    bool MakeOwned();

    // Copies frames frames from source (starting at sourceFrame, in this
    // buffer's format) to targetFrame, growing an owned buffer (an attached one
    // whose memory is too small first becomes owned, its content kept); used
    // grows to the end of the written frames. Nothing happens for a null
    // source or a target frame beyond the capacity. False when nothing was
    // written.
    bool WriteFrames(const void* source, uint32_t frames, uint32_t sourceFrame, uint32_t targetFrame);
    // Copies frames frames from sourceFrame to target (at targetFrame); false
    // and nothing copied for a null target or when the capacity holds fewer
    // frames from sourceFrame on.
    bool ReadFrames(void* target, uint32_t frames, uint32_t targetFrame, uint32_t sourceFrame) const;
    // WriteFrames at the used end; an attached buffer ignores the call.
    bool AppendFrames(const void* source, uint32_t frames);

    // 0x80 for 8-bit audio, else 0.
    uint8_t SilenceByte() const;
    // Bytes of one frame (at least 1).
    uint32_t FrameBytes() const;
    uint32_t UsedFrames() const { return used / FrameBytes(); }
    uint32_t CapacityFrames() const { return capacity / FrameBytes(); }
    // Bytes of frames frames of this format; false when they exceed 32 bits.
    bool FramesToBytes(uint64_t frames, uint32_t& bytes) const;

private:
    void Detach();
};

class PCMFifo : public WaveFormatDesc
{
public:
    XMem storage;             // owned queue memory
    uint8_t* data = nullptr;  // the storage, or the last appended buffer's memory while borrowed
    PCMBuffer output;         // the piece handed out by the last Take
    uint32_t held = 0;        // bytes waiting, from data + readOffset
    uint32_t readOffset = 0;  // bytes already taken from the front of data
    bool borrowed = false;    // data is an appended buffer's memory

    PCMFifo() = default;
    PCMFifo(const PCMFifo&) = delete;
    PCMFifo& operator=(const PCMFifo&) = delete;

    // Queues the buffer's used bytes less its tail, adopting its format when
    // that has a sample width. With borrow an empty queue refers to the
    // buffer's memory instead of copying it: call Compact(0) before that
    // memory goes away. False when the queue cannot grow (it then holds what
    // it held before).
    bool Append(const PCMBuffer& buffer, bool borrow);
    // Moves the held bytes to the front of the queue's own storage, with room
    // for extra more; a borrowing queue stops borrowing. False when the
    // storage cannot be allocated (nothing is lost).
    bool Compact(uint32_t extra);
    // Hands out up to count bytes (0xFFFFFFFF: all) as a buffer attached to
    // the queue, valid until the next Append, Compact or destruction.
    PCMBuffer& Take(uint32_t count);
    // frames frames, or every whole frame held for -1.
    PCMBuffer& TakeFrames(int64_t frames);
    // Moves the read position back by count bytes when that many were taken
    // since the last Append or Compact; else nothing.
    void Unread(uint32_t count);
    // The same for frames; returns the bytes moved back (0 when refused).
    uint32_t UnreadFrames(uint32_t frames);
    void Reset() { held = 0; }
};

// Keeps only the most recent audio of a set duration.
class PCMWindow
{
public:
    // Room for ms milliseconds of the format (whole frames); empties the window.
    bool SetDuration(int64_t ms, const WaveFormatDesc& format);
    // Appends count bytes, dropping the oldest bytes beyond the window size;
    // input longer than the window leaves its last window-size bytes.
    void Push(const void* bytes, uint32_t count);
    // A buffer attached to the window's valid bytes, until the next Push or
    // SetDuration.
    PCMBuffer View();
    uint32_t Size() const { return static_cast<uint32_t>(window.size); }
    uint32_t Valid() const { return valid; }

private:
    WaveFormatDesc format;
    XMem window;
    uint32_t valid = 0;
};
