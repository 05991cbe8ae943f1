// Paths and folders: taking "/"-separated paths apart and putting them
// together, home-folder forms, file-system queries and changes, settings key
// paths on "\" and the texts of file-open errors. Positions are 1-based,
// 0 meaning "not found", -12345 meaning "the end".
#pragma once

#include "base/text/XStr.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <time.h>

// The bytes of a path for system calls: UTF-8, with the units that stand for
// bytes of a name that is not UTF-8 turned back into those bytes.
std::string PathUtf8(const XStr& path);
std::string PathUtf8(const wchar_t* path);
// A path from the bytes the system gave (a listed name, a link target, an
// environment value); lossless for every byte string (see PathBytesToWide).
XStr PathFromBytes(const char* bytes);
XStr PathFromBytes(const char* bytes, size_t length);

// Taking paths apart.
XStr GetFileExtension(const XStr& path);  // ".ext", or "." when there is none
XStr GetFileExtensionUpper(const XStr& path);
XStr GetFileName(const XStr& path);
XStr GetFileTitle(const XStr& path);
XStr RemoveExtension(const XStr& path);
XStr GetFolderPath(const XStr& path);  // up to and including the last "/"
int FindLastSlash(const XStr& path, int before = -12345);
void SplitLastPathComponent(XStr& component, XStr& path, bool cut);
bool IsHiddenFile(const XStr& path);
int PathScanStart(const XStr& path);

// Putting paths together (in place unless a new text is returned).
void AddTrailingSlash(XStr& path);
void RemoveTrailingSlashes(XStr& path);
void AppendPath(XStr& path, const wchar_t* name);
void AppendPath(XStr& path, const XStr& name);
XStr MakePath(const XStr& folder, const wchar_t* name = nullptr);
XStr MakeFilePath(const XStr& folder, const wchar_t* fileName);
XStr ConcatPath(XStr& path, const wchar_t* suffix);
XStr ConcatPathStr(XStr& path, const XStr& suffix);
XStr JoinPathAndName(XStr& path, const XStr& suffix);
XStr ConcatPathCopy(const wchar_t* path, const XStr& suffix);
void ReplaceSlashes(XStr& path, wchar_t with);
void QuotePath(XStr& path);
void RemoveLeadingDotsOfComponents(XStr& path);

// Home folder.
bool ExpandHomeFolder(XStr& path);
bool AbbreviateHomeFolder(XStr& path);
XStr PathRelativeToHome(const XStr& path);
void ResolvePath(XStr& path);

// File-system queries (stat follows symbolic links).
bool FileExists(const XStr& path, bool* isFolder = nullptr);
// Nothing is at the path any more (the system says so: a file moved or
// deleted, or a folder on its way gone), as opposed to a path that cannot
// be looked at now. Takes the path's bytes; a link is not followed.
bool PathIsGone(const std::string& pathBytes);
bool IsFolder(const XStr& path, bool* error = nullptr);
uint64_t FileSizeOf(const XStr& path, bool* error = nullptr);
uint64_t FileCreationTime(const XStr& path, bool* error = nullptr);
uint64_t FileAccessTime(const XStr& path, bool* error = nullptr);
uint64_t FileModificationTime(const XStr& path, bool* error = nullptr);
bool GetFileTimes(const XStr& path, timespec* accessTime, timespec* modifyTime);
bool SetFileTimes(const XStr& path, const timespec& accessTime, const timespec& modifyTime);
bool IsNasSystemFolder(const XStr& path);
bool IsITunesAutoAddPath(const XStr& path);
bool HasWildcards(const wchar_t* text);
bool WildcardMatch(const wchar_t* name, const wchar_t* pattern);

// File-system changes; false with errno as the system left it.
bool CreateFolderPath(const XStr& path);
bool CreateFolderTree(const XStr& path, mode_t mode);
bool RemoveFolder(const XStr& path);
bool DeleteFile(const XStr& path);
bool CopyFileWithAttributes(const XStr& from, const XStr& to, bool failIfExists);
bool MoveFile(const XStr& from, const XStr& to);
bool MoveFileNoReplace(const XStr& from, const XStr& to);
bool MoveFileWithMode(const XStr& from, const XStr& to, bool replace);
bool DeleteFolderContents(const XStr& folder, bool removeFolder, const wchar_t* pattern, bool recursive);
bool DeleteMatchingFiles(const wchar_t* pattern, const XStr& folder);
bool CopyFolderTree(const XStr& from, const XStr& to);
bool MoveFolderTree(const XStr& from, const XStr& to);

// Gives the file open as `to` the owner (where permitted), permission bits
// and extended attributes of the file open as `from`: what a file that
// replaces another must keep. False when any of it could not be given.
bool CarryOverAttributes(int from, int to);

// Settings key paths on "\".
XStr GetNameAfterBackslash(const XStr& path);
int FindLastBackslash(const XStr& path, int before = -12345);
XStr GetPathUpToBackslash(const XStr& path);
void AddTrailingBackslash(XStr& path);
void RemoveTrailingBackslashes(XStr& path);
void AppendPathBackslash(XStr& path, const wchar_t* name);

// Error texts.
XStr ErrnoText(int err);
XStr LastErrnoText();
XStr FileOpenErrorText(const wchar_t* path);

void DebugAssertStub();
