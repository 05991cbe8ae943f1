/*
 * Runs a table of UTF-8 strings through LowercaseUTF8 and compares the bytes, covering sequences
 * of one to four bytes, text without case and malformed input.
 */
#include "platform/text/UnicodeCase.h"

#include <gtest/gtest.h>

using czplatform::LowercaseUTF8;

TEST(UnicodeCase, LowercasesEveryScriptOneToOne)
{
    // Some literals are split because a hex escape swallows following hex digits: "\x9C" "BER"
    // would otherwise read on into B and E. In the malformed case, FF cannot start a sequence and
    // the final C3 lacks its second byte.
    struct Case
    {
        const char* in;
        const char* out;
    } cases[] = {
        {"Album ARTIST", "album artist"},
        {"\xC3\x84RGER \xC3\x9C" "BER", "\xC3\xA4rger \xC3\xBC" "ber"},                 // ÄRGER ÜBER
        {"\xD0\x9C\xD0\xA3\xD0\x97\xD0\xAB\xD0\x9A\xD0\x90", "\xD0\xBC\xD1\x83\xD0\xB7\xD1\x8B\xD0\xBA\xD0\xB0"},  // МУЗЫКА
        {"\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x9F\xCE\xA3", "\xCF\x83\xCE\xBF\xCF\x86\xCE\xBF\xCF\x83"},  // ΣΟΦΟΣ, no final sigma
        {"\xC4\xB0stanbul", "istanbul"},                                                   // İ: one to one
        {"\xE1\xBA\x9E", "\xC3\x9F"},                                                      // capital sharp s
        {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                                          // Deseret, beyond U+FFFF
        {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"},                          // no case
        {"A\xFF" "B\xC3", "a\xFF" "b\xC3"},                                                // invalid bytes pass
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LowercaseUTF8(c.in), c.out) << c.in;
}
