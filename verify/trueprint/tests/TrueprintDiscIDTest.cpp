/*
 * Checks that track lengths give the exact identifier text, and that the two recognisers accept
 * only strictly formed identifiers. The maker appends the lengths after semicolons, a form both
 * recognisers refuse, so that tail has to be cut off before its output passes as an identifier.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "verify/trueprint/TrueprintDiscID.h"

namespace {

TEST(TrueprintDiscID, FromTrackLengths)
{
    struct Case {
        std::vector<uint64_t> lengths;
        // For {1000, 2000} the track starts and the end are 0, 1000, 3000. Their sum is 4000
        // (fa0); weighted by position, 1*1 + 1000*2 + 3000*3 = 11001 (2af9). The last field holds
        // digit sum 8, 3000/75 = 40 seconds (0028) and 2 tracks.
        const char* id;
    } cases[] = {
        {{}, "000-00000000-00000001-00000000"},
        {{1000, 2000}, "002-00000fa0-00002af9-08002802;1000;2000"},
        {{16732, 21250, 18000}, "003-0001b068-0005aa8b-1802ea03;16732;21250;18000"},
        // A track of length 0 repeats the offset before it; at 0 it weighs 1.
        {{0, 1000}, "002-000003e8-00000bbb-04000d02;0;1000"},
        // Playing time above 65535 s reaches into the digit-sum byte.
        {{5000000}, "001-004c4b40-00989681-03046a01;5000000"},
        // Only the low 32 bits of a length count.
        {{0x100000001ull}, "001-00000001-00000003-02000001;1"},
    };
    for (const Case& c : cases) {
        XList lengths;
        for (uint64_t v : c.lengths)
            lengths.Add(v);
        EXPECT_STREQ(MakeTrueprintDiscID(lengths).UTF8(), c.id);
    }
}

TEST(TrueprintDiscID, OnlyTheProgramsOwnFormIsAnIdentifier)
{
    struct Case {
        const wchar_t* text;
        bool one;
        // A list is one or more identifiers joined by '#', so a single one passes too, but empty
        // text or a trailing '#' does not.
        bool list;
    } cases[] = {
        {L"002-00000fa0-00002af9-08002802", true, true},
        {L"002-00000fa0-00002af9-08002802#013-0001b068-0005aa8b-1802ea03", false, true},
        {L"002-00000FA0-00002af9-08002802", false, false},
        {L"002-00000fa0-00002af9-08002802;1000", false, false},
        {L"002-00000fa0-00002af9-0800280", false, false},
        {L"02-00000fa0-00002af9-08002802", false, false},
        {L"002-00000fa0-00002af9-08002802#", false, false},
        {L"002-00000fa0/../../x-08002802", false, false},
        {L"002-0000 fa0-00002af9-08002802", false, false},
        {L"002-00000fa0-00002af9-08002802\r\nX", false, false},
        {L"", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsTrueprintDiscID(c.text), c.one) << XStr(c.text).UTF8();
        EXPECT_EQ(IsTrueprintDiscIDList(c.text), c.list) << XStr(c.text).UTF8();
    }
}

} // namespace
