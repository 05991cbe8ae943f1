// The application log: "AppLog.txt" in the profile folder (UTF-8 with a
// byte-order mark) with the previous run's log kept as
// "AppLog-previous.txt", and further named logs beside the application data.
//
// The interactive process starts a fresh log on its first write (the old one
// becomes the previous generation); worker processes append to the current
// log, so they never wipe what the interactive process wrote.
#pragma once

#include <string>

#include "base/text/XList.h"
#include "base/text/XStr.h"

// Appends the text as it is (callers supply their own line ends).
void AppLogWriteUTF8(const char* text);
void AppLogWrite(const wchar_t* text);
void AppLogWriteF(const wchar_t* format, ...);
// Every item followed by a line end.
void AppLogWriteList(const XStrList& lines);

// Opens "<name>.txt" in the "Sonalto" application-data folder, created anew
// and empty; the previous file of that name is kept as "<name>-prev.txt".
// Returns the descriptor (the caller closes it) or -1.
int OpenNamedLog(const char* name);

// The log for the user-interface code.
class AppLog {
public:
    static void Write(const std::string& utf8);
    static void WriteF(const char* format, ...) __attribute__((format(printf, 1, 2)));
    // Start-up banner: name and process id, version, temporary folder,
    // operating system and processor architecture.
    static void Startup(const std::string& name, const std::string& version);
};

// Tests: the next write opens the log again, in the profile folder set then
// (a test program runs many tests in one process, the first write of which
// would otherwise decide for all).
void AppLogReopenForTests();

// Whether this process is a worker (started with "--czworker").
bool AppLogIsWorkerProcess();
