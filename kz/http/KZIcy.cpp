/*
 * Separates an interleaved radio stream into audio and metadata text. start must run first for
 * each body: it clears what the previous one left and sets metaInterval, which decides whether
 * read passes bytes straight through or cuts blocks out. read keeps the newest complete block and
 * the audio count at its place; poll later parses that block and compares it with the last
 * reported title and URL. Since one block is kept, a second one arriving before a poll replaces
 * the first.
 */
#include "kz/http/KZIcy.h"

#include "kz/core/KZExceptions.h"
#include "kz/core/KZUnicode.h"
#include "kz/core/KZWait.h"

#include <algorithm>

namespace KZ {

namespace {

// The number at the start of the text (after blanks); 0 when there is none
// or it does not fit, so a garbled interval switches the demultiplexer off
// rather than cutting the audio at a wrong place.
std::uint64_t leadingNumber(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    std::size_t end = i;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9')
        ++end;
    try {
        // Without digits the length is 0 and the result is 0. As only digits are passed on,
        // overflow is the one parse error to expect.
        return parseUInt64(text.data() + i, end - i);
    } catch (const overflow&) {
        return 0;
    }
}

void rightTrimBlanks(std::string& s)
{
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
}

} // namespace

std::string icyBlockText(const std::uint8_t* block)
{
    // Text ends at the first NUL, so the block must contain one; read appends it.
    if (isValidUtf8(block))
        return reinterpret_cast<const char*>(block);
    std::string text;
    for (const std::uint8_t* p = block; *p; ++p) {
        std::uint32_t cp;
        // Byte 0xE9, for example, becomes U+00E9, which takes two bytes in UTF-8.
        if (!cp1252ToCodePoint(cp, *p))
            cp = '?';
        std::uint8_t bytes[6];
        text.append(reinterpret_cast<const char*>(bytes), utf8Encode(cp, bytes));
    }
    return text;
}

bool icyState::start(const headerLookup& header)
{
    info.clear();
    lastTitle.clear();
    lastUrl.clear();
    std::string value;
    metaInterval = header("icy-metaint", value) ? leadingNumber(value) : 0;
    static const char* const keys[][2] = {
        {"icy-name", "title"}, {"icy-genre", "genre"},     {"icy-url", "url"},
        {"icy-br", "bitrate"}, {"icy-sr", "samplerate"}, {"server", "server"},
    };
    for (const auto& k : keys) {
        value.clear();
        if (header(k[0], value) && !value.empty())
            info[k[1]] = value;
    }
    block.clear();
    audioSinceBlock = 0;
    newBlock = false;
    blockPosition = 0;
    audioTotal = 0;
    return metaInterval != 0;
}

std::uint64_t icyState::read(streamIn& source, void* buffer, std::uint64_t count)
{
    if (metaInterval == 0)
        return source.read(buffer, count); // no blocks in this body
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::uint64_t result = 0;
    while (count > 0) {
        checkAbort();
        // audioSinceBlock stays below metaInterval here, so the subtraction cannot wrap. With an
        // interval of 8000, 7000 bytes since the last block and a count of 4096, the first pass
        // takes 1000, the block is removed and the second pass takes 3096.
        const std::uint64_t take = std::min(count, metaInterval - audioSinceBlock);
        if (take > 0) {
            const std::uint64_t got = source.read(out, take);
            result += got;
            audioSinceBlock += got;
            audioTotal += got;
            if (got < take)
                return result;
            count -= got;
            out += got;
        }
        // This also runs when count has just reached 0, so a block directly behind the requested
        // audio is ready for a poll after this call.
        if (audioSinceBlock == metaInterval) {
            audioSinceBlock = 0;
            std::uint8_t length;
            if (source.read(&length, 1) != 1)
                return result;
            // A length of 0 carries no text and leaves the stored block, its flag and its position
            // alone.
            if (length != 0) {
                // Filled separately and swapped in only when complete, so a body that ends inside
                // it leaves the earlier block intact.
                std::vector<std::uint8_t> incoming(16u * length);
                if (source.read(incoming.data(), incoming.size()) < incoming.size())
                    return result;
                incoming.push_back(0);
                block.swap(incoming);
                newBlock = true;
                blockPosition = audioTotal;
            }
        }
    }
    return result;
}

bool icyState::getInfo(httpHeaders& out) const
{
    if (info.empty())
        return false;
    for (const auto& [key, value] : info)
        out[key] = value;
    return true;
}

bool icyState::poll(httpHeaders& out, std::uint64_t& position)
{
    if (!newBlock)
        return false;
    newBlock = false;
    const std::string text = icyBlockText(block.data());
    std::string title, url;
    for (std::size_t at = 0;;) {
        const std::size_t eq = text.find("='", at);
        if (eq == std::string::npos)
            break;
        const std::string key = text.substr(at, eq - at);
        const std::size_t valueStart = eq + 2;
        // Searching for quote and semicolon together lets the apostrophe in a title such as Don't
        // Stop through. If the pair is missing, the value runs to the end of the text.
        const std::size_t valueEnd = text.find("';", valueStart);
        const std::string value = text.substr(valueStart, valueEnd == std::string::npos
                                                              ? std::string::npos
                                                              : valueEnd - valueStart);
        if (compareNoCase(key.c_str(), "streamtitle") == 0)
            title = value;
        else if (compareNoCase(key.c_str(), "streamurl") == 0)
            url = value;
        if (valueEnd == std::string::npos || valueEnd + 2 >= text.size())
            break;
        at = valueEnd + 2;
    }

    out.clear();
    // A change from some title to none still counts: with no URL either, the result is true and
    // out is empty.
    if (title == lastTitle && url == lastUrl)
        return false;
    lastTitle = title;
    lastUrl = url;
    if (!url.empty())
        out["URL"] = url;
    if (!title.empty()) {
        // The first " - " divides, so "A - B - C" gives artist A and title "B - C". At position 0
        // there is no artist, and the text stays whole.
        const std::size_t dash = title.find(" - ");
        if (dash == std::string::npos || dash == 0) {
            out["TITLE"] = title;
        } else {
            std::string artist = title.substr(0, dash);
            rightTrimBlanks(artist);
            if (!artist.empty())
                out["ARTIST"] = artist;
            std::size_t songStart = dash + 3;
            while (songStart < title.size() && title[songStart] == ' ')
                ++songStart;
            // "Artist - " with nothing behind it reports only the artist.
            if (songStart < title.size())
                out["TITLE"] = title.substr(songStart);
        }
    }
    position = blockPosition;
    return true;
}

} // namespace KZ
