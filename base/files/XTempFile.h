// Owned temporary files and folders with process-unique names, and the
// temporary-folder location (a private per-user folder, or the folder of an
// active XTempFolderScope) that named events and temporary files live in.
#pragma once

#include "base/text/XStr.h"

// The location with a trailing '/': "XTempFolderScope_Location" when a scope
// is active, else GetSystemTempFolder().  Empty when neither is usable.
XStr GetTempFolder();
// The private per-user temporary folder with a trailing '/' (empty when it
// cannot be made private).
XStr GetSystemTempFolder();
// "<pid>-<counter>", the counter incremented atomically for every call.
XStr MakeProcessUniqueId();

// A new empty file, deleted when the object dies.
class XTempFile {
public:
    XStr path;  // empty when no file is owned

    explicit XTempFile(const char* prefix = nullptr, const char* extension = nullptr);
    ~XTempFile();
    XTempFile(const XTempFile&) = delete;
    XTempFile& operator=(const XTempFile&) = delete;

    // Creates "<location><prefix>XTempFile-<pid>-<n><extension or .tmp>"
    // exclusively (mode 0600).  Names already taken are passed over; any
    // other failure, or too many taken names, leaves `path` empty and
    // returns false.
    bool Create(const char* prefix = nullptr, const char* extension = nullptr);
    void Delete();
    void Assign(const wchar_t* newPath);
};

// A new private folder (mode 0700), removed with its content when the object
// dies.  `path` ends with '/'.
class XTempFolder {
public:
    XStr path;

    explicit XTempFolder(const char* prefix = nullptr);
    ~XTempFolder();
    XTempFolder(const XTempFolder&) = delete;
    XTempFolder& operator=(const XTempFolder&) = delete;

    bool Create(const char* prefix = nullptr);
    void Delete();
};

// Moves the process's temporary location into a private, locked folder for
// the scope's lifetime; child processes inherit it through the environment.
class XTempFolderScope {
public:
    XStr previousLocation;
    XStr folder;     // without trailing '/'
    int lockFd;      // -1: the scope is inactive

    explicit XTempFolderScope(const wchar_t* name = nullptr, bool nest = false);
    ~XTempFolderScope();
    XTempFolderScope(const XTempFolderScope&) = delete;
    XTempFolderScope& operator=(const XTempFolderScope&) = delete;
};
