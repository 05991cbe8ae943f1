#include "base/files/XFileServices.h"

#include <string>

#include "base/files/XFileJournal.h"
#include "base/files/XPath.h"
#include "base/files/XTempFile.h"
#include "platform/PlatformTrash.h"
#include "platform/PlatformVolume.h"
#include "platform/ui/UiServices.h"

namespace {

std::wstring W(const XStr& s) { return std::wstring(s.p, static_cast<size_t>(s.Length())); }

XStr X(const std::wstring& s) {
    XStr out;
    out.Assign(s.c_str(), static_cast<int>(s.size()) + 1);
    return out;
}

std::string Utf8(const wchar_t* path) { return PathUtf8(path); }

size_t Utf8Length(wchar_t c) {
    const auto u = static_cast<uint32_t>(c);
    return u < 0x80 ? 1 : u < 0x800 ? 2 : u < 0x10000 ? 3 : 4;
}

size_t Utf8Length(const std::wstring& s) {
    size_t n = 0;
    for (wchar_t c : s)
        n += Utf8Length(c);
    return n;
}

// The longest start of s whose UTF-8 form has at most maxBytes, at least
// one character.
std::wstring CutToBytes(const std::wstring& s, size_t maxBytes) {
    size_t bytes = 0, n = 0;
    while (n < s.size() && bytes + Utf8Length(s[n]) <= maxBytes)
        bytes += Utf8Length(s[n++]);
    return s.substr(0, n ? n : std::min<size_t>(1, s.size()));
}

// Control characters (C0, DEL and C1) never end up in a name.
bool IsControl(wchar_t c) {
    const auto u = static_cast<uint32_t>(c);
    return (u >= 1 && u < 0x20) || (u >= 0x7F && u <= 0x9F);
}

// The extension dot: the last '.' when it lies after the last '/'.
size_t ExtensionDot(const std::wstring& s) {
    const size_t dot = s.rfind(L'.');
    const size_t slash = s.rfind(L'/');
    if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash))
        return std::wstring::npos;
    return dot;
}

// Names of 250 UTF-8 bytes or more are cut: the file name keeps its
// extension, its title ending up at most 250 - (extension + 1) bytes.
std::wstring LimitComponent(const std::wstring& component, bool isLast) {
    if (Utf8Length(component) < 250)
        return component;
    if (!isLast)
        return CutToBytes(component, 249);
    std::wstring ext = W(GetFileExtension(X(component)));
    // An "extension" that alone fills the limit is no extension.
    if (ext == L"." || Utf8Length(ext) + 2 > 249)
        return CutToBytes(component, 248);
    const std::wstring title = component.substr(0, component.size() - ext.size());
    return CutToBytes(title, 250 - (Utf8Length(ext) + 1)) + ext;
}

}  // namespace

bool IsOnExternalVolume(const wchar_t* path) {
    return path && czplatform::IsOnExternalVolume(Utf8(path));
}

bool IsOnNetworkVolume(const wchar_t* path) {
    return path && czplatform::IsOnNetworkVolume(Utf8(path));
}

bool IsNetworkPath(const wchar_t* path) {
    return IsOnNetworkVolume(path);
}

czplatform::TrashStatus MoveFileToTrash(const std::string& pathBytes, int* err) {
    WaitForEditEndOfPath(pathBytes);
    return czui::Desktop().MoveToTrash(pathBytes, err);
}

bool MoveFilesToTrash(const XStrList& paths, std::vector<ETrashResult>* results) {
    if (results)
        results->clear();
    bool all = true;
    for (int64_t i = 0; i < paths.Count(); ++i) {
        ETrashResult r = ETrashResult::Failed;
        switch (MoveFileToTrash(PathUtf8(paths[i]))) {
            case czplatform::TrashStatus::Trashed:
                r = ETrashResult::Trashed;
                break;
            case czplatform::TrashStatus::NoTrash:
                r = ETrashResult::NoTrash;
                break;
            case czplatform::TrashStatus::Failed:
                r = ETrashResult::Failed;
                break;
        }
        if (r != ETrashResult::Trashed)
            all = false;
        if (results)
            results->push_back(r);
    }
    return all;
}

bool OpenWithDefaultApp(const wchar_t* path) {
    return path && czui::Desktop().OpenWithDefaultApp(Utf8(path));
}

XStr GetFileTypeDescription(const wchar_t* path) {
    if (!path)
        return XStr();
    return XStr(czui::Desktop().FileTypeDescription(Utf8(path)));
}

bool FitNameToFileSystem(XStr& title, const wchar_t* extension, const wchar_t* folder) {
    const XStr base = folder && *folder ? XStr(folder) : GetSystemTempFolder();
    std::wstring t = W(title);
    for (;;) {
        XStr candidate = base;
        AppendPath(candidate, X(t));
        // The "_" leaves room for one more character than the final name needs.
        candidate.Append(L"_");
        candidate.Append(extension);
        if (!czplatform::IsNameTooLong(PathUtf8(candidate).c_str()))
            break;
        if (t.size() <= 1)
            return false;
        t.pop_back();
    }
    if (t.size() != static_cast<size_t>(title.Length()))
        title.Assign(t.c_str(), static_cast<int>(t.size()) + 1);
    return true;
}

bool ShortenNameToFit(XStr& name, bool hasExtension, const wchar_t* folder) {
    XStr title, ext;
    if (hasExtension) {
        title = GetFileTitle(name);
        ext = GetFileExtension(name);
        if (W(ext) == L".")
            ext = XStr();
    } else {
        title = name;
    }
    if (!FitNameToFileSystem(title, ext.p, folder))
        return false;
    title.Append(ext.p);
    name.Assign(title.p, title.NumChars);
    return true;
}

void MakeSafePath(XStr& text, bool lengthLimit, const wchar_t* pairs, bool keepSlashes, bool pathFlag) {
    std::wstring s = W(text);
    const std::wstring map = pairs ? pairs : L"/-";

    // 1. Characters.
    size_t start = 0;
    if (pathFlag) {
        start = s.find_first_not_of(L'/');
        start = start == std::wstring::npos ? s.size() : start + 1;
    }
    size_t extDot = ExtensionDot(s);
    for (size_t i = 0; i < s.size();) {
        wchar_t c = s[i];
        if (i >= start && !(keepSlashes && c == L'/')) {
            size_t k = 0;
            while (k + 1 < map.size() && map[k] != c)
                k += 2;
            if (k + 1 < map.size() && i != extDot) {
                if (map[k + 1] == L'*') {
                    s.erase(i, 1);
                    extDot = ExtensionDot(s);
                    continue;
                }
                c = map[k + 1];
            }
        }
        // Control characters go everywhere, the unexamined first one included.
        s[i] = IsControl(c) ? L'_' : c;
        ++i;
    }

    // 2. Components, taken off the end.
    std::vector<std::wstring> components;
    XStr rest = X(s);
    for (;;) {
        XStr component;
        SplitLastPathComponent(component, rest, true);
        if (component.IsEmpty())
            break;
        components.insert(components.begin(), W(component));
    }
    std::wstring out;
    if (pathFlag) {
        out = W(rest);
        if (!out.empty() && out.back() != L'/')
            out += L'/';
    } else if (!rest.IsEmpty()) {
        components.insert(components.begin(), W(rest));
    }

    // 3. Each component fitted, cut and cleaned.
    for (size_t n = 0; n < components.size(); ++n) {
        const bool isLast = n + 1 == components.size();
        std::wstring comp = components[n];
        if (pathFlag) {
            XStr name = X(comp);
            const XStr folder = X(out);
            if (ShortenNameToFit(name, isLast, folder.IsEmpty() ? nullptr : folder.p))
                comp = W(name);
        }
        comp = LimitComponent(comp, isLast);
        const size_t keep = comp.find_first_not_of(L". ");
        comp = keep == std::wstring::npos ? L"_" : comp.substr(keep);
        out += comp;
        if (!isLast && (out.empty() || out.back() != L'/'))
            out += L'/';
    }
    s = out;

    // 4. Whole-text limit: file titles go down to 60 characters first, then
    // the folder holding the file loses characters from its end.
    if (lengthLimit) {
        while (Utf8Length(s) >= 1024) {
            const size_t slash = s.rfind(L'/');
            if (slash == std::wstring::npos)
                break;
            const size_t dot = ExtensionDot(s);
            const size_t endMark = dot != std::wstring::npos ? dot : s.size() - 1;
            const size_t titleLength = endMark > slash ? endMark - slash - 1 : 0;
            if (titleLength >= 61) {
                s.erase(endMark - 1, 1);
            } else if (titleLength == 1 || slash == 0) {
                break;  // nothing left that may shrink
            } else {
                // Once the folder's name is used up its "/" goes too, and the
                // folder above it shrinks next.
                s.erase(slash - 1, 1);
            }
        }
    }

    // 5. Double slashes after the leading run and its first character.
    size_t from = s.find_first_not_of(L'/');
    if (from != std::wstring::npos) {
        for (size_t i = from + 1; i + 1 < s.size();) {
            if (s[i] == L'/' && s[i + 1] == L'/')
                s.erase(i, 1);
            else
                ++i;
        }
    }

    // 6. No trailing slash.
    if (s.size() > start && !s.empty() && s.back() == L'/')
        s.pop_back();

    text.Assign(s.c_str(), static_cast<int>(s.size()) + 1);
}
