#pragma once
// The settings store: one JSON file per user addressed like a hierarchical
// registry (root "HKCU"/"HKLM", or "UNSPEC" when none is named; a key path
// with '\' separators; a value name). Names match ignoring the case of A-Z
// while the file keeps the spelling used when a member was created.
//
// Several processes share the file. Every write is a full cycle under an
// exclusive flock on the ".lock" companion: read, parse, change, write a
// temporary file and rename it over the settings file. Readers use a
// per-process cached copy that is reloaded when the file changes.

#include <pthread.h>
#include <sys/types.h>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/settings/XJSON.h"
#include "base/text/XStr.h"

class XStrList;
struct XMem;
class XRegistryTransactionImpl;

// Identity of the settings file as last read; any replacement or change
// (also within the same second) gives a different identity.
struct XRegistryFileId {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtimeNs = 0;
    int64_t ctimeNs = 0;
    bool operator==(const XRegistryFileId&) const = default;
};

class XRegistry {
public:
    // ---- readers (through the process cache)
    static uint32_t GetDWORD(const wchar_t* name, const wchar_t* root = nullptr, const wchar_t* key = nullptr,
                             bool* missing = nullptr);
    static int32_t GetInt(const wchar_t* name, const wchar_t* root = nullptr, const wchar_t* key = nullptr,
                          bool* missing = nullptr);
    static int64_t GetInt64(const wchar_t* name, const wchar_t* root = nullptr, const wchar_t* key = nullptr,
                            bool* missing = nullptr);
    static bool GetString(XStr& out, const wchar_t* name, const wchar_t* root = nullptr,
                          const wchar_t* key = nullptr, bool* missing = nullptr);
    static bool GetBinary(const wchar_t* name, void* buffer, uint32_t size, const wchar_t* root = nullptr,
                          const wchar_t* key = nullptr);
    static bool GetBinaryMem(const wchar_t* name, XMem& out, const wchar_t* root = nullptr,
                             const wchar_t* key = nullptr);
    static uint32_t GetBinarySize(const wchar_t* name, const wchar_t* root = nullptr, const wchar_t* key = nullptr,
                                  bool* missing = nullptr);
    static bool GetStringList(XStrList& out, const wchar_t* name, const wchar_t* root = nullptr,
                              const wchar_t* key = nullptr);
    static bool ValueExists(const wchar_t* name, const wchar_t* root = nullptr, const wchar_t* key = nullptr);
    static bool KeyExists(const wchar_t* root, const wchar_t* key);
    static bool EnumKeys(const wchar_t* root, const wchar_t* key, XStrList& out);
    static bool EnumValues(const wchar_t* root, const wchar_t* key, XStrList& out);

    // ---- writers: one locked write cycle each; false when nothing was written
    static bool SetDWORD(uint32_t value, const wchar_t* name, const wchar_t* root = nullptr,
                         const wchar_t* key = nullptr);
    static bool SetInt(int32_t value, const wchar_t* name, const wchar_t* root = nullptr,
                       const wchar_t* key = nullptr);
    static bool SetInt64(int64_t value, const wchar_t* name, const wchar_t* root = nullptr,
                         const wchar_t* key = nullptr);
    static bool SetString(const wchar_t* value, const wchar_t* name, const wchar_t* root = nullptr,
                          const wchar_t* key = nullptr);
    static bool SetBinary(const wchar_t* name, const void* data, uint32_t size, const wchar_t* root = nullptr,
                          const wchar_t* key = nullptr);
    static bool SetStringList(const XStrList& list, const wchar_t* name, const wchar_t* root = nullptr,
                              const wchar_t* key = nullptr);
    static void DeleteValue(const wchar_t* name, const wchar_t* root = nullptr, const wchar_t* key = nullptr);
    static void DeleteKey(const wchar_t* root, const wchar_t* key, const wchar_t* subkey);

    // Defaults for null roots and keys. The root is kept by pointer.
    static void SetDefaultRootAndKey(const wchar_t* root, const wchar_t* key);

    // ---- one loaded copy of the document
    XRegistry();                       // loads for reading
    explicit XRegistry(bool loadForReading);
    ~XRegistry();                      // saves when dirty
    XRegistry(const XRegistry&) = delete;
    XRegistry& operator=(const XRegistry&) = delete;

    bool Load(bool writeIntent);
    bool Save();
    // Save, release the lock and drop the process cache; the save's result.
    bool EndWrite();
    static void DropCache();

    XJSON::Object* FindKey(const wchar_t* root, const wchar_t* key);
    XJSON::Object* FindKeyForWrite(const wchar_t* root, const wchar_t* key);
    XJSON::AnyType* FindValue(const wchar_t* root, const wchar_t* key, const wchar_t* name);
    static XJSON::Object* ChildKey(XJSON::Object* parent, std::wstring_view part, bool create);
    void SetValue(const wchar_t* root, const wchar_t* key, const wchar_t* name, XJSON::AnyType* value);
    void RemoveValue(const wchar_t* root, const wchar_t* key, const wchar_t* name);
    void RemoveSubKey(const wchar_t* root, const wchar_t* key, const wchar_t* name);
    // The root Object, created when the document holds none.
    XJSON::Object* RootForWrite();
    void MarkDirty() { dirty = true; }

    // Conversions of a looked-up value, shared with transactions.
    static uint32_t ValueAsDWORD(XJSON::AnyType* v, bool* missing);
    static int32_t ValueAsInt(XJSON::AnyType* v, bool* missing);
    static int64_t ValueAsInt64(XJSON::AnyType* v, bool* missing);
    static bool ValueAsString(XJSON::AnyType* v, XStr& out, bool* missing);
    static bool ValueAsBinary(XJSON::AnyType* v, void* buffer, uint32_t size);
    static bool ValueAsBinaryMem(XJSON::AnyType* v, XMem& out);
    static bool ValueAsStringList(XJSON::AnyType* v, XStrList& out);
    static XJSON::AnyType* NewBinaryValue(const void* data, uint32_t size);
    static XJSON::AnyType* NewStringListValue(const XStrList& list);

    static const wchar_t* ResolveRoot(const wchar_t* root);
    static const wchar_t* ResolveKey(const wchar_t* key);

    XStr path;
    int lock = -1;                     // lock-file descriptor while a lock is held
    XJSON::AnyType* root = nullptr;
    bool dirty = false;
    uint64_t stamp = 0;                // modification time as a Windows file time
    XRegistryFileId fileId;
    std::string narrowPath;            // the settings path as loaded, UTF-8
    // Change counter in the lock file, shared by every process: a writer
    // bumps it after replacing the settings file, so a cached copy sees that
    // it is out of date. The process cache reads it through a read-only
    // mapping of the lock file, guarded against the file being cut (see
    // XRegistry.cpp); other copies and the fallback read it with pread. -1
    // when the lock file cannot be opened; the file is then checked with
    // stat on every read.
    int generationFd = -1;
    char* generationMap = nullptr;     // the lock file's first page, or null
    dev_t generationDev = 0;           // identity of the lock file read from
    ino_t generationIno = 0;
    uint64_t generation = 0;           // the counter when this copy was loaded
    int64_t checkedNs = 0;             // monotonic time of the last full check

    // One locked read-change-write cycle; false when nothing could be written.
    static bool WriteCycle(const std::function<void(XRegistry&)>& change);

private:
    template <class F> static auto WithCache(F read);
    static XRegistry* EnsureLoadedLocked();
    uint64_t CurrentGeneration() const;
    void MapGeneration();
    bool PreserveUnreadable();

    // Bytes of a settings file that did not parse; kept beside the file
    // before a write replaces it.
    std::string unreadable;
};

// Splits a root and key into path parts: the root (or its default), then the
// key split at '\', leading separators skipped, trailing empty parts dropped.
std::vector<std::wstring_view> SplitKeyPath(const wchar_t* root, const wchar_t* key);

// Whether a member name (NUL-terminated) equals a path part, ignoring the
// case of A-Z only, as every look-up in the store matches names.
bool SettingsNameEquals(const wchar_t* name, std::wstring_view part);

void GetSettingsFilePath(XStr& out);
bool SetSettingsFileLocation(const wchar_t* path, bool overwrite);
bool HasSettingsFileLocation();

// Writes the first-run tagging defaults unless "InstalledDefault" exists under
// the family key; check and write are one write cycle, so a start that is
// interrupted simply retries next time. False when they could not be written.
bool SetFirstRunDefaults();

// Change stamp of a file (modification time, nanosecond resolution).
class XFileStamp {
public:
    void Set(const wchar_t* filePath, bool readTime = true);
    bool HasChanged();

    XStr path;
    uint64_t stamp = 0;
};
