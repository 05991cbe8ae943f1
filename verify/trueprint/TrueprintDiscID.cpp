/*
 * Turns track lengths into a disc identifier and checks the form of identifiers in text. The maker
 * feeds a running start offset into two wrapping sums and a digit sum, then appends the lengths
 * after ";". The checkers accept only the part before that ";", so the lengths have to be cut off
 * first.
 */
#include "verify/trueprint/TrueprintDiscID.h"

namespace {

uint32_t decimalDigitSum(uint32_t v)
{
    uint32_t sum = 0;
    for (; v != 0; v /= 10)
        sum += v % 10;
    return sum;
}

XStr hex8(uint32_t v)
{
    return XStr::FromHex32(v).ToLower();
}

bool isLowerHex(wchar_t c)
{
    return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f');
}

} // namespace

XStr MakeTrueprintDiscID(const XList& lengths)
{
    const int64_t n = lengths.Count();
    uint32_t id1 = 0;
    uint32_t id2 = 0;
    uint32_t digits = 0;
    uint32_t offset = 0;   // start of track i, wrapping like every other sum
    uint64_t total = 0;    // the playing time is taken from a 64-bit sum
    for (int64_t i = 0; i < n; ++i) {
        id1 += offset;
        // A start of 0 counts as 1, so the first track still adds to the sum. Lengths 100 and 200
        // give 1*1 + 100*2, and the lead-out adds 300*3: 1101.
        id2 += (offset != 0 ? offset : 1u) * uint32_t(i + 1);
        digits += decimalDigitSum((offset + 150u) / 75u);
        const uint32_t len = uint32_t(lengths.Items[i]);
        offset += len;
        total += len;
    }
    // The lead-out.
    id1 += offset;
    id2 += (offset != 0 ? offset : 1u) * uint32_t(n + 1);
    const uint32_t seconds = uint32_t(total / 75);
    // For the same lengths the digit sum is 2 + 3, the time 300/75 = 4 and the count 2:
    // 0x05000402.
    const uint32_t id3 = ((digits % 255u) << 24) | (seconds << 8) | uint32_t(n);

    XStr out;
    out.Format(L"%03d-%ls-%ls-%ls", int(n), hex8(id1).p, hex8(id2).p, hex8(id3).p);
    for (int64_t i = 0; i < n; ++i) {
        out.Append(L";");
        out.Append(XStr::FromUInt32(uint32_t(lengths.Items[i])).p);
    }
    return out;
}

bool IsTrueprintDiscID(const wchar_t* text)
{
    if (!text)
        return false;
    // The terminator of a short text fails its test, so nothing beyond it is read.
    for (int i = 0; i < 3; ++i)
        if (text[i] < L'0' || text[i] > L'9')
            return false;
    const wchar_t* p = text + 3;
    for (int group = 0; group < 3; ++group) {
        if (*p++ != L'-')
            return false;
        for (int i = 0; i < 8; ++i)
            if (!isLowerHex(*p++))
                return false;
    }
    return *p == 0;
}

bool IsTrueprintDiscIDList(const wchar_t* text)
{
    if (!text || !*text)
        return false;
    XStrList pieces;
    pieces.Split(text, L"#");
    for (int64_t i = 0; i < pieces.Count(); ++i)
        if (!IsTrueprintDiscID(pieces.GetAt(i)->p))
            return false;
    return true;
}
