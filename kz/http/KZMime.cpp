/*
 * Reads media types and parameterised header values and matches them against each other, a table
 * or a ';' list. parseHeaderValue cuts a value into its main part and a parameter map, and
 * mimeTypeMatches runs it on both sides before comparing. One helper finds the "x-" prefix for
 * both normalising and testing a type; another does the case-blind search behind the three list
 * tests. The only lasting state is the content of a mimeTypeTable object.
 */
#include "kz/http/KZMime.h"

#include "kz/core/KZFileSystem.h"
#include "kz/core/KZString.h"

#include <cstring>

namespace KZ {

namespace {

bool hasExperimentalPrefix(const std::string& type, std::size_t& slash)
{
    // The size test makes sure two characters follow the '/' before they are read. Only a
    // lower-case 'x' counts.
    slash = type.find('/');
    return slash != std::string::npos && type.size() >= slash + 3 && type[slash + 1] == 'x' &&
           type[slash + 2] == '-';
}

bool inList(const std::string& value, const char* list)
{
    for (const std::string& item : splitNonEmpty(list, ';'))
        if (compareNoCase(item.c_str(), value.c_str()) == 0)
            return true;
    return false;
}

} // namespace

// ---- extension table -----------------------------------------------------------------

mimeTypeTable::mimeTypeTable()
{
    static const char* const types[][2] = {
        {".txt", "text/plain"},  {".html", "text/html"},  {".htm", "text/html"},   {".xml", "text/xml"},
        {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"}, {".png", "image/png"},   {".mp3", "audio/mpeg"},
        {".ogg", "audio/ogg"},   {".opus", "audio/opus"}, {".wav", "audio/wave"},  {".mp4", "audio/mp4"},
        {".m4a", "audio/x-m4a"},
    };
    for (const auto& t : types)
        add(t[0], t[1]);
}

// A later add for the same extension, in whatever ASCII case, replaces its type.
void mimeTypeTable::add(const char* extension, const char* type) { (*this)[extension] = type; }

const char* mimeTypeTable::typeFor(const char* path) const
{
    const std::string p(path);
    const auto it = find(p.substr(extensionPos(p)));
    // The pointer leads into the map's own string, so it holds only until that entry is changed or
    // erased or the table is destroyed.
    return it == end() ? defaultType : it->second.c_str();
}

// ---- header values ---------------------------------------------------------------------

std::string trimRange(const char* begin, const char* end)
{
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // trimmed like blanks.
    while (begin < end && static_cast<unsigned char>(*begin) <= 32)
        ++begin;
    while (end > begin && static_cast<unsigned char>(end[-1]) <= 32)
        --end;
    return std::string(begin, end);
}

void parseHeaderValue(const char* text, std::string& mainValue, std::map<std::string, std::string>& params)
{
    params.clear();
    const char* separator = std::strchr(text, ';');
    if (!separator) {
        mainValue = trim(text);
        return;
    }
    mainValue = trimRange(text, separator);
    const char* textEnd = text + std::strlen(text);
    for (;;) {
        const char* begin = separator + 1;
        separator = findUnquoted(begin, ';');
        // The copy ends in its own NUL, so findUnquoted, which is given no end, cannot pick up the
        // '=' of a later parameter. The value attachment; filename="a;b"; n=1 yields the segments
        // filename="a;b" and n=1.
        const std::string segment(begin, separator ? separator : textEnd);
        const char* s = segment.c_str();
        const char* sEnd = s + segment.size();
        // A repeated key keeps its last value, and a segment without '=' becomes a key with an
        // empty value.
        if (const char* eq = findUnquoted(s, '='))
            params[trimRange(s, eq)] = removeQuotes(trimRange(eq + 1, sEnd).c_str());
        else
            params[trimRange(s, sEnd)] = std::string();
        if (!separator)
            return;
    }
}

// ---- media types -----------------------------------------------------------------------

std::string normalizeMimeType(const char* type)
{
    std::string t(type);
    std::size_t slash;
    // Erasing two characters behind the '/' turns audio/x-m4a into audio/m4a.
    if (hasExperimentalPrefix(t, slash))
        t.erase(slash + 1, 2);
    return t;
}

bool isExperimentalMimeType(const char* type)
{
    std::size_t slash;
    return hasExperimentalPrefix(type, slash);
}

bool mimeTypeMatches(const char* a, const char* b, bool loose)
{
    std::string mainA, mainB;
    std::map<std::string, std::string> paramsA, paramsB;
    parseHeaderValue(a, mainA, paramsA);
    parseHeaderValue(b, mainB, paramsB);
    const bool sameType =
        compareNoCase(mainA.c_str(), mainB.c_str()) == 0 ||
        (loose &&
         compareNoCase(normalizeMimeType(mainA.c_str()).c_str(), normalizeMimeType(mainB.c_str()).c_str()) == 0);
    if (!sameType)
        return false;
    // The test is one-sided: audio/ogg; codecs=opus as a matches a plain audio/ogg as b, but not
    // the other way round. Parameter keys and values are compared with their case.
    for (const auto& [key, value] : paramsB) {
        const auto it = paramsA.find(key);
        if (it == paramsA.end() || it->second != value)
            return false;
    }
    return true;
}

// ---- lists -------------------------------------------------------------------------------

bool valueInList(const char* value, const char* list) { return inList(value, list); }

bool mainValueInList(const char* value, const char* list)
{
    // strcspn gives the whole length when there is no ';', so a value without parameters is kept
    // entire.
    std::string main(value, std::strcspn(value, ";"));
    while (!main.empty() && (main.back() == ' ' || main.back() == '\t'))
        main.pop_back();
    return !main.empty() && inList(main, list);
}

bool extensionInList(const char* path, const char* list)
{
    const std::string p(path);
    const std::size_t dot = extensionPos(p);
    // A position at the end of the path means there is no extension, which is refused before the
    // list is searched.
    return dot < p.size() && inList(p.substr(dot), list);
}

} // namespace KZ
