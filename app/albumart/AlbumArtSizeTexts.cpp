/*
 * Turns the two stored cover limits into the texts of their pop-ups and reads the number back.
 */
#include "app/albumart/AlbumArtSizeTexts.h"

#include <algorithm>

int32_t LeadingNumber(const std::string& text)
{
    size_t i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    int64_t v = 0;
    // Holding the value after each digit keeps v from overflowing: "99999999999" ends at
    // 2147483647, with a minus sign at -2147483647.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        v = std::min<int64_t>(v * 10 + (text[i] - '0'), INT32_MAX);
    return int32_t(negative ? -v : v);
}

std::string ArtSizeText(int32_t stored)
{
    const int32_t size = stored < 1 ? 1000 : stored;
    return std::to_string(size) + " x " + std::to_string(size);
}

std::string ArtKBText(int32_t stored)
{
    const int32_t kb = stored < 1 ? 500 : stored;
    return std::to_string(kb) + " KB";
}
