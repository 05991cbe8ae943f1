/*
 * Queues settings changes in memory and writes them together, so a commit takes one locked write
 * cycle and other processes see either none of the changes or all of them. The public setters
 * build the JSON value at once and add a pending operation to the implementation object, which
 * keeps operations in call order. Commit replays that list on the document inside
 * XRegistry::WriteCycle and empties it only on success. The getters replay the same list on a
 * private, freshly loaded document, so a caller reads its own uncommitted changes.
 */
#include "base/settings/XRegistryTransaction.h"

#include "base/settings/XRegistry.h"

using XJSON::AnyType;
using XJSON::Object;

namespace {

// A new operation on `name` (a value or subkey) under a key, the root and
// key resolved as every settings read and write resolves them.
XRegistryPendingOp* NewOpOn(XRegistryTransactionImpl& t, const wchar_t* root, const wchar_t* key,
                            const wchar_t* name)
{
    // Null roots and keys are resolved while queuing, not while applying, so the defaults in force
    // at the time of the call decide where the operation goes.
    XRegistryPendingOp* op = t.NewOp();
    op->root = XRegistry::ResolveRoot(root);
    op->key = XStr(XRegistry::ResolveKey(key));
    op->name = XStr(name);
    return op;
}

} // namespace

XRegistryPendingOp* XRegistryTransactionImpl::NewOp()
{
    // Each operation has its own heap block, so the pointer returned here and kept in current
    // stays valid when the vector grows. It dies with the next Clear.
    ops.push_back(std::make_unique<XRegistryPendingOp>());
    current = ops.back().get();
    return current;
}

// Stores the pointer itself, not a clone, so the caller must not free or reuse the value
// afterwards. A null value leaves an operation that matches no branch in Apply and changes
// nothing.
void XRegistryTransactionImpl::AddSet(const wchar_t* root, const wchar_t* key, const wchar_t* name,
                                      AnyType* value)
{
    XRegistryPendingOp* op = NewOpOn(*this, root, key, name);
    op->value = value;
}

void XRegistryTransactionImpl::DeleteValue(const wchar_t* name, const wchar_t* root, const wchar_t* key)
{
    XRegistryPendingOp* op = NewOpOn(*this, root, key, name);
    op->deleteValue = true;
}

void XRegistryTransactionImpl::DeleteKey(const wchar_t* root, const wchar_t* key, const wchar_t* subkey)
{
    XRegistryPendingOp* op = NewOpOn(*this, root, key, subkey);
    op->deleteKey = true;
}

void XRegistryTransactionImpl::CopyKey(const wchar_t* root, const wchar_t* sourceKey,
                                       const wchar_t* destinationKey)
{
    // The paths are used as given: no default key.
    XRegistryPendingOp* op = NewOp();
    op->root = XRegistry::ResolveRoot(root);
    // For a copy the fields change roles: name holds the full source path and key the full
    // destination path. Both are relative to the same root, so a copy cannot cross from one root
    // to another.
    op->name = XStr(sourceKey ? sourceKey : L"");
    op->key = XStr(destinationKey ? destinationKey : L"");
    op->copyKey = true;
}

// Replays the operations in the order they were queued, each one seeing the effect of those before
// it: setting a value and then deleting it leaves it absent, while the reverse order leaves it
// set. The operations are not merged or removed here.
void XRegistryTransactionImpl::Apply(XRegistry& reg, bool move)
{
    for (auto& holder : ops) {
        XRegistryPendingOp* op = holder.get();
        if (op->deleteValue) {
            reg.RemoveValue(op->root, op->key.p, op->name.p);
        } else if (op->deleteKey) {
            reg.RemoveSubKey(op->root, op->key.p, op->name.p);
        } else if (op->copyKey) {
            // The last part of each path is split off and the rest is walked as parents. With root
            // HKCU, source App\Old and destination App\New, src becomes HKCU, App with srcName
            // Old, and dst becomes HKCU, App with dstName New. An empty path leaves the root as
            // the last part, so the whole root is then the thing copied or replaced.
            std::vector<std::wstring_view> src = SplitKeyPath(op->root, op->name.p);
            std::vector<std::wstring_view> dst = SplitKeyPath(op->root, op->key.p);
            reg.MarkDirty();
            std::wstring_view srcName = src.back();
            std::wstring_view dstName = dst.back();
            src.pop_back();
            dst.pop_back();

            AnyType* copy = nullptr;
            Object* from = XJSON::AsObject(reg.root);
            for (std::wstring_view part : src) {
                from = XRegistry::ChildKey(from, part, false);
                if (!from)
                    break;
            }
            if (from) {
                // The clone is taken before the destination is touched, so copying a key to a
                // place beneath itself copies its earlier state and does not nest without end. The
                // first member with a matching name is used, whatever its type.
                for (int i = 0; i < from->Count() && !copy; i++)
                    if (SettingsNameEquals(from->NameAt(i), srcName))
                        copy = from->ValueAt(i)->Clone();
            }
            // A source that is not found still goes on to the destination, as a JSON null.
            if (!copy)
                copy = new XJSON::Null();

            // Only the destination walk creates missing parents; the source walk above passes
            // false and adds nothing to the document.
            Object* to = reg.RootForWrite();
            for (std::wstring_view part : dst)
                to = XRegistry::ChildKey(to, part, true);
            bool placed = false;
            for (int i = 0; i < to->Count() && !placed; i++) {
                // Only an object is replaced, because keys are objects; a plain value that shares
                // the destination's name is kept, and the copy is appended beside it.
                if (to->ValueAt(i)->Type() == XJSON::TypeObject && SettingsNameEquals(to->NameAt(i), dstName)) {
                    to->SetAt(i, copy);
                    placed = true;
                }
            }
            // dstName is a view into a longer path and need not end in NUL, hence the temporary
            // string for Append.
            if (!placed)
                to->Append(std::wstring(dstName).c_str(), copy);
        } else if (op->value) {
            AnyType* v;
            // Moving hands the queued value over to the document and clears the pointer, so the
            // document is its one owner and a second Apply would skip this operation. Cloning
            // keeps the queue reusable, which both Commit and the getters depend on.
            if (move) {
                v = op->value;
                op->value = nullptr;
            } else {
                v = op->value->Clone();
            }
            reg.SetValue(op->root, op->key.p, op->name.p, v);
        }
    }
}

bool XRegistryTransactionImpl::Commit()
{
    // An empty queue counts as success without taking the lock or rewriting the file.
    if (ops.empty())
        return true;
    // Values are copied into the document, so a failed cycle leaves every
    // operation intact for another attempt.
    bool ok = XRegistry::WriteCycle([&](XRegistry& reg) { Apply(reg, false); });
    if (ok)
        Clear();
    return ok;
}

void XRegistryTransactionImpl::Clear()
{
    ops.clear();
    // current pointed into the list just destroyed, so it must be reset together with it.
    current = nullptr;
}

// ---- XRegistryTransaction

XRegistryTransaction::XRegistryTransaction() : impl(std::make_unique<XRegistryTransactionImpl>())
{
}

XRegistryTransaction::~XRegistryTransaction() = default;

void XRegistryTransaction::SetDWORD(uint32_t value, const wchar_t* name, const wchar_t* root, const wchar_t* key)
{
    impl->AddSet(root, key, name, new XJSON::Number(value));
}

void XRegistryTransaction::SetInt(int32_t value, const wchar_t* name, const wchar_t* root, const wchar_t* key)
{
    impl->AddSet(root, key, name, new XJSON::Number(value));
}

void XRegistryTransaction::SetInt64(int64_t value, const wchar_t* name, const wchar_t* root, const wchar_t* key)
{
    impl->AddSet(root, key, name, new XJSON::Number(value));
}

void XRegistryTransaction::SetString(const wchar_t* value, const wchar_t* name, const wchar_t* root,
                                     const wchar_t* key)
{
    impl->AddSet(root, key, name, new XJSON::String(value));
}

void XRegistryTransaction::SetBinary(const wchar_t* name, const void* data, uint32_t size, const wchar_t* root,
                                     const wchar_t* key)
{
    impl->AddSet(root, key, name, XRegistry::NewBinaryValue(data, size));
}

void XRegistryTransaction::SetStringList(const XStrList& list, const wchar_t* name, const wchar_t* root,
                                         const wchar_t* key)
{
    impl->AddSet(root, key, name, XRegistry::NewStringListValue(list));
}

void XRegistryTransaction::DeleteValue(const wchar_t* name, const wchar_t* root, const wchar_t* key)
{
    impl->DeleteValue(name, root, key);
}

void XRegistryTransaction::DeleteKey(const wchar_t* root, const wchar_t* key, const wchar_t* subkey)
{
    impl->DeleteKey(root, key, subkey);
}

void XRegistryTransaction::CopyKey(const wchar_t* root, const wchar_t* sourceKey, const wchar_t* destinationKey)
{
    impl->CopyKey(root, sourceKey, destinationKey);
}

bool XRegistryTransaction::Commit()
{
    return impl->Commit();
}

size_t XRegistryTransaction::PendingCount() const
{
    return impl->Count();
}

namespace {

// The file as it would be after a commit: a fresh read (the process cache is
// neither used nor changed) with the pending operations applied to copies.
template <class F> auto ReadThrough(XRegistryTransactionImpl& impl, F read)
{
    // Each getter call loads the file again and replays the whole queue, so its cost grows with
    // both. Two calls in a row may also see different file contents if another process writes in
    // between.
    XRegistry reg(true);
    impl.Apply(reg, false);
    // This must follow Apply, which marks the copy dirty; the XRegistry destructor saves a dirty
    // copy, which would turn a read into a write. reg is gone once this function returns, so a
    // read callback must not return pointers into it.
    reg.dirty = false;   // never written back
    return read(reg);
}

} // namespace

uint32_t XRegistryTransaction::GetDWORD(const wchar_t* name, const wchar_t* root, const wchar_t* key,
                                        bool* missing)
{
    return ReadThrough(*impl, [&](XRegistry& r) { return XRegistry::ValueAsDWORD(r.FindValue(root, key, name), missing); });
}

int32_t XRegistryTransaction::GetInt(const wchar_t* name, const wchar_t* root, const wchar_t* key, bool* missing)
{
    return ReadThrough(*impl, [&](XRegistry& r) { return XRegistry::ValueAsInt(r.FindValue(root, key, name), missing); });
}

int64_t XRegistryTransaction::GetInt64(const wchar_t* name, const wchar_t* root, const wchar_t* key,
                                       bool* missing)
{
    return ReadThrough(*impl, [&](XRegistry& r) { return XRegistry::ValueAsInt64(r.FindValue(root, key, name), missing); });
}

bool XRegistryTransaction::GetString(XStr& out, const wchar_t* name, const wchar_t* root, const wchar_t* key,
                                     bool* missing)
{
    return ReadThrough(*impl, [&](XRegistry& r) {
        return XRegistry::ValueAsString(r.FindValue(root, key, name), out, missing);
    });
}

bool XRegistryTransaction::GetBinary(const wchar_t* name, void* buffer, uint32_t size, const wchar_t* root,
                                     const wchar_t* key)
{
    return ReadThrough(*impl, [&](XRegistry& r) {
        return XRegistry::ValueAsBinary(r.FindValue(root, key, name), buffer, size);
    });
}

bool XRegistryTransaction::GetBinaryMem(const wchar_t* name, XMem& out, const wchar_t* root, const wchar_t* key)
{
    return ReadThrough(*impl, [&](XRegistry& r) { return XRegistry::ValueAsBinaryMem(r.FindValue(root, key, name), out); });
}

bool XRegistryTransaction::GetStringList(XStrList& out, const wchar_t* name, const wchar_t* root,
                                         const wchar_t* key)
{
    return ReadThrough(*impl, [&](XRegistry& r) { return XRegistry::ValueAsStringList(r.FindValue(root, key, name), out); });
}

bool XRegistryTransaction::ValueExists(const wchar_t* name, const wchar_t* root, const wchar_t* key)
{
    // A failed look-up is recognised by its null type, so a stored JSON null also counts as
    // absent.
    return ReadThrough(*impl, [&](XRegistry& r) { return r.FindValue(root, key, name)->Type() != XJSON::TypeNull; });
}

bool XRegistryTransaction::KeyExists(const wchar_t* root, const wchar_t* key)
{
    // The comparison is by address with the shared EmptyObject that stands for a missing key, so a
    // key that exists but has no members still counts as existing.
    return ReadThrough(*impl, [&](XRegistry& r) { return r.FindKey(root, key) != &XJSON::EmptyObject; });
}
