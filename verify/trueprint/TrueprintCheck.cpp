#include "verify/trueprint/TrueprintCheck.h"

#include <algorithm>
#include <cstring>

#include "base/files/XFile.h"
#include "decode/format/WaveFormat.h"
#include "decode/host/SnDecoder.h"
#include "verify/trueprint/TrueprintOptions.h"

namespace {

// The offset search keeps frames 445 to 454: frame 450 moved by up to 2351
// samples either way.
constexpr uint32_t kSearchFirstSample = 445 * kTPFrameSamples;
constexpr uint32_t kSearchSamples = 10 * kTPFrameSamples;
constexpr int32_t kSearchRange = 2351;
constexpr uint32_t kSearchMinFrames = 456;
constexpr uint32_t kTooShortFrames = 451;
constexpr uint32_t kReadAheadChunk = 65536;

const STNStdReport& silentReport()
{
    static const STNStdReport silent{0, 0, 0};
    return silent;
}

uint32_t sampleAt(const uint8_t* data, size_t i)
{
    uint32_t s;
    std::memcpy(&s, data + i * 4, 4);
    return s;
}

// Ends the decoder instance however the caller leaves.
struct InstanceEnd
{
    clSnDecoder& decoder;
    ~InstanceEnd() { decoder.DeleteInstance(); }
};

bool isCDQualityFormat(const STSnAudioInfo& info)
{
    const tWAVEFORMATEX& f = info.WFXEx.Format;
    const bool isFloat = f.wFormatTag == kWaveFormatIEEEFloat ||
                         (f.wFormatTag == kWaveFormatExtensible && f.cbSize >= kExtensibleExtraSize &&
                          KnownSubFormatKind(info.WFXEx.SubFormat) == kWaveFormatIEEEFloat);
    return !isFloat && f.nChannels == 2 && f.nSamplesPerSec == 44100 && f.wBitsPerSample == 16;
}

// Feeds samples of the checksum stream to every candidate.
void feed(std::vector<STTPOffsetCandidate>& candidates, const uint8_t* data, size_t count)
{
    for (STTPOffsetCandidate& c : candidates) {
        uint32_t crc1 = c.CRC1, crc2 = c.CRC2, multiplier = c.Multiplier, position = c.Position;
        for (size_t i = 0; i < count; ++i, ++position) {
            if (position < c.WindowStart || position >= c.WindowEnd)
                continue;
            const int32_t m = int32_t(multiplier);
            if (c.FirstMultiplier <= m && m <= c.LastMultiplier) {
                const uint64_t p = uint64_t(multiplier) * sampleAt(data, i);
                crc1 += uint32_t(p);
                crc2 += uint32_t(p) + uint32_t(p >> 32);
            }
            ++multiplier;
        }
        c.CRC1 = crc1;
        c.CRC2 = crc2;
        c.Multiplier = multiplier;
        c.Position = position;
    }
}

XStr verifiedText(uint32_t confidence, int32_t offset, uint32_t crc, int version)
{
    return XStrFormat(L"Trueprint Verified Confidence %d, Pressing Offset %+d [TPv%d CRC %ls]", int(confidence),
                      int(offset), version, XStr::FromHex32(crc).p);
}

// Brings the whole file into the system's cache, one file at a time.
void readAhead(const XStr& path, XEvent& stop)
{
    std::lock_guard<std::recursive_mutex> lock(TrueprintReadLock());
    if (stop.IsSet())
        return;
    XFile file;
    if (!file.OpenRead(path.p))
        return;
    const int64_t size = file.GetSize();
    std::vector<uint8_t> scratch(kReadAheadChunk);
    for (int64_t done = 0; done < size;) {
        const uint64_t want = uint64_t(std::min<int64_t>(size - done, kReadAheadChunk));
        const uint32_t got = file.Read(scratch.data(), want, 2);
        done += got;
        if (got < want)
            break;
    }
}

} // namespace

std::recursive_mutex& TrueprintReadLock()
{
    static std::recursive_mutex lock;
    return lock;
}

uint32_t FrameChecksum588(const uint32_t* samples)
{
    uint32_t sum = 0;
    for (uint32_t i = 0; i < kTPFrameSamples; ++i)
        sum += (i + 1) * samples[i];
    return sum;
}

void FindPressingOffsets(const XStr& path, const STTPCheckTrack& track, clSnDecoder& decoder,
                         uint32_t frames, std::vector<STTPOffsetCandidate>& candidates)
{
    const size_t before = candidates.size();
    const bool anyOffsetCRC = std::any_of(track.Entries.begin(), track.Entries.end(),
                                          [](const STTPDatabaseEntry& e) { return e.OffsetCRC != 0; });
    // Without an offset-finding checksum nothing could match: no decoding.
    if (frames >= kSearchMinFrames && anyOffsetCRC && decoder.LoadFor(path.p, &silentReport())) {
        InstanceEnd end{decoder};
        STDecoderOpen request{};
        request.Path = path.p;
        request.Flags = kOpenDecode;
        std::vector<uint32_t> kept(kSearchSamples);
        uint32_t keptCount = 0;
        bool complete = false;
        if (decoder.Open(&request)) {
            uint64_t index = 0;
            while (!complete) {
                STDecodeBlock block{};
                if (!decoder.DecodeBlock(&block))
                    break;
                const size_t n = block.Data ? block.Size / 4 : 0;
                for (size_t i = 0; i < n && keptCount < kSearchSamples; ++i, ++index)
                    if (index >= kSearchFirstSample)
                        kept[keptCount++] = sampleAt(block.Data, i);
                complete = keptCount == kSearchSamples;
                if (block.EndOfStream)
                    break;
            }
        }
        if (complete) {
            const uint32_t* centre = kept.data() + 5 * kTPFrameSamples;
            for (int32_t k = 0; k <= kSearchRange; ++k) {
                const uint32_t plus = FrameChecksum588(centre + k);
                const uint32_t minus = k >= 1 ? FrameChecksum588(centre - k) : 0;
                for (const STTPDatabaseEntry& e : track.Entries) {
                    if (e.OffsetCRC == 0)
                        continue;
                    if (plus == e.OffsetCRC)
                        candidates.push_back(STTPOffsetCandidate{k});
                    if (k >= 1 && minus == e.OffsetCRC)
                        candidates.push_back(STTPOffsetCandidate{-k});
                }
            }
        }
    }
    if (candidates.size() == before)
        candidates.push_back(STTPOffsetCandidate{0});
}

void ReadTrackHead(const XStr& path, uint32_t* buffer, uint32_t& count, clSnDecoder& decoder)
{
    count = 0;
    if (!decoder.LoadFor(path.p, &silentReport()))
        return;
    InstanceEnd end{decoder};
    STDecoderOpen request{};
    request.Path = path.p;
    request.Flags = kOpenDecode;
    if (!decoder.Open(&request))
        return;
    while (count < kTPEdgeSamples) {
        STDecodeBlock block{};
        if (!decoder.DecodeBlock(&block))
            return;
        const size_t n = block.Data ? block.Size / 4 : 0;
        for (size_t i = 0; i < n && count < kTPEdgeSamples; ++i)
            buffer[count++] = sampleAt(block.Data, i);
        if (block.EndOfStream)
            return;
    }
}

bool CheckTrackCRC(const XStr& path, const STTPCheckTrack& track, bool isFirst, bool isLast,
                   XStr& resultText, clSnDecoder& decoder, uint32_t frames, uint32_t* previousTail,
                   uint32_t& tailCount, uint32_t* nextHead, uint32_t& nextHeadCount, XEvent* stopEvent,
                   uint32_t& confidence, bool& failed, int32_t& pressingOffset, bool& notCDQuality)
{
    (void)nextHeadCount;  // a shorter next track leaves the rest of the buffer as it was
    failed = false;
    notCDQuality = false;
    resultText.Empty();
    confidence = 0;

    std::vector<STTPOffsetCandidate> candidates;
    FindPressingOffsets(path, track, decoder, frames, candidates);
    auto hasOffset = [&](int32_t offset) {
        return std::any_of(candidates.begin(), candidates.end(),
                           [&](const STTPOffsetCandidate& c) { return c.Offset == offset; });
    };
    if (pressingOffset != kTPNoPressingOffset && !hasOffset(pressingOffset))
        candidates.push_back(STTPOffsetCandidate{pressingOffset});
    if (candidates.empty())
        candidates.push_back(STTPOffsetCandidate{0});
    std::vector<STTPOffsetCandidate> unique;
    for (const STTPOffsetCandidate& c : candidates) {
        if (unique.size() == kTPMaxCandidates)
            break;
        if (std::none_of(unique.begin(), unique.end(),
                         [&](const STTPOffsetCandidate& u) { return u.Offset == c.Offset; }))
            unique.push_back(c);
    }
    candidates.swap(unique);

    const uint32_t samples = frames * kTPFrameSamples;
    for (STTPOffsetCandidate& c : candidates) {
        c.CRC1 = c.CRC2 = 0;
        c.Multiplier = 1;
        c.Position = 0;
        c.WindowStart = uint32_t(c.Offset) + kTPEdgeSamples;
        c.WindowEnd = uint32_t(c.Offset) + samples + kTPEdgeSamples;
        c.FirstMultiplier = isFirst ? int32_t(kTPEdgeSamples) : 0;
        c.LastMultiplier = isLast ? int32_t(samples - kTPEdgeSamples) : int32_t(samples);
    }

    if (!decoder.LoadFor(path.p, &silentReport())) {
        resultText = L"Unable to Find Decoder";
        failed = true;
        return false;
    }
    InstanceEnd end{decoder};
    STDecoderOpen request{};
    request.Path = path.p;
    request.Flags = kOpenDecode | kOpenInfo;
    if (!decoder.Open(&request)) {
        resultText = L"Unable to Open File";
        failed = true;
        return false;
    }
    if (!isCDQualityFormat(request.Info)) {
        notCDQuality = true;
        return false;
    }

    feed(candidates, reinterpret_cast<const uint8_t*>(previousTail), kTPEdgeSamples);
    tailCount = 0;
    const uint64_t tailStart = samples > kTPEdgeSamples ? samples - kTPEdgeSamples : 0;
    uint64_t index = 0;  // of the next decoded sample within the track
    while (!(stopEvent && stopEvent->IsSet())) {
        STDecodeBlock block{};
        if (!decoder.DecodeBlock(&block)) {
            resultText = L"File Corrupted";
            failed = true;
            return false;
        }
        if (block.Data && block.Size >= 4) {
            const size_t n = block.Size / 4;
            if (!isLast) {
                for (size_t i = 0; i < n && tailCount < kTPEdgeSamples; ++i)
                    if (index + i >= tailStart)
                        previousTail[tailCount++] = sampleAt(block.Data, i);
            }
            feed(candidates, block.Data, n);
            index += n;
        }
        if (block.EndOfStream) {
            feed(candidates, reinterpret_cast<const uint8_t*>(nextHead), kTPEdgeSamples);
            break;
        }
    }
    decoder.DeleteInstance();

    bool matched = false;
    uint32_t shownV2 = 0;
    for (const STTPDatabaseEntry& e : track.Entries) {
        for (const STTPOffsetCandidate& c : candidates) {
            if (TrueprintOptions().ReqTwoOrMore && e.Confidence == 1)
                continue;
            if (e.CRC == c.CRC2) {
                if (e.Confidence > confidence) {
                    confidence = e.Confidence;
                    pressingOffset = c.Offset;
                }
                if (e.Confidence > shownV2) {
                    resultText = verifiedText(e.Confidence, c.Offset, e.CRC, 2);
                    shownV2 = e.Confidence;
                }
                matched = true;
            }
            if (e.CRC == c.CRC1) {
                if (e.Confidence > confidence) {
                    if (resultText.IsEmpty())
                        resultText = verifiedText(e.Confidence, c.Offset, e.CRC, 1);
                    confidence = e.Confidence;
                    pressingOffset = c.Offset;
                }
                matched = true;
            }
        }
    }
    if (frames <= kTooShortFrames) {
        resultText = L"Track too short for Trueprint Verification";
        failed = true;
        return false;
    }
    return matched;
}

void RipVerifyAlbum(XEvent& stopEvent, void* arg)
{
    clTPAlbumCheck& w = *static_cast<clTPAlbumCheck*>(arg);
    w.Statuses.clear();
    w.Lines.Clear();
    w.Message.Empty();
    clSnDecoder decoder;
    int32_t pressingOffset = kTPNoPressingOffset;
    uint64_t confidenceSum = 0;
    uint32_t matchedCount = 0;
    uint32_t uncheckable = 0;
    std::vector<uint32_t> previousTail(kTPEdgeSamples), nextHead(kTPEdgeSamples);
    uint32_t tailCount = 0, headCount = 0;

    const size_t count = w.Tracks.size();
    for (size_t i = 0; i < count && !stopEvent.IsSet(); ++i) {
        const bool isLast = i + 1 == count;
        if (!isLast)
            ReadTrackHead(w.Tracks[i + 1].Path, nextHead.data(), headCount, decoder);
        readAhead(w.Tracks[i].Path, stopEvent);

        const STTPCheckTrack& track = w.Tracks[i];
        XStr text;
        uint32_t confidence = 0;
        bool failed = false, notCD = false;
        const bool matched = CheckTrackCRC(track.Path, track, i == 0, isLast, text, decoder, track.Frames,
                                           previousTail.data(), tailCount, nextHead.data(), headCount,
                                           &stopEvent, confidence, failed, pressingOffset, notCD);
        uint32_t status;
        if (notCD) {
            status = kTPStatusInaccurate;
            text = L"Cannot Check: Not CD Quality";
            ++uncheckable;
        } else if (failed) {
            status = kTPStatusUnverifiable;
            ++uncheckable;
        } else if (matched) {
            status = kTPStatusAccurate;
            confidenceSum += confidence;
            ++matchedCount;
        } else {
            status = kTPStatusInaccurate;
            text = L"Track InAccurate";
        }
        w.Statuses.push_back(status);
        w.Lines.Add(XStrFormat(L"Track %d: %ls", int(track.TrackNumber), text.p));
    }
    const double average = matchedCount ? double(confidenceSum) / double(matchedCount) : 0.0;
    EvaluateAlbumResults(w, &stopEvent, uncheckable, average);
}
