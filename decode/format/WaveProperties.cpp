#include "decode/format/WaveProperties.h"

#include "decode/host/AudioProperties.h"

XStr WaveAudioQualityText(const WaveFormatDesc& format, uint16_t tag)
{
    const tWAVEFORMATEX* f = format.Format();
    if (tag == kWaveFormatPCM || tag == kWaveFormatIEEEFloat) {
        if (f->wBitsPerSample == 16 && f->nSamplesPerSec == 48000)
            return XStr(kQualityDAT);
        if (f->wBitsPerSample == 16 && f->nSamplesPerSec == 44100)
            return XStr(kQualityCD);
        if (f->wBitsPerSample >= 24 && f->nSamplesPerSec >= 48000)
            return XStr(kQualityDVD);
        return XStr(kQualityPerfect);
    }
    const uint64_t r = uint64_t(f->nAvgBytesPerSec) * 8 / (f->nChannels ? f->nChannels : 1);
    if (tag == kWaveFormatMPEG)
        return XStr(r > 127499 ? kQualityHigh : r < 79500 ? kQualityLow : kQualityMedium);
    if (tag == kWaveFormatMPEGLayer3)
        return XStr(r >= 95500 ? kQualityHigh : r < 63500 ? kQualityLow : kQualityMedium);
    return XStr(r < 127500 ? kQualityLow : kQualityMedium);
}

XStr WaveChannelMappingText(const WaveFormatDesc& format)
{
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
