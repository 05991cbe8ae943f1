#pragma once
// A batch of settings changes applied in queuing order in one write cycle
// of the settings store, so other processes see none or all of them.

#include <cstdint>
#include <memory>
#include <vector>

#include "base/settings/XJSON.h"
#include "base/text/XStr.h"

class XRegistry;
class XStrList;
struct XMem;

struct XRegistryPendingOp {
    const wchar_t* root = nullptr;     // not copied: callers pass literals
    XStr key;
    XStr name;
    XJSON::AnyType* value = nullptr;   // owned; null for deletions and copies
    bool deleteValue = false;
    bool deleteKey = false;
    bool copyKey = false;

    XRegistryPendingOp() = default;
    XRegistryPendingOp(const XRegistryPendingOp&) = delete;
    XRegistryPendingOp& operator=(const XRegistryPendingOp&) = delete;
    ~XRegistryPendingOp() { delete value; }
};

class XRegistryTransactionImpl {
public:
    XRegistryTransactionImpl() = default;
    ~XRegistryTransactionImpl() { Clear(); }

    XRegistryPendingOp* NewOp();
    void AddSet(const wchar_t* root, const wchar_t* key, const wchar_t* name, XJSON::AnyType* value);
    void DeleteValue(const wchar_t* name, const wchar_t* root, const wchar_t* key);
    void DeleteKey(const wchar_t* root, const wchar_t* key, const wchar_t* subkey);
    void CopyKey(const wchar_t* root, const wchar_t* sourceKey, const wchar_t* destinationKey);
    // With `move` the values pass into the document and the operations lose them.
    void Apply(XRegistry& reg, bool move);
    bool Commit();
    void Clear();
    size_t Count() const { return ops.size(); }

    std::vector<std::unique_ptr<XRegistryPendingOp>> ops;
    XRegistryPendingOp* current = nullptr;
};

class XRegistryTransaction {
public:
    XRegistryTransaction();
    ~XRegistryTransaction();
    XRegistryTransaction(const XRegistryTransaction&) = delete;
    XRegistryTransaction& operator=(const XRegistryTransaction&) = delete;

    void SetDWORD(uint32_t value, const wchar_t* name, const wchar_t* root = nullptr, const wchar_t* key = nullptr);
    void SetInt(int32_t value, const wchar_t* name, const wchar_t* root = nullptr, const wchar_t* key = nullptr);
    void SetInt64(int64_t value, const wchar_t* name, const wchar_t* root = nullptr, const wchar_t* key = nullptr);
    void SetString(const wchar_t* value, const wchar_t* name, const wchar_t* root = nullptr,
                   const wchar_t* key = nullptr);
    void SetBinary(const wchar_t* name, const void* data, uint32_t size, const wchar_t* root = nullptr,
                   const wchar_t* key = nullptr);
    void SetStringList(const XStrList& list, const wchar_t* name, const wchar_t* root = nullptr,
                       const wchar_t* key = nullptr);
    void DeleteValue(const wchar_t* name, const wchar_t* root = nullptr, const wchar_t* key = nullptr);
    void DeleteKey(const wchar_t* root, const wchar_t* key, const wchar_t* subkey);
    void CopyKey(const wchar_t* root, const wchar_t* sourceKey, const wchar_t* destinationKey);

    // Applies every pending operation in one write cycle. On success the list
    // is emptied; when nothing could be written the operations stay pending
    // and the result is false.
    bool Commit();
    size_t PendingCount() const;

    // Reads as if the transaction were committed.
    uint32_t GetDWORD(const wchar_t* name, const wchar_t* root = nullptr, const wchar_t* key = nullptr,
                      bool* missing = nullptr);
    int32_t GetInt(const wchar_t* name, const wchar_t* root = nullptr, const wchar_t* key = nullptr,
                   bool* missing = nullptr);
    int64_t GetInt64(const wchar_t* name, const wchar_t* root = nullptr, const wchar_t* key = nullptr,
                     bool* missing = nullptr);
    bool GetString(XStr& out, const wchar_t* name, const wchar_t* root = nullptr, const wchar_t* key = nullptr,
                   bool* missing = nullptr);
    bool GetBinary(const wchar_t* name, void* buffer, uint32_t size, const wchar_t* root = nullptr,
                   const wchar_t* key = nullptr);
    bool GetBinaryMem(const wchar_t* name, XMem& out, const wchar_t* root = nullptr, const wchar_t* key = nullptr);
    bool GetStringList(XStrList& out, const wchar_t* name, const wchar_t* root = nullptr,
                       const wchar_t* key = nullptr);
    bool ValueExists(const wchar_t* name, const wchar_t* root = nullptr, const wchar_t* key = nullptr);
    bool KeyExists(const wchar_t* root, const wchar_t* key);

private:
    std::unique_ptr<XRegistryTransactionImpl> impl;
};
