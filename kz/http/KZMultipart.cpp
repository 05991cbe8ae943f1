/*
 * Walks a form body from front to back with one stream reader. The outer loop takes a delimiter
 * line, the inner loop takes headers up to a blank line, then the data is copied by its declared
 * or searched length. The line break behind the data is consumed last, which puts the reader on
 * the next delimiter line. The closing line is the one way out with a result; the other exits
 * throw, and the list built so far is dropped.
 */
#include "kz/http/KZMultipart.h"

#include "kz/core/KZExceptions.h"
#include "kz/core/KZString.h"
#include "kz/http/KZHttpText.h"
#include "kz/http/KZMime.h"
#include "kz/streams/KZStreams.h"

#include <map>

namespace KZ {

std::list<formPart> parseMultipartFormData(const std::uint8_t* body, std::size_t length, const char* boundary)
{
    const std::string delimiter = std::string("--") + boundary;
    const std::string closing = delimiter + "--";
    // The line break before a delimiter belongs to the framing, not to the data: with boundary
    // "b", data followed as in "abc\r\n--b" gets a searched length of 3.
    const std::string dataEnd = "\r\n" + delimiter;

    fileInMemRef in(body, length);
    in.skip(findBytes(body, length, delimiter)); // the preamble

    std::list<formPart> parts;
    for (;;) {
        const std::string line = readLineExact(in, multipartMaxLine);
        if (line == closing)
            return parts;
        if (line != delimiter)
            throwInvalidInput();

        formPart part;
        bool hasLength = false;
        std::uint64_t partLength = 0;
        for (;;) {
            const std::string header = readLineExact(in, multipartMaxLine);
            if (header.empty())
                break;
            const std::size_t colon = header.find(':');
            if (colon == std::string::npos)
                throwInvalidInput();
            const std::string name = toLowerAscii(header.substr(0, colon).c_str());
            std::size_t valueStart = colon + 1;
            while (valueStart < header.size() && (header[valueStart] == ' ' || header[valueStart] == '\t'))
                ++valueStart;
            const std::string value = header.substr(valueStart);
            if (name == "content-length") {
                partLength = parseUInt64(value.data(), value.size());
                hasLength = true;
            } else if (name == "content-type") {
                part.contentType = value;
            } else if (name == "content-disposition") {
                std::string mainValue;
                std::map<std::string, std::string> params;
                parseHeaderValue(value.c_str(), mainValue, params);
                if (mainValue != "form-data")
                    throwInvalidInput();
                if (const auto it = params.find("name"); it != params.end())
                    part.name = it->second;
                if (const auto it = params.find("filename"); it != params.end())
                    part.filename = it->second;
            }
        }

        // A declared length takes precedence over the search, so such data may itself contain the
        // delimiter.
        if (!hasLength) {
            const std::uint64_t at = in.tell();
            partLength = findBytes(body + at, length - at, dataEnd);
        } else if (partLength > multipartMaxPartLength) {
            throwInvalidInput();
        }
        // Compared with the bytes left instead of added to the position, so a huge length cannot
        // wrap around.
        if (partLength > length - in.tell())
            throwInvalidInput(); // refused before the buffer is allocated
        if (partLength > 0) {
            part.data.resize(partLength);
            in.readExact(part.data.data(), partLength);
        }
        // The line break left in front of the next delimiter. A declared length that stops inside
        // the data is caught here.
        if (!readLineExact(in, multipartMaxLine).empty())
            throwInvalidInput();
        parts.push_back(std::move(part));
    }
}

} // namespace KZ
