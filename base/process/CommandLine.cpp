/*
 * Takes this process's command line apart, quotes single arguments for a worker's command line,
 * and finds files that ship with the program. The argument-list constructors pass their input to
 * the list's own parsers, while GetCommandLineArguments cuts the program path off the text itself.
 * Both treat a path in double quotes separately, since such a path may hold spaces.
 */
#include "base/process/CommandLine.h"

#include "base/process/Startup.h"
#include "base/text/XList.h"
#include "base/files/XPath.h"

namespace {

// 1-based position at which the arguments start in a command line whose
// program path may be quoted.
int ArgumentStart(const XStr& commandLine)
{
    if (commandLine.NumChars > 1 && commandLine.p[0] == L'"') {
        // In "a b" c the closing quote is found at position 5, so the arguments start at 6, the
        // space after it.
        int close = commandLine.FindChar(L'"', 2);
        return close > 0 ? close + 1 : commandLine.NumChars;
    }
    return 1;
}

} // namespace

XListElementValue::XListElementValue(int argc, char** argv, int first)
{
    ParseArgv(argc, argv, first);
}

XListElementValue::XListElementValue(const wchar_t* commandLine)
{
    XStr text(commandLine);
    ParseCommandLine(text.p, ArgumentStart(text));
}

XListElementValue::XListElementValue()
{
    XStr text;
    GetCommandLine(text);
    ParseCommandLine(text.p, ArgumentStart(text));
}

XStr GetCommandLineArguments()
{
    XStr line;
    GetCommandLine(line);
    XStr rest;
    if (line.NumChars > 1 && line.p[0] == L'"') {
        int close = line.FindChar(L'"', 2);
        rest = close > 0 ? line.Mid(close + 1) : line;
    } else {
        int space = line.FindChar(L' ', 1);
        rest = space > 0 ? line.Mid(space + 1) : line;
    }
    rest.TrimLeft();
    rest.TrimRight();
    return rest;
}

XStr QuoteArgument(const wchar_t* text)
{
    XStr s(text);
    // Backslashes go first: a"b becomes a\"b, while the other order would double the new backslash
    // and leave the quote unescaped.
    s.Replace(L"\\", L"\\\\", false);
    s.Replace(L"\"", L"\\\"", false);
    XStr out(L"\"");
    out.Append(s.p);
    out.AppendChar(L'"');
    return out;
}

XStr BundleResourcePath(const wchar_t* name)
{
    XStr folder;
    GetAppFolder(folder);
    XStr candidate = MakeFilePath(folder.p, name);
    if (FileExists(candidate.p))
        return candidate;
    // Installed layout: <prefix>/bin/cadenzio with its files in
    // <prefix>/share/cadenzio/.
    XStr parent(folder.p);
    // Without its trailing slash, /opt/x/bin loses its last name in GetFolderPath and gives
    // /opt/x.
    RemoveTrailingSlashes(parent);
    parent = GetFolderPath(parent.p);
    XStr resources = MakeFilePath(parent.p, L"share/cadenzio");
    if (IsFolder(resources.p))
        return MakeFilePath(resources.p, name);
    return candidate;
}
