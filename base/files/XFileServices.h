// File-system services of the desktop: volume kinds, the Trash, opening a
// file with its default application, type descriptions, fitting names into
// the file system's name-length limit and making user texts safe as file
// names and paths.
#pragma once

#include <vector>

#include "base/text/XList.h"
#include "base/text/XStr.h"
#include "platform/PlatformTrash.h"

// True only when the path's volume is known to be external (removable or
// mounted under /media, /run/media); false when unknown.
bool IsOnExternalVolume(const wchar_t* path);
// True only when the path's volume is known to be a network file system.
bool IsOnNetworkVolume(const wchar_t* path);
bool IsNetworkPath(const wchar_t* path);

// What happened to one item handed to MoveFilesToTrash.
enum class ETrashResult {
    Trashed,  // moved to the Trash
    NoTrash,  // its volume has no usable Trash: left in place for the caller to decide
    Failed,   // could not be moved (missing, no permission ...): left in place
};

// The Trash, the opener and the type descriptions are those of the
// user-interface layer's desktop service (the freedesktop.org ones unless a
// test installed its own).

// Moves one item to the Trash, once an edit of it that this process still
// ends in the background has ended (until then its journal is found by the
// file's name); never deletes anything. err, when given, receives the
// reason of a failure.
czplatform::TrashStatus MoveFileToTrash(const std::string& pathBytes, int* err = nullptr);

// Moves every listed item to the Trash; never deletes anything. True when
// all of them went to the Trash (an empty list included); results, when
// given, receives one entry per path in list order.
bool MoveFilesToTrash(const XStrList& paths, std::vector<ETrashResult>* results = nullptr);

// Opens the file with the user's default application.  Waits for the
// opener (up to a few seconds): the main thread uses
// czui::OpenWithDefaultAppInBackground instead.
bool OpenWithDefaultApp(const wchar_t* path);

// The readable name of the file's type ("MP3 audio"); empty when the file
// does not exist or its type is unknown.
XStr GetFileTypeDescription(const wchar_t* path);

// Shortens title (by whole characters) until folder + title + "_" +
// extension is accepted by the file system in that folder (temporary folder
// when none is given). False when even one character is too long.
bool FitNameToFileSystem(XStr& title, const wchar_t* extension, const wchar_t* folder);

// FitNameToFileSystem for a name; with hasExtension the extension is kept
// whole and only the title shortened. The result has no folder part.
bool ShortenNameToFit(XStr& name, bool hasExtension, const wchar_t* folder);

// Makes a user text safe as a file name (or, with pathFlag, as a path):
// replaces characters by the (from, to) pairs ("/-" when null; a "to" of
// '*' deletes), turns control characters into '_', keeps every name within
// the 255-byte limit of the file system (counted in UTF-8 bytes), removes
// leading dots and spaces of names, and with lengthLimit keeps the whole
// text below 1024 UTF-8 bytes.
void MakeSafePath(XStr& text, bool lengthLimit, const wchar_t* pairs = nullptr, bool keepSlashes = false,
                  bool pathFlag = false);
