#include "ui/controls/ControlText.h"

#include "base/text/XStr.h"
#include "platform/text/UnicodeCase.h"

namespace czcontrols {

namespace {

std::string Utf8(const XStr& s) {
    return std::string(s.UTF8());
}

}  // namespace

std::optional<std::string> CompletedString(const std::string& typed, const std::optional<std::string>& ownCompletion,
                                           const std::vector<std::string>& values) {
    if (ownCompletion)
        return ownCompletion;
    const XStr t(typed);
    const int n = t.Length();
    const std::string folded = czplatform::LowercaseUTF8(typed);
    for (const std::string& value : values) {
        const XStr v(value);
        if (v.Length() <= n)
            continue;
        if (czplatform::LowercaseUTF8(Utf8(v.Left(n))) == folded)
            return value;
    }
    return std::nullopt;
}

std::string EscapeHtml(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string HyperlinkHtml(const std::string& text, const std::string& url) {
    return "<a href=\"" + EscapeHtml(url) + "\" style=\"color: blue; text-decoration: underline\">" +
           EscapeHtml(text) + "</a>";
}

}  // namespace czcontrols
