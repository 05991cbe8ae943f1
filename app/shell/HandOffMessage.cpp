#include "app/shell/HandOffMessage.h"

namespace {

constexpr char kHeader[] = "CZ-HANDOFF 1";
constexpr char kCommand[] = "edit-tags";

}  // namespace

std::string HandOffMessage(const std::vector<std::string>& paths) {
    std::string m = std::string(kHeader) + '\0' + kCommand + '\0';
    for (const std::string& p : paths)
        if (!p.empty() && p.find('\0') == std::string::npos)
            m += p + '\0';
    m += '\0';
    return m;
}

std::optional<std::vector<std::string>> ParseHandOffMessage(const std::string& bytes) {
    std::vector<std::string> records;
    size_t start = 0;
    bool ended = false;
    while (start < bytes.size()) {
        const size_t nul = bytes.find('\0', start);
        if (nul == std::string::npos)
            return std::nullopt;  // cut off
        std::string record = bytes.substr(start, nul - start);
        start = nul + 1;
        if (record.empty() && records.size() >= 2) {
            ended = true;
            break;
        }
        records.push_back(std::move(record));
    }
    if (!ended || start != bytes.size() || records[0] != kHeader || records[1] != kCommand)
        return std::nullopt;
    std::vector<std::string> paths;
    for (size_t i = 2; i < records.size(); ++i)
        if (records[i][0] == '/')
            paths.push_back(records[i]);
    return paths;
}
