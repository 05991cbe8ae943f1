// multipart/form-data: the part record that form uploads are built from and
// the parser of a complete body as a server receives it. The parser is
// strict: any deviation from the framing throws invalid_input and no partial
// result is returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

namespace KZ {

struct formPart {
    std::string name;        // "name" of the Content-Disposition
    std::string filename;    // "filename", empty when absent
    std::string contentType; // empty when the part has none
    std::vector<std::uint8_t> data;
};

// Limits of a header or boundary line and of a part's Content-Length.
inline constexpr std::uint64_t multipartMaxLine = 0x1000000;
inline constexpr std::uint64_t multipartMaxPartLength = 0x4000000;

// boundary: the boundary parameter of the Content-Type, without "--". Text
// before the first delimiter is skipped, text after the closing one ignored.
std::list<formPart> parseMultipartFormData(const std::uint8_t* body, std::size_t length, const char* boundary);

} // namespace KZ
