/*
 * Turns durations, sizes, rates and channel counts into text for display, and splits text with
 * colour markers into coloured runs. A number first becomes plain text with '.', LocalizeNumber
 * then applies the separators and signs of one shared record, and the unit is appended last. The
 * SNStringTools methods wrap the Format functions: they read the unit settings where a style is to
 * be chosen, treat a rate or channel count of 0 as "[as source]" and return UTF-8.
 */
#include "base/text/DisplayText.h"

#include <cstring>
#include <cwchar>
#include <mutex>

#include "base/settings/XRegistry.h"

namespace {

const wchar_t* const kUnitsKey = L"Software\\Velmora\\Sonalto\\Ref";

uint32_t UnitSetting(const wchar_t* name)
{
    return XRegistry::GetDWORD(name, L"HKCU", kUnitsKey);
}

bool NoMediaHints()
{
    return UnitSetting(L"sNCNoCDDvdDatHelper") != 0;
}

std::wstring Dec(uint64_t v)
{
    return std::to_wstring(v);
}

std::wstring Pad(uint64_t v, size_t digits)
{
    std::wstring s = std::to_wstring(v);
    if (s.size() < digits)
        s.insert(0, digits - s.size(), L'0');
    return s;
}

XStr ToXStr(const std::wstring& w)
{
    return XStr(w.c_str());
}

std::wstring Plural(uint64_t v, const wchar_t* unit)
{
    std::wstring s = Dec(v) + L" " + unit;
    if (v != 1)
        s += L"s";
    return s;
}

bool ContainsNoCase(const wchar_t* text, const wchar_t* word)
{
    if (!text)
        return false;
    XStr t(text);
    // A result of 0 is taken as not found. The search has to ignore case, since callers pass words
    // such as "lOssless".
    return t.Find(word, 1, true) != 0;
}

} // namespace

const NumberFormatRecord& InitNumberFormat()
{
    // Built once, at the first call, even when several threads arrive together; later calls share
    // it.
    static const NumberFormatRecord record;
    return record;
}

// Expects a plain number without a unit, and only once, since separators already present would be
// counted as digits. With ',' and '.' in the record and no positive sign, "1234567.5" splits into
// "1234567" and ".5" and becomes "1,234,567.5".
void LocalizeNumber(XStr& text)
{
    if (text.NumChars <= 1)
        return;
    const NumberFormatRecord& nf = InitNumberFormat();
    std::wstring s(text.p);
    size_t dot = s.find(L'.');
    size_t intEnd = dot == std::wstring::npos ? s.size() : dot;
    std::wstring intPart = s.substr(0, intEnd);
    std::wstring rest = s.substr(intEnd);
    // Separators every three units from the end, never right after a sign.
    std::wstring grouped;
    size_t count = 0;
    for (size_t i = intPart.size(); i > 0; i--) {
        if (count == 3) {
            if (intPart[i - 1] != L'-')
                grouped.insert(grouped.begin(), nf.thousandsSeparator);
            count = 0;
        }
        grouped.insert(grouped.begin(), intPart[i - 1]);
        count++;
    }
    if (!rest.empty())
        rest[0] = nf.decimalSeparator;
    std::wstring out;
    // The plain '-' is still in front after grouping; it is cut off and replaced by the record's
    // sign.
    if (!grouped.empty() && grouped[0] == L'-')
        out = nf.negativeSign + grouped.substr(1);
    else
        out = nf.positiveSign + grouped;
    out += rest;
    text = XStr(out.c_str());
}

XStr FormatInteger(int64_t value)
{
    XStr s(std::to_wstring(value).c_str());
    LocalizeNumber(s);
    return s;
}

XStr FormatUnsigned(uint64_t value)
{
    XStr s(std::to_wstring(value).c_str());
    LocalizeNumber(s);
    return s;
}

XStr FormatDecimal(int decimals, bool keepZeros, double value)
{
    XStr s = XStr::FromDouble(decimals, keepZeros, value);
    LocalizeNumber(s);
    return s;
}

// Styles 0 and 4 use words and at most two units, 1 is a clock that omits zero hours, 2 a full
// clock, 3 adds milliseconds; other styles give an empty text. With ':' and '.' as separators,
// 3725045 ms is "1 hour 2 minutes", "1:02:05", "01:02:05" or "01:02:05.045".
XStr FormatDuration(uint64_t ms, int style)
{
    if (style < 0 || style > 4)
        return XStr();
    const NumberFormatRecord& nf = InitNumberFormat();
    uint64_t h = ms / 3600000;
    uint64_t m = (ms % 3600000) / 60000;
    uint64_t s = (ms % 60000) / 1000;
    uint64_t r = ms % 1000;
    std::wstring out;
    switch (style) {
    case 0:
    case 4:
        if (h) {
            out = Plural(h, L"hour");
            if (m)
                out += L" " + Plural(m, L"minute");
        } else if (m) {
            out = Plural(m, L"minute");
            if (s)
                out += L" " + Plural(s, L"second");
        } else if (s) {
            // Style 0 shows fractions, style 4 drops them: 1500 ms is "1.5 seconds" or "1 second",
            // and 500 ms in style 4 is "0".
            if (r && style == 0) {
                XStr d = FormatDecimal(1, false, static_cast<double>(s) + static_cast<double>(r) / 1000.0);
                out = std::wstring(d.p) + L" seconds";
            } else {
                out = Plural(s, L"second");
            }
        } else if (r && style == 0) {
            out = Plural(r, L"mili-second");
        } else {
            out = L"0";
        }
        break;
    case 1:
        if (h)
            out = Dec(h) + nf.timeSeparator + Pad(m, 2);
        else
            out = Dec(m);
        out += nf.timeSeparator + Pad(s, 2);
        break;
    case 2:
    case 3:
        out = Pad(h, 2) + nf.timeSeparator + Pad(m, 2) + nf.timeSeparator + Pad(s, 2);
        if (style == 3)
            out += nf.decimalSeparator + Pad(r, 3);
        break;
    }
    return ToXStr(out);
}

XStr FormatFileSize(uint64_t bytes, bool forceKB)
{
    double b = static_cast<double>(bytes);
    if (!forceKB) {
        struct Unit {
            double size;
            const wchar_t* name;
        } units[] = {{1099511627776.0, L" TB"}, {1073741824.0, L" GB"}, {1048576.0, L" MB"}};
        // The table runs from large to small, so the first unit that fits at least once is the
        // largest one.
        for (const Unit& u : units) {
            if (b / u.size >= 1) {
                XStr s = FormatDecimal(2, false, b / u.size);
                s.Append(u.name);
                return s;
            }
        }
        if (b / 1024 < 1)
            return ToXStr(Dec(bytes) + (bytes == 1 ? L" byte" : L" bytes"));
    }
    // Adding 0.99 before the cut rounds a started kilobyte up once more than 10 bytes of it are
    // used: 1034 bytes give 1, 1035 give 2.
    uint64_t kb = bytes ? static_cast<uint64_t>(b / 1024 + 0.99) : 0;
    XStr s = FormatUnsigned(kb);
    s.Append(L" KB");
    return s;
}

XStr FormatSampleRate(uint32_t hertz)
{
    XStr s;
    if (UnitSetting(L"UnitsFreq") != 0) {
        s = FormatUnsigned(hertz);
        s.Append(L" Hz");
    } else {
        s = FormatDecimal(1, false, hertz / 1000.0);
        s.Append(L" kHz");
    }
    if (!NoMediaHints()) {
        // Hints need the exact rate and follow either unit: 44100 reads "44.1 kHz  (CD)" when the
        // decimal separator is '.'.
        if (hertz == 96000)
            s.Append(L"  (DVD)");
        else if (hertz == 48000)
            s.Append(L"  (DAT)");
        else if (hertz == 44100)
            s.Append(L"  (CD)");
    }
    return s;
}

XStr FormatChannels(uint32_t n)
{
    uint32_t mode = UnitSetting(L"UnitsChannels");
    bool hints = !NoMediaHints();
    std::wstring out = Dec(n);
    if (mode == 2) {
        switch (n) {
        case 1: out = L"Mono"; break;
        case 2: out = hints ? L"Stereo  (CD)" : L"Stereo"; break;
        case 4: out = L"Quadraphonic"; break;
        case 5: out = L"Surround"; break;
        case 6: out = hints ? L"5.1 surround  (DVD)" : L"5.1 surround"; break;
        case 8: out = L"7.1 theater"; break;
        default: out += L" channels"; break;
        }
    } else if (mode == 0) {
        switch (n) {
        case 1: out += L"  'mono'"; break;
        case 2: out += hints ? L"  'stereo'  (CD)" : L"  'stereo'"; break;
        case 4: out += L"  'quadraphonic'"; break;
        case 5: out += L"  'surround'"; break;
        case 6: out += hints ? L"  '5.1 surround'  (DVD)" : L"  '5.1 surround'"; break;
        case 8: out += L"  '7.1 theater'"; break;
        default: break;
        }
    }
    return ToXStr(out);
}

XStr FormatBitRate(uint32_t b, uint32_t c, uint32_t f)
{
    uint32_t mode = UnitSetting(L"UnitsBitRate");
    XStr s;
    if (mode == 2) {
        s = FormatUnsigned(b);
        s.Append(L" bps");
        return s;
    }
    s = FormatUnsigned(b / 1000);
    s.Append(L" kbps");
    // The zero tests also guard the division. 16-bit stereo at 44100 Hz has 1411200 bits per
    // second, so p is 705600 and gets "(CD)"; at 48000 Hz p is 768000 and gets "(DAT)". p is
    // signed because the differences go below zero for lower rates.
    if (mode == 0 && c != 0 && f != 0) {
        int64_t p = static_cast<int64_t>(b / c);
        if (p - 705000 >= 0 && p - 705000 <= 2000 && c == 2 && f == 44100)
            s.Append(L"  (CD)");
        else if (p - 767000 >= 0 && p - 767000 <= 2000 && c == 2 && f == 48000)
            s.Append(L"  (DAT)");
        else if (p >= 1000000)
            s.Append(L"  (DVD)");
    }
    return s;
}

// The extension must match as a whole, dot included, while either word may stand anywhere in the
// quality text.
bool IsLosslessQualityText(const wchar_t* extension, const wchar_t* qualityText)
{
    return ContainsNoCase(qualityText, L"lOssless") || ContainsNoCase(qualityText, L"pErfect") ||
           XStrEqualNoCase(extension, L".waV");
}

// ---- SNStringTools

namespace {

std::string U8(const XStr& s)
{
    return std::string(s.UTF8());
}

} // namespace

std::string SNStringTools::formatDuration(uint64_t ms)
{
    uint32_t style = UnitSetting(L"UnitsTime");
    if (style == 4)
        style = 0;
    // Settings above 4 become 5, which FormatDuration answers with an empty text.
    return U8(FormatDuration(ms, static_cast<int>(style > 4 ? 5 : style)));
}

std::string SNStringTools::formatDurationPrecise(uint64_t ms)
{
    return U8(FormatDuration(ms, 3));
}

std::string SNStringTools::formatDurationLong(uint64_t ms)
{
    return U8(FormatDuration(ms, 0));
}

std::string SNStringTools::formatFileSize(uint64_t bytes)
{
    uint32_t mode = UnitSetting(L"UnitsFileSize");
    if (mode == 3) {
        XStr s = FormatUnsigned(bytes);
        s.Append(L" bytes");
        return U8(s);
    }
    // UnitsFileSize 2 forces KB; values other than 2 and 3 let the size choose the unit.
    return U8(FormatFileSize(bytes, mode == 2));
}

std::string SNStringTools::formatSampleRate(uint32_t hertz)
{
    return hertz == 0 ? std::string("[as source]") : U8(FormatSampleRate(hertz));
}

std::string SNStringTools::formatChannels(uint32_t count)
{
    return count == 0 ? std::string("[as source]") : U8(FormatChannels(count));
}

std::vector<std::string> SNStringTools::channelModeLabels()
{
    std::vector<std::string> v;
    for (uint32_t n = 0; n <= 8; n++)
        v.push_back(formatChannels(n));
    return v;
}

// Starts at one channel, so index i holds the label for i + 1 channels, whereas in
// channelModeLabels the index is the count itself.
std::vector<std::string> SNStringTools::channelModeLabelsNo0()
{
    std::vector<std::string> v;
    for (uint32_t n = 1; n <= 8; n++)
        v.push_back(formatChannels(n));
    return v;
}

std::string SNStringTools::formatBitRate(uint32_t bitsPerSecond)
{
    // Zero for c and f keeps the media hint out.
    return U8(FormatBitRate(bitsPerSecond, 0, 0));
}

std::string SNStringTools::escapeCommandLineArg(const std::string& arg)
{
    XStr s(arg.c_str(), true);
    return U8(s.ToCommandLineArg());
}

std::string SNAttributedText::PlainText() const
{
    std::string s;
    for (const SNColoredRun& r : runs)
        s += r.text;
    return s;
}

// A marker is "_RGB_-RGB-" plus three three-digit numbers joined by '-', 21 characters in all, and
// colours the text up to the next marker; text before the first keeps SNColoredRun's defaults.
// "a_RGB_-RGB-255-128-000b" gives "a", then "b" with red 1.0, green 128 / 255 and blue 0.
SNAttributedText SNStringTools::importColorsW(const wchar_t* text)
{
    static const wchar_t kMarker[] = L"_RGB_-RGB-";
    const size_t markerLen = 10;
    SNAttributedText out;
    if (!text)
        return out;
    std::wstring s(text);
    SNColoredRun current;
    auto flush = [&](const std::wstring& piece) {
        if (piece.empty())
            return;
        SNColoredRun run = current;
        run.text = U8(XStr(piece.c_str()));
        out.runs.push_back(run);
    };
    auto digits3 = [&](size_t at) -> int {
        int v = 0;
        // Anything but a digit counts as 0, so "1x5" reads as 105; the size test ends the loop
        // early in a marker cut short.
        for (size_t k = at; k < at + 3 && k < s.size(); k++)
            v = s[k] >= L'0' && s[k] <= L'9' ? v * 10 + (s[k] - L'0') : v * 10;
        return v;
    };
    size_t pos = 0;
    while (pos < s.size()) {
        size_t m = s.find(kMarker, pos);
        if (m == std::wstring::npos) {
            flush(s.substr(pos));
            break;
        }
        // Has to run before current is reset, because this piece still belongs to the marker
        // before it.
        flush(s.substr(pos, m - pos));
        std::wstring rest = s.substr(m, 21);
        current = SNColoredRun();
        if (rest == L"_RGB_-RGB-000-000-120") {
            current.kind = SNColoredRun::SystemBlue;
            pos = m + 21;
        } else if (rest == L"_RGB_-RGB-000-120-000") {
            current.kind = SNColoredRun::SystemGreen;
            pos = m + 21;
        } else if (rest == L"_RGB_-RGB-000-000-000") {
            current.kind = SNColoredRun::TextColor;
            pos = m + 21;
        } else {
            size_t at = m + markerLen;
            current.kind = SNColoredRun::RGB;
            current.red = digits3(at) / 255.0;
            current.green = digits3(at + 4) / 255.0;
            current.blue = digits3(at + 8) / 255.0;
            // A marker cut short by the end of the text would put pos beyond it, hence the limit.
            pos = at + 11 < s.size() ? at + 11 : s.size();
        }
    }
    return out;
}
