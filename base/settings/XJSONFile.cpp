// Reading and writing JSON documents as UTF-8 files.
#include "base/settings/XJSON.h"

#include <unistd.h>

#include "base/files/XFile.h"
#include "base/files/XFileRewrite.h"
#include "base/files/XPath.h"

namespace XJSON {

// Null stands alike for a failed read, an oversized file and malformed text; a returned tree
// belongs to the caller.
AnyType* ReadFromFile(XFile& file, uint32_t sizeLimit)
{
    bool error = false;
    int64_t size = file.GetSize(&error);
    // The limit is inclusive and checked before the buffer is allocated: with a limit of 100, 100
    // bytes pass and 101 are refused.
    if (error || size < 0 || static_cast<uint64_t>(size) > sizeLimit)
        return nullptr;
    std::string bytes(static_cast<size_t>(size) + 1, '\0');
    uint64_t got = 0;
    if (!file.ReadFull(0, bytes.data(), static_cast<uint64_t>(size), &got))
        return nullptr;
    // Parses the count actually read, so the buffer's extra zero byte never reaches the parser.
    return ParseUTF8(bytes.data(), static_cast<size_t>(got));
}

AnyType* ReadFile(const wchar_t* path, uint32_t sizeLimit)
{
    XFile file;
    if (!file.OpenRead(path))
        return nullptr;
    return ReadFromFile(file, sizeLimit);
}

bool WriteToFile(XFile& file, const AnyType* value)
{
    if (!value)
        return false;
    std::string text = ToUTF8(value);
    // The length is cast to 32 bits below; a longer text would be cut silently.
    if (text.size() > 0xFFFFFFFFull)
        return false;
    if (text.empty())
        return true;
    return file.Write(text.data(), static_cast<uint32_t>(text.size()), XFILE_POS_CURRENT);
}

bool WriteFile(const wchar_t* path, const AnyType* value)
{
    if (!value || !path)
        return false;
    XFile file;
    if (!file.Open(path, XFILE_READWRITE, XFILE_CREATE_ALWAYS, false, true))
        return false;
    if (WriteToFile(file, value))
        return true;
    // A failed write may leave partial JSON, so the file is removed.
    file.Close();
    XStr p(path);
    unlink(PathUtf8(p).c_str());
    return false;
}

bool WriteFileAtomically(const wchar_t* path, const AnyType* value)
{
    if (!value || !path)
        return false;
    std::string text = ToUTF8(value);
    if (text.size() > 0xFFFFFFFFull)
        return false;
    // The leading :: selects the global function; unqualified, the name would find this one.
    return ::WriteFileAtomically(path, text.data(), text.size());
}

} // namespace XJSON
