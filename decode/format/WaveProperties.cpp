/*
 * Turns a wave format and a few facts about its file into display texts, property entries and
 * trace lines. The text builders take what they need as arguments and return a new string, so they
 * depend on no earlier call and share no changing state. AddLoggedProperty is the one place that
 * both stores a property and traces it, and AddIDTagProperties goes through it for its two
 * entries. LogAudioLength only traces, and CopyWaveFormat hands on the format itself instead of a
 * text.
 */
#include "decode/format/WaveProperties.h"

#include <cstring>

#include "base/text/DisplayText.h"
#include "decode/host/AudioProperties.h"

XStr WaveAudioQualityText(const WaveFormatDesc& format, uint16_t tag)
{
    const tWAVEFORMATEX* f = format.Format();
    // The kind comes from the tag argument, since an extensible format's own wFormatTag is just
    // 0xFFFE.
    if (tag == kWaveFormatPCM || tag == kWaveFormatIEEEFloat) {
        if (f->wBitsPerSample == 16 && f->nSamplesPerSec == 48000)
            return XStr(kQualityDAT);
        if (f->wBitsPerSample == 16 && f->nSamplesPerSec == 44100)
            return XStr(kQualityCD);
        // Reached by what the two 16-bit cases left over: 24 bits at 96000 Hz lands here, while 16
        // bits at 96000 Hz or 24 bits at 44100 Hz falls through to the last class.
        if (f->wBitsPerSample >= 24 && f->nSamplesPerSec >= 48000)
            return XStr(kQualityDVD);
        return XStr(kQualityPerfect);
    }
    // Bits per second per channel, widened before the multiplication so it cannot overflow; a
    // channel count of 0 counts as 1 to avoid dividing by zero. 32000 bytes per second in stereo
    // gives 128000.
    const uint64_t r = uint64_t(f->nAvgBytesPerSec) * 8 / (f->nChannels ? f->nChannels : 1);
    if (tag == kWaveFormatMPEG)
        return XStr(r > 127499 ? kQualityHigh : r < 79500 ? kQualityLow : kQualityMedium);
    if (tag == kWaveFormatMPEGLayer3)
        return XStr(r >= 95500 ? kQualityHigh : r < 63500 ? kQualityLow : kQualityMedium);
    return XStr(r < 127500 ? kQualityLow : kQualityMedium);
}

XStr WaveChannelMappingText(const WaveFormatDesc& format)
{
    // Indexed by bit number of the channel mask, so the order is fixed and the loop bound below
    // must match the 18 entries.
    static const wchar_t* const kSpeakers[] = {
        L"Left",         L"Right",          L"Center",          L"Sub-woofer",     L"Back Left",       L"Back Right",
        L"Left of Center", L"Right of Center", L"Back Center",   L"Side Left",      L"Side Right",      L"Top Center",
        L"Top Front Left", L"Top Front Center", L"Top Front Right", L"Top Back Left", L"Top Back Center",
        L"Top Back Right",
    };
    static const wchar_t* const kLayouts[] = {
        L"Center",
        L"Left, Right",
        L"Left, Right, Sub-woofer",
        L"Left, Right, Back Left, Back Right",
        L"Left, Right, Center, Back Left, Back Right",
        L"Left, Right, Center, Sub-woofer, Back Left, Back Right",
        L"Left, Right, Center, Sub-woofer, Back Left, Back Right, Back Center",
        L"Left, Right, Center, Sub-woofer, Back Left, Back Right, Side Left, Side Right",
    };
    const tWAVEFORMATEXTENSIBLE* ext = format.Extensible();
    // A zero mask names no speaker, so the channel count decides instead. Otherwise the mask alone
    // counts: 0x3 gives "Left,  Right" whatever nChannels says, and bits from 18 up are ignored.
    if (ext && ext->dwChannelMask != 0) {
        XStr out;
        for (int bit = 0; bit < 18; ++bit) {
            if (!(ext->dwChannelMask & (1u << bit)))
                continue;
            if (!out.IsEmpty())
                out.Append(L",  ");
            out.Append(kSpeakers[bit]);
        }
        return out;
    }
    const uint16_t n = format->nChannels;
    return n >= 1 && n <= 8 ? XStr(kLayouts[n - 1]) : XStr();
}

XStr WaveEncoderSettingsText(uint16_t tag)
{
    switch (tag) {
    case kWaveFormatPCM:
        return XStr(L"PCM");
    case kWaveFormatIEEEFloat:
        return XStr(L"IEEE Float");
    case kWaveFormatMPEG:
        return XStr(L"MPEG-1 Layer 1 or 2");
    case kWaveFormatMPEGLayer3:
        return XStr(L"MPEG-1 Layer 3");
    default: {
        XStr s(L"Unknown ACM ID: ");
        s.Append(XStr(int(tag)).p);
        return s;
    }
    }
}

XStr WaveHeaderText(const WaveFormatDesc& format, uint64_t fmtSize)
{
    // Must come first, because an extensible record's size would also pass the test for 18 or
    // more.
    if (format.IsExtensible())
        return XStr(L"Wave Format Extensible");
    if (fmtSize == 16)
        return XStr(L"Wave Format PCM");
    if (fmtSize == 14)
        return XStr(L"Wave Format");
    if (fmtSize >= 18)
        return XStr(L"Wave Format Extended");
    return XStr(L"Invalid");
}

void AddLoggedProperty(NTag& properties, const wchar_t* name, const XStr& value, const STNStdReport* report)
{
    properties.Add(name, value.p);
    XStr line(L"\t");
    line.Append(name);
    line.Append(L": ");
    line.Append(value.p);
    LogLine(line.p, report);
}

void AddIDTagProperties(NTag& properties, const XStr& tagVersionText, const STNStdReport* report)
{
    if (tagVersionText.IsEmpty())
        return;
    AddLoggedProperty(properties, kPropIDTag, tagVersionText, report);
    XStr contains(L"ID Tag [");
    contains.Append(tagVersionText.p);
    contains.Append(L"]");
    AddLoggedProperty(properties, kPropContains, contains, report);
}

XStr ChunkListText(int64_t count, const std::function<XStr(int64_t)>& label,
                   const std::function<uint64_t(int64_t)>& size)
{
    XStr list;
    for (int64_t i = 0; i < count; ++i) {
        if (i)
            list.Append(L",  ");
        // Nothing is put between label and size, so a label has to bring its own trailing blank.
        list.Append(label(i).p);
        list.Append(FormatFileSize(size(i), false).p);
    }
    return list;
}

XStr ChunkNameLabel(const XStr& name)
{
    XStr label(L"'");
    label.Append(name.p);
    label.Append(L"' ");
    return label;
}

void LogAudioLength(int64_t ms, int64_t bytes, int64_t bitsPerSecond, const STNStdReport* report)
{
    XStr line(L"Audio Length: ");
    line.Append(XStr::FromInt64(ms).p);
    line.Append(L" mili-seconds  ");
    line.Append(XStr::FromInt64(bytes).p);
    line.Append(L" bytes  ");
    // Whole kilobits, rounded down: 1411200 is shown as 1411.
    line.Append(XStr::FromInt64(bitsPerSecond / 1000).p);
    line.Append(L" kbps");
    LogLine(line.p, report);
}

void CopyWaveFormat(const WaveFormatDesc& format, tWAVEFORMATEXTENSIBLE& out)
{
    // The plain branch fills only the first 18 of 40 bytes, so the mask and sub-format would
    // otherwise hold leftovers.
    std::memset(&out, 0, sizeof out);
    if (const tWAVEFORMATEXTENSIBLE* ext = format.Extensible())
        out = *ext;
    else
        std::memcpy(&out, format.Format(), sizeof(tWAVEFORMATEX));
}
