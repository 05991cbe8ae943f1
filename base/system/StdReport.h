#pragma once
// Report sinks of the decoder modules and tag code: a full trace, an
// information channel and an error channel, each a file descriptor.

#include <cstdint>

#include "base/text/XStr.h"

struct STNStdReport {
    intptr_t hFileError;   // error lines without prefix
    intptr_t hFileInfo;    // information lines without prefix
    intptr_t hFileDebug;   // everything, errors and information with their prefix
};

// Everything to standard error.
STNStdReport DefaultStdReport();

// Whether a full trace is kept (descriptors 0 and -1 mean "nowhere"): work
// that only feeds the trace can be left out without one.
inline bool TracesDebug(const STNStdReport* report)
{
    return report && report->hFileDebug != 0 && report->hFileDebug != -1;
}

// prefix + message; when ended, "  [context]" (when a context is given) and CR LF.
XStr FormatReportLine(const wchar_t* prefix, const wchar_t* message, const char* context, bool endLine);
// One write of the text's UTF-8 bytes; descriptors 0 and -1 mean "nowhere".
void WriteReportText(intptr_t fd, const wchar_t* text);

void LogLine(const wchar_t* message, const STNStdReport* report, const char* context = nullptr,
             bool endLine = true, const wchar_t* prefix = nullptr);
void LogInformation(const wchar_t* message, const STNStdReport* report, const char* context = nullptr);
void LogError(const wchar_t* message, const STNStdReport* report, const char* context = nullptr);

// Frames a step in the trace: the opening text (a line of "->->", or the key
// of a query) with "  [context]" on entry, "<-<-  [context]" on leaving.
class ReportTraceScope {
public:
    ReportTraceScope(const STNStdReport* report, const char* context, const wchar_t* opening = L"->->");
    ~ReportTraceScope();
    ReportTraceScope(const ReportTraceScope&) = delete;
    ReportTraceScope& operator=(const ReportTraceScope&) = delete;

private:
    const STNStdReport* report_;
    const char* context_;
};
