// Media types and header values with parameters: the extension-to-type
// table, the parser of values like Content-Type and Content-Disposition
// ("main; key=value; key=\"quoted;value\""), a media-type comparison that can
// overlook the "x-" of experimental subtypes, and tests of a value or a
// file's extension against a ';'-separated list.
#pragma once

#include "kz/http/KZHttpText.h"

#include <cstddef>
#include <map>
#include <string>

namespace KZ {

// Extension (with its dot) to media type; extensions ignore ASCII case. The
// extension of a path is found with extensionPos (kz/core/KZFileSystem.h).
class mimeTypeTable : public std::map<std::string, std::string, compareNoCaseLess> {
public:
    static constexpr const char* defaultType = "application/octet-stream";

    // Filled with the types of text, web pages, pictures and the audio formats.
    mimeTypeTable();
    void add(const char* extension, const char* type);
    // The type of the path's extension, or defaultType.
    const char* typeFor(const char* path) const;
};

// mainValue = the text before the first ';', trimmed; params = the
// ';'-separated key=value pairs after it (a ';' or '=' inside double quotes
// does not count), keys and values trimmed and values without their quotes.
void parseHeaderValue(const char* text, std::string& mainValue, std::map<std::string, std::string>& params);
// The range without leading and trailing bytes 0 to 32.
std::string trimRange(const char* begin, const char* end);

// Same main type (ASCII case ignored; with loose also when they differ only
// by an "x-" subtype prefix) and every parameter of b in a with the same value.
bool mimeTypeMatches(const char* a, const char* b, bool loose);
// The type without the "x-" right after its '/'.
std::string normalizeMimeType(const char* type);
bool isExperimentalMimeType(const char* type);

// Lists are items separated by ';' (empty items ignored), compared with the
// whole value ignoring ASCII case.
bool valueInList(const char* value, const char* list);
// The value's part before its first ';', trailing blanks removed.
bool mainValueInList(const char* value, const char* list);
// The path's extension with its dot (".mp3;.m4a"); false without one.
bool extensionInList(const char* path, const char* list);

} // namespace KZ
