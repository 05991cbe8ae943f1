#include "base/system/StdReport.h"

#include <cstring>
#include <unistd.h>

STNStdReport DefaultStdReport()
{
    return STNStdReport{2, 2, 2};
}

XStr FormatReportLine(const wchar_t* prefix, const wchar_t* message, const char* context, bool endLine)
{
    XStr line(prefix);
    line.Append(message);
    if (endLine) {
        if (context) {
            line.Append(L"  [");
            XStr ctx(context, false);
            line.Append(ctx.p);
            line.Append(L"]");
        }
        line.Append(L"\r\n");
    }
    return line;
}

void WriteReportText(intptr_t fd, const wchar_t* text)
{
    if (fd == 0 || fd == -1 || !text)
        return;
    XStr t(text);
    const char* bytes = t.UTF8();
    size_t n = strlen(bytes);
    if (n == 0)
        return;
    ssize_t r = write(static_cast<int>(fd), bytes, n);
    (void)r;   // a report line that cannot be written is dropped
}

void LogLine(const wchar_t* message, const STNStdReport* report, const char* context, bool endLine,
             const wchar_t* prefix)
{
    // Without a debug report there is nothing to format (a scan opens files
    // by the thousand with such a report).
    if (!TracesDebug(report))
        return;
    XStr line = FormatReportLine(prefix, message, context, endLine);
    WriteReportText(report->hFileDebug, line.p);
}

namespace {

// The line with its prefix into the debug report, and without into the
// report's own file for its kind (`target`).
void LogKind(const wchar_t* message, const STNStdReport* report, const char* context, const wchar_t* prefix,
             intptr_t STNStdReport::*target)
{
    if (!report)
        return;
    LogLine(message, report, context, true, prefix);
    const intptr_t fd = report->*target;
    if (fd == 0 || fd == -1)
        return;
    XStr line = FormatReportLine(nullptr, message, context, true);
    WriteReportText(fd, line.p);
}

} // namespace

void LogInformation(const wchar_t* message, const STNStdReport* report, const char* context)
{
    LogKind(message, report, context, L"*** Information: ", &STNStdReport::hFileInfo);
}

void LogError(const wchar_t* message, const STNStdReport* report, const char* context)
{
    LogKind(message, report, context, L"*** Error: ", &STNStdReport::hFileError);
}

ReportTraceScope::ReportTraceScope(const STNStdReport* report, const char* context, const wchar_t* opening)
    : report_(report), context_(context)
{
    LogLine(opening, report_, context_);
}

ReportTraceScope::~ReportTraceScope()
{
    LogLine(L"<-<-", report_, context_);
}
