/*
 * Makes the display texts for a file's audio properties and writes tags to the trace. ContainsText
 * scans the tags once, and AddContainsProperty stores its result unless it is empty. Nothing is
 * kept between calls.
 */
#include "decode/host/AudioProperties.h"

#include "base/text/DisplayText.h"

XStr SampleCountText(uint64_t frames)
{
    return FormatUnsigned(frames);
}

const wchar_t* GaplessText(bool gapless)
{
    return gapless ? L"Yes" : L"No";
}

XStr ContainsText(const NTag& tags, const wchar_t* idTagText)
{
    bool art = false, toc = false, crc = false, gain = false;
    for (int64_t i = 0; i < tags.Count(); ++i) {
        const wchar_t* name = tags.GetAt(i)->Name.p;
        // A flag stays set once a name has matched, so several pictures still give a single "Album
        // Art".
        art = art || TagNameStartsWith(name, kTagArtPrefix);
        toc = toc || XStrEqualNoCase(name, kTagCDToc);
        crc = crc || XStrEqualNoCase(name, kTagCRC);
        gain = gain || XStrEqualNoCase(name, L"replaygain_track_gain") ||
               XStrEqualNoCase(name, L"replaygain_album_gain");
    }
    XStr out;
    // The separator goes in front of an entry and only when text is already there, so the list
    // neither starts nor ends with a comma.
    auto add = [&](const wchar_t* text) {
        if (!out.IsEmpty())
            out.Append(L", ");
        out.Append(text);
    };
    if (art)
        add(L"Album Art");
    if (toc)
        add(L"CD TOC");
    if (crc)
        add(L"CRC");
    if (gain)
        add(L"ReplayGain");
    if (idTagText && *idTagText) {
        XStr id(L"ID Tag [");
        id.Append(idTagText);
        id.AppendChar(L']');
        add(id.p);
    }
    return out;
}

void AddContainsProperty(NTag& properties, const NTag& tags, const wchar_t* idTagText)
{
    XStr text = ContainsText(tags, idTagText);
    if (!text.IsEmpty())
        properties.Add(kPropContains, text.p);
}

void LogTagLines(const NTag& tag, const STNStdReport* report)
{
    for (int64_t i = 0; i < tag.Count(); ++i) {
        const STInternalTag* e = tag.GetAt(i);
        XStr prefix(L"\t");
        prefix.Append(e->Name.p);
        prefix.Append(L": ");
        // The temporary display text lives until LogLine returns, so its pointer is valid for the
        // call.
        LogLine(NTag::DisplayValue(*e).p, report, nullptr, true, prefix.p);
    }
}
