/*
 * Writes a request as NUL-ended records and reads such bytes back, refusing a message unless it is
 * complete and exact.
 */
#include "app/shell/HandOffMessage.h"

namespace {

constexpr char kHeader[] = "CZ-HANDOFF 1";
constexpr char kEditTags[] = "edit-tags";
constexpr char kShowLauncher[] = "show-launcher";

}  // namespace

std::string HandOffMessage(const HandOffRequest& request) {
    const bool edit = request.command == HandOffRequest::Command::EditTags;
    std::string m = std::string(kHeader) + '\0' + (edit ? kEditTags : kShowLauncher) + '\0';
    // An empty path would look like the closing record and make the parser refuse the whole
    // message; a path holding a NUL would be split in two.
    if (edit)
        for (const std::string& p : request.paths)
            if (!p.empty() && p.find('\0') == std::string::npos)
                m += p + '\0';
    m += '\0';
    return m;
}

std::optional<HandOffRequest> ParseHandOffMessage(const std::string& bytes) {
    std::vector<std::string> records;
    size_t start = 0;
    bool ended = false;
    while (start < bytes.size()) {
        const size_t nul = bytes.find('\0', start);
        if (nul == std::string::npos)
            return std::nullopt;  // cut off
        std::string record = bytes.substr(start, nul - start);
        start = nul + 1;
        // An empty record ends the message only from the third record on, so once ended is set,
        // records[0] and records[1] exist.
        if (record.empty() && records.size() >= 2) {
            ended = true;
            break;
        }
        records.push_back(std::move(record));
    }
    if (!ended || start != bytes.size() || records[0] != kHeader)
        return std::nullopt;
    if (records[1] == kShowLauncher)
        return records.size() == 2 ? std::optional<HandOffRequest>(HandOffRequest::ShowLauncher()) : std::nullopt;
    if (records[1] != kEditTags)
        return std::nullopt;
    HandOffRequest request = HandOffRequest::EditTags({});
    // No record from index 2 on is empty, so [0] reads a real byte; a relative path is skipped
    // without refusing the rest.
    for (size_t i = 2; i < records.size(); ++i)
        if (records[i][0] == '/')
            request.paths.push_back(records[i]);
    return request;
}
