#include "verify/trueprint/TrueprintCheck.h"

#include <algorithm>
#include <cstring>

#include "base/files/XFile.h"
#include "decode/format/WaveFormat.h"
#include "decode/host/SnDecoder.h"
#include "verify/trueprint/TrueprintAlbums.h"
#include "verify/trueprint/TrueprintOptions.h"
#include "verify/trueprint/TrueprintSums.h"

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

// Brings the whole file into the system's cache, one file at a time.
void readAhead(const XStr& path, XEvent& stop)
{
    XFile file;
    if (!file.OpenRead(path.p))
        return;
    // A file the cache holds whole is read from memory anyway: copying it
    // once more would only hold the other workers up.
    if (file.IsWhollyCached())
        return;
    std::lock_guard<std::recursive_mutex> lock(TrueprintReadLock());
    if (stop.IsSet())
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

namespace {

// Offsets whose window checksum around frame 450 matches an offset-finding
// checksum of the track, from kept (frames 445 to 454), in the order of the
// search: k = 0, 1, ..., 2351, at each k +k before -k, entries in list order.
// The window checksums of all 4703 shifts come from one pass: moving a
// window by one sample takes away its plain sum and adds 588 x the sample
// that enters (all modulo 2^32).
void offsetsFromKept(const uint32_t* kept, const STTPCheckTrack& track, std::vector<STTPOffsetCandidate>& candidates)
{
    constexpr uint32_t centre = 5 * kTPFrameSamples;
    constexpr uint32_t lowest = centre - uint32_t(kSearchRange);
    std::vector<uint32_t> sums(2 * kSearchRange + 1);  // sums[j]: the window that starts at lowest + j
    uint32_t weighted = FrameChecksum588(kept + lowest), plain = 0;
    for (uint32_t i = 0; i < kTPFrameSamples; ++i)
        plain += kept[lowest + i];
    for (size_t j = 0;; ++j) {
        sums[j] = weighted;
        if (j + 1 == sums.size())
            break;
        const uint32_t leaving = kept[lowest + j], entering = kept[lowest + j + kTPFrameSamples];
        weighted = weighted - plain + kTPFrameSamples * entering;
        plain = plain - leaving + entering;
    }
    const uint32_t* atCentre = sums.data() + kSearchRange;
    for (int32_t k = 0; k <= kSearchRange; ++k) {
        const uint32_t plus = atCentre[k];
        const uint32_t minus = k >= 1 ? atCentre[-k] : 0;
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

// Whether the track is searched for its pressing offset at all: long enough,
// and with an offset-finding checksum that could match.
bool searchesOffsets(const STTPCheckTrack& track, uint32_t frames)
{
    return frames >= kSearchMinFrames && std::any_of(track.Entries.begin(), track.Entries.end(),
                                                     [](const STTPDatabaseEntry& e) { return e.OffsetCRC != 0; });
}

} // namespace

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

    // The track is decoded once: the offset search needs only its first 455
    // frames, so those are decoded first and kept until the candidates they
    // give are known, then summed like the rest. A decoder that cannot be
    // loaded or opened, a file that is not CD quality, and a block that fails
    // before frame 455 end the check with the answer that searching first and
    // then decoding again would give, since the search then finds nothing.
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

    std::vector<uint32_t> head;  // the samples decoded for the search
    bool ended = false;          // the stream ended within them
    if (searchesOffsets(track, frames)) {
        const size_t wanted = kSearchFirstSample + kSearchSamples;
        while (head.size() < wanted) {
            STDecodeBlock block{};
            if (!decoder.DecodeBlock(&block)) {
                resultText = L"File Corrupted";
                failed = true;
                return false;
            }
            if (block.Data && block.Size >= 4) {
                const size_t n = block.Size / 4;
                const size_t at = head.size();
                head.resize(at + n);
                std::memcpy(head.data() + at, block.Data, n * 4);
            }
            if (block.EndOfStream) {
                ended = true;
                break;
            }
        }
    }

    std::vector<STTPOffsetCandidate> candidates;
    if (head.size() >= kSearchFirstSample + kSearchSamples)
        offsetsFromKept(head.data() + kSearchFirstSample, track, candidates);
    if (candidates.empty())
        candidates.push_back(STTPOffsetCandidate{0});
    auto hasOffset = [&](int32_t offset) {
        return std::any_of(candidates.begin(), candidates.end(),
                           [&](const STTPOffsetCandidate& c) { return c.Offset == offset; });
    };
    if (pressingOffset != kTPNoPressingOffset && !hasOffset(pressingOffset))
        candidates.push_back(STTPOffsetCandidate{pressingOffset});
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

    TPFeed(candidates, reinterpret_cast<const uint8_t*>(previousTail), kTPEdgeSamples);
    tailCount = 0;
    const uint64_t tailStart = samples > kTPEdgeSamples ? samples - kTPEdgeSamples : 0;
    uint64_t index = 0;  // of the next decoded sample within the track
    // Takes n decoded samples: the tail kept for the next track, then the sums.
    auto take = [&](const uint8_t* data, size_t n) {
        if (!isLast) {
            // Straight to the tail's first sample: testing every sample before
            // it cost about as much as summing a candidate.
            const size_t skip = index < tailStart ? size_t(std::min<uint64_t>(tailStart - index, n)) : 0;
            for (size_t i = skip; i < n && tailCount < kTPEdgeSamples; ++i)
                previousTail[tailCount++] = sampleAt(data, i);
        }
        TPFeed(candidates, data, n);
        index += n;
    };
    bool fed = false;  // the decoded head, summed
    while (!(stopEvent && stopEvent->IsSet())) {
        if (!fed) {
            fed = true;
            if (!head.empty())
                take(reinterpret_cast<const uint8_t*>(head.data()), head.size());
            if (ended) {
                TPFeed(candidates, reinterpret_cast<const uint8_t*>(nextHead), kTPEdgeSamples);
                break;
            }
            continue;
        }
        STDecodeBlock block{};
        if (!decoder.DecodeBlock(&block)) {
            resultText = L"File Corrupted";
            failed = true;
            return false;
        }
        if (block.Data && block.Size >= 4)
            take(block.Data, block.Size / 4);
        if (block.EndOfStream) {
            TPFeed(candidates, reinterpret_cast<const uint8_t*>(nextHead), kTPEdgeSamples);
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
                    resultText = TrueprintVerifiedText(e.Confidence, c.Offset, e.CRC, 2);
                    shownV2 = e.Confidence;
                }
                matched = true;
            }
            if (e.CRC == c.CRC1) {
                if (e.Confidence > confidence) {
                    if (resultText.IsEmpty())
                        resultText = TrueprintVerifiedText(e.Confidence, c.Offset, e.CRC, 1);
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
