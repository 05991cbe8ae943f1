// The decoders the M4A module hands its work to: the raw AAC decoder for
// ".aac" files and streams, and for MPEG-4 files the input reader with the
// AAC track decoder (preferred) or the ALAC track decoder.
#include <memory>

#include "codecs/m4a/DecoderAAC.h"
#include "codecs/m4a/DecoderAACInMP4.h"
#include "codecs/m4a/DecoderALAC.h"
#include "codecs/m4a/DecoderM4A.h"
#include "codecs/m4a/MP4InputFile.h"

namespace {

// Both decoders work on the one input member, and Open tries for an AAC track before an ALAC one,
// so a file holding both plays its AAC track. Which of them was opened is kept in isALAC, and the
// later calls are sent on by that flag. A failed Open does not tidy up by itself: the input stays
// open until Close, the destructor or the next Open, which closes it first.
class clM4AFileTrack : public clM4ATrackDecoder
{
public:
    // The sink is copied, so the caller's structure need not outlive this object; a null sink
    // becomes an all-zero report.
    explicit clM4AFileTrack(const STNStdReport* sink) : report(sink ? *sink : STNStdReport{0, 0, 0}) {}
    ~clM4AFileTrack() override { Close(); }

    bool Open(const wchar_t* path, uint32_t, NTag& tags, Format& f) override
    {
        if (!input.Open(path, &report, false))
            return false;
        if (clDecoder_AACInMP4::HasAACTrack(&input)) {
            LogLine(L"AAC Track Found", &report);
            // Read ahead of the attributes because the total length comes from the gapless data
            // when the file carries it.
            aac.ReadITunSMPB(&input, tags, &report);
            aac.SelectAACTrack();
            bool unknown = false;
            const int64_t size = input.input.Size(&unknown);
            uint64_t total = 0;
            // An unknown or negative size is passed as 0, so a size of -1 never turns into a huge
            // unsigned number.
            if (!aac.ReadAACAttributes(f.channels, f.sampleRate, total, unknown || size < 0 ? 0 : uint64_t(size))) {
                LogError(L"Unable to decode m4a file (is corrupt or not supported audio type).", &report, "Open");
                return false;
            }
            f.totalFrames = total;
            f.bitsPerSecond = aac.averageBitRate;
        } else if (clDecoder_ALAC::IsALACTrack(&input)) {
            LogLine(L"ALAC Track Found", &report);
            uint32_t bits = 0;
            if (!alac.Open(&input, &report, bits, f.channels, f.sampleRate, f.totalFrames))
                return false;
            isALAC = true;
            f.alac = true;
            f.bits = bits;
        } else {
            LogError(L"Unable to decode m4a file (no supported audio track found).", &report, "Open");
            return false;
        }
        f.fileSize = input.input.Size();
        return true;
    }

    void FillAudioProps(const XStr& versionText, NTag& properties, NTag& tags) override
    {
        if (isALAC)
            alac.FillAudioProps(versionText, properties, tags);
        else
            clDecoder_AACInMP4::FillAudioProps(versionText, properties, tags, &input);
    }

    uint32_t DecodeBlock(STDecodeBlock* block, PCMBuffer& buffer, bool ignoreErrors, XStrList& errors) override
    {
        return isALAC ? alac.DecodeBlock(block, buffer, ignoreErrors, errors)
                      : aac.DecodeBlock(block, buffer, ignoreErrors, errors);
    }

    bool SetPosition(uint64_t frame) override
    {
        if (isALAC)
            alac.SetPosition(frame);
        else
            aac.SetPosition(frame);
        return true;
    }

    void Close() override
    {
        // The decoders go first, while the input they were opened on still exists.
        alac.Close();
        aac.Close();
        input.Close();
    }

private:
    STNStdReport report;
    // Declared ahead of the decoders, so it is destroyed after them.
    MP4InputFile input;
    clDecoder_AACInMP4 aac;
    clDecoder_ALAC alac;
    bool isALAC = false;
};

} // namespace

STM4ADecoders DefaultM4ADecoders()
{
    STM4ADecoders d;
    d.isRawAAC = &clDecoder_AAC::IsRawAACFile;
    d.newRawAAC = [](const STNStdReport* report) -> std::unique_ptr<clDecoderInstance> {
        return std::make_unique<clDecoder_AAC>(report);
    };
    d.closeRaw = [](clDecoderInstance* raw, void* passOn) -> uint32_t {
        // The cast is unchecked: raw must be an object made by newRawAAC. It is closed here but
        // not deleted, as the caller's unique_ptr owns it.
        return static_cast<clDecoder_AAC*>(raw)->ReportAndClose(passOn);
    };
    d.newTrack = [](const STNStdReport* report) -> std::unique_ptr<clM4ATrackDecoder> {
        return std::make_unique<clM4AFileTrack>(report);
    };
    return d;
}
