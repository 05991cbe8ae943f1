/*
 * Turns the audio record and properties of a file into finished display texts. The size on disk is
 * compared with the bytes the sound would take when decoded, and the gap gives the compression
 * share. A "DSD Type" property switches sample rate, bit depth and bit rate to their DSD forms;
 * otherwise they come from the wave format and the record's own bit rate.
 */
#include "ui/format/AudioPropertyTexts.h"

#include <algorithm>

#include "base/files/XPath.h"
#include "base/text/DisplayText.h"
#include "decode/format/WaveFormat.h"
#include "tags/model/NTag.h"

namespace {

std::string U8(const XStr& s) {
    return std::string(s.UTF8());
}

// The rate of one DSD channel named by the start of the DSD type text.
uint64_t DsdChannelRate(const XStr& type) {
    const std::string t = U8(type.ToUpper());
    // Only the start of the upper-cased text counts. Any other type gets the DSD64 rate, 64 x
    // 44100 = 2822400.
    if (t.rfind("DSD128", 0) == 0)
        return 5644800;
    if (t.rfind("DSD256", 0) == 0)
        return 11289600;
    if (t.rfind("DSD512", 0) == 0)
        return 22579200;
    return 2822400;
}

// The format tag with the extensible format resolved; the record's extra
// bytes are read only as far as the record holds them.
uint16_t EffectiveTag(const tWAVEFORMATEXTENSIBLE& wfx) {
    tWAVEFORMATEXTENSIBLE copy = wfx;
    // The plain format header takes 18 bytes, so room is what follows it in the extensible record.
    // A larger cbSize would claim bytes beyond the end of copy.
    const uint16_t room = uint16_t(sizeof(tWAVEFORMATEXTENSIBLE) - 18);
    if (copy.Format.cbSize > room)
        copy.Format.cbSize = room;
    return WaveFormatDesc(&copy.Format).EffectiveFormatTag();
}

uint32_t Clamp32(uint64_t v) {
    return uint32_t(std::min<uint64_t>(v, UINT32_MAX));
}

}  // namespace

AudioPropertyTexts FormatAudioPropertyTexts(const std::string& path, NTag& properties, const STSnAudioInfo& info) {
    AudioPropertyTexts t;
    const tWAVEFORMATEX& wf = info.WFXEx.Format;
    // Sizes and lengths from a damaged file may be negative or huge: they
    // are read as 0 or kept from overflowing.
    const uint64_t fileSize = info.FileSize > 0 ? uint64_t(info.FileSize) : 0;
    const uint64_t lengthMs = info.Lengthmsec > 0 ? uint64_t(info.Lengthmsec) : 0;
    // The product can pass 64 bits, hence the wider type. For example, 240000 ms at 176400 bytes
    // per second give 42336000 bytes.
    const unsigned __int128 decoded = (unsigned __int128)lengthMs * wf.nAvgBytesPerSec / 1000;
    const uint64_t expected = decoded > UINT64_MAX ? UINT64_MAX : uint64_t(decoded);
    const uint64_t larger = std::max(expected, fileSize);
    // A gap under 1024 bytes counts as no compression. larger is never below fileSize, so the
    // subtraction cannot wrap.
    const uint64_t uncompressed = larger - fileSize < 1024 ? fileSize : larger;

    t.FileSizeText = SNStringTools::formatFileSize(fileSize);
    if (uncompressed && fileSize) {
        // With 31752000 of 42336000 bytes, share is 75 and saved is 25. The share is rounded down,
        // so the saving is rounded up.
        const uint64_t share = uint64_t((unsigned __int128)fileSize * 100 / uncompressed);
        const uint64_t saved = share >= 100 ? 0 : 100 - share;
        t.FileSizeText += "  (" + std::to_string(saved) + "% Compressed)";
        t.CompressionText = std::to_string(saved) + "%";
    }
    t.UncompressedSizeText = SNStringTools::formatFileSize(uncompressed);
    t.LengthText = SNStringTools::formatDuration(lengthMs);

    const XStr dsdType = properties.GetValue(L"DSD Type");
    const bool dsd = !dsdType.IsEmpty();
    t.SampleRateText = dsd ? U8(dsdType) : U8(FormatSampleRate(wf.nSamplesPerSec));
    t.ChannelsText = U8(FormatChannels(wf.nChannels));

    const XStr extension = GetFileExtension(XStr(path.c_str(), true));
    const XStr quality = properties.GetValue(L"audio quality");
    // For other files BitsText stays empty.
    if (IsLosslessQualityText(extension.p, quality.p)) {
        if (dsd)
            t.BitsText = "1 bit";
        else
            t.BitsText = std::to_string(wf.wBitsPerSample) +
                         (EffectiveTag(info.WFXEx) == kWaveFormatIEEEFloat ? " bit floating point" : " bit");
    }

    // The 64-bit product is capped before it is narrowed: DSD512 with 191 channels would already
    // pass 32 bits.
    if (dsd)
        t.BitRateText = U8(FormatBitRate(Clamp32(DsdChannelRate(dsdType) * wf.nChannels), 0, 0));
    else
        t.BitRateText = U8(FormatBitRate(info.bps > 0 ? uint32_t(info.bps) : 0, wf.nChannels, wf.nSamplesPerSec));
    return t;
}
