/*
 * Finds which decoder module handles a file extension or stream type, holds a copy of that
 * module's record with one instance, and passes calls on through the record's function pointers.
 * LoadFor tries the key the host already holds, then a process-wide cache of earlier probes, then
 * the available table rows in order. A record must be selected before NewInstance can make
 * anything, and the entry points return 0 until an instance exists. The list functions walk the
 * same table with short-lived hosts, while the encoder and DSP functions run over empty tables.
 */
#include "decode/host/SnDecoder.h"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <string>

#include "base/files/XPath.h"
#include "base/process/Startup.h"

namespace {

// A module answering rows forever is cut off here.
constexpr uint32_t kMaxRows = 1000;

// A key no module answers; it only fills the host's cache key while a list
// is being built.
constexpr const wchar_t* kListingKey = L".NOTUSING";

const STNStdReport kSilent{0, 0, 0};

// Calls `row` with every "Decodes" answer of the host's selected module that
// is not marked ".IGNORE".
void ForEachDecodesRow(clSnDecoder& host, const std::function<void(const wchar_t*, const wchar_t*)>& row)
{
    // A module that cannot be made contributes no rows, so the lists built from this walk pass
    // over it without failing.
    if (!host.NewInstance(&kSilent))
        return;
    for (uint32_t i = 0; i < kMaxRows; ++i) {
        STDecoderQuery q{};
        q.Index = i;
        // The first refused index ends the walk, so a module has to number its rows from 0 without
        // gaps. A row without a format name ends it too, whereas LoadFor needs only Text1.
        if (!host.Get(L"Decodes", &q) || !q.Text1 || !q.Text2)
            break;
        if (!XStr(q.Text1).Find(L".IGNORE", 1, false))
            row(q.Text1, q.Text2);
    }
}

XStr KeyOf(const wchar_t* pathOrType, uint32_t streaming)
{
    // A stream type is the key as it stands, such as "audio/flac". A path is cut down to its
    // extension with the dot kept, so "x.ogg" gives ".ogg".
    if (streaming)
        return XStr(pathOrType);
    return GetFileExtension(XStr(pathOrType));
}

// "*" + each extension, joined by the separator.
XStr Patterns(const std::vector<const XStr*>& extensions, const wchar_t* separator)
{
    XStr out;
    for (size_t i = 0; i < extensions.size(); ++i) {
        if (i)
            out.Append(separator);
        out.AppendChar(L'*');
        out.Append(extensions[i]->p);
    }
    return out;
}

// The module row that decodes a key, as a probe found it. A module's
// "Decodes" rows never change, so a library of mixed types does not make
// every module anew for each file whose type differs from the one before.
// What was found holds while the table holds the same modules: a module
// registered since could answer first, so everything is probed again.
class FoundModules {
public:
    // Null means either a key not found yet or one that cannot be folded, and the caller then
    // probes. The map holds row numbers, so the record is read from the table at lookup time.
    const STDecoderModule* Find(const wchar_t* query, const XStr& key)
    {
        std::string folded;
        if (!Fold(query, key, folded))
            return nullptr;
        std::lock_guard<std::mutex> lock(mutex);
        ForgetIfTableChanged();
        const auto it = rows.find(folded);
        return it == rows.end() ? nullptr : DecoderModuleRow(it->second);
    }

    void Remember(const wchar_t* query, const XStr& key, int row)
    {
        // Folding touches no shared state, so it is done before the lock is taken.
        std::string folded;
        if (!Fold(query, key, folded))
            return;
        std::lock_guard<std::mutex> lock(mutex);
        ForgetIfTableChanged();
        // Bounded: stream types come from outside.
        if (rows.size() >= kMaxKeys)
            rows.clear();
        rows[folded] = row;
    }

private:
    static constexpr size_t kMaxKeys = 256;

    // Call this with the mutex held. The loop does not stop at the first difference, because it
    // also has to bring the whole snapshot up to date. The snapshot starts as nulls, so the first
    // call counts as a change and clears a map that is still empty.
    void ForgetIfTableChanged()
    {
        bool same = true;
        for (int i = 0; i < kDecoderModuleCount; ++i) {
            const STDecoderModule* now = DecoderModuleRow(i);
            same = same && now == seen[i];
            seen[i] = now;
        }
        if (!same)
            rows.clear();
    }

    // The query and the key in lower case; only plain ASCII keys are kept,
    // where lower case is what the case-blind comparison of the probe means.
    static bool Fold(const wchar_t* query, const XStr& key, std::string& out)
    {
        // The leading letter keeps file and stream keys apart in one map: "Decodes" with ".OGG"
        // folds to "f.ogg", "StreamingDecodes" with "audio/FLAC" to "saudio/flac".
        std::string folded(1, query[0] == L'S' ? 's' : 'f');
        for (const wchar_t* c = key.p; c && *c; ++c) {
            if (*c <= 0 || *c >= 0x80)
                return false;
            folded.push_back(char(*c >= L'A' && *c <= L'Z' ? *c + 32 : *c));
        }
        // The result is handed over only here, so a refused key leaves the caller's string
        // untouched.
        out.swap(folded);
        return true;
    }

    std::mutex mutex;
    std::map<std::string, int> rows;
    const STDecoderModule* seen[kDecoderModuleCount] = {};
};

FoundModules& Found()
{
    // Allocated once and not freed, so a host used while static objects are being destroyed can
    // still reach it.
    static FoundModules* found = new FoundModules;
    return *found;
}

} // namespace

// ---------------------------------------------------------------------------
// The host

clSnDecoder::clSnDecoder() : impl(new clSnDecoderImpl)
{
}

clSnDecoder::~clSnDecoder()
{
    // The instance has to go first, because DeleteInstance reads the record that lives in impl.
    DeleteInstance();
    delete impl;
}

bool clSnDecoder::LoadFor(const wchar_t* pathOrType, const STNStdReport* report, uint32_t, uint32_t streaming)
{
    // The old instance goes even when the same module is about to be reused; only the record and
    // its key carry over to the next file.
    DeleteInstance();
    XStr key = KeyOf(pathOrType, streaming);
    // A path without an extension gives an empty key. The earlier selection is dropped as well, so
    // the host does not go on naming the last file's module.
    if (key.IsEmpty()) {
        Unload();
        return false;
    }
    if (!impl->cacheKey.IsEmpty() && XStrEqualNoCase(key.p, impl->cacheKey.p))
        return NewInstance(report);

    const wchar_t* query = streaming ? L"StreamingDecodes" : L"Decodes";
    // A debug report sees every probe, as ever.
    if (const STDecoderModule* known = TracesDebug(report) ? nullptr : Found().Find(query, key)) {
        SelectRecord(known, key.p);
        if (NewInstance(report))
            return true;
        // A remembered row that gives no instance is not the final answer: the host is emptied and
        // the full probe below runs.
        Unload();
    }
    for (int row = 0; row < DecoderModuleCount(); ++row) {
        // A row whose module is not built has nothing to probe; no text is
        // written for it.
        if (!DecoderModuleAvailable(row))
            continue;
        // A probe needs a live instance, since Get returns 0 without one. When the row matches,
        // that same instance stays in the host as the result; otherwise Unload removes it.
        SelectRecord(DecoderModuleRow(row), key.p);
        if (!NewInstance(report)) {
            Unload();
            continue;
        }
        for (uint32_t i = 0; i < kMaxRows; ++i) {
            STDecoderQuery q{};
            q.Index = i;
            if (!Get(query, &q) || !q.Text1)
                break;
            // The whole row text is compared, so a row ".IGNORE.m4b" does not match the key
            // ".m4b".
            if (XStrEqualNoCase(q.Text1, key.p)) {
                // Only hits are remembered. A type that no row claims is probed again at the next
                // load.
                Found().Remember(query, key, row);
                return true;
            }
        }
        Unload();
    }
    return false;
}

bool clSnDecoder::SelectModule(const wchar_t* name, const wchar_t* cacheKey)
{
    Unload();
    if (!name)
        return false;
    for (int row = 0; row < DecoderModuleCount(); ++row) {
        const STDecoderModule* m = DecoderModuleRow(row);
        // A row whose module is not registered can be selected too, since its placeholder record
        // carries the row's name. The failure then shows up in NewInstance.
        if (XStrEqualExact(m->Name, name))
            return SelectRecord(m, cacheKey);
    }
    return false;
}

bool clSnDecoder::SelectRecord(const STDecoderModule* record, const wchar_t* cacheKey)
{
    // This clears the host's record and key before the new ones are copied, so neither argument
    // may point into this host's own impl.
    Unload();
    if (!record)
        return false;
    // The copy is by value, so a module registered for the row later does not change a host that
    // has already selected.
    impl->record = *record;
    impl->cacheKey = XStr(cacheKey);
    return true;
}

bool clSnDecoder::NewInstance(const STNStdReport* report)
{
    // A host owns at most one instance, so the earlier one is deleted before the next is made.
    DeleteInstance();
    if (impl->record.New)
        impl->instance = impl->record.New(report ? report : &kSilent);
    return impl->instance != nullptr;
}

void clSnDecoder::DeleteInstance()
{
    if (!impl->instance)
        return;
    if (impl->record.Delete)
        impl->record.Delete(impl->instance);
    impl->instance = nullptr;
}

void clSnDecoder::Unload()
{
    // The order matters: deleting the instance needs record.Delete, which the reset below wipes.
    DeleteInstance();
    impl->cacheKey.Empty();
    impl->record = STDecoderModule{};
}

bool clSnDecoder::IsLoaded() const
{
    return impl->instance != nullptr;
}

const wchar_t* clSnDecoder::GetName() const
{
    // The result is not null even for an empty host, so callers can compare it without a check.
    return impl->record.Name ? impl->record.Name : L"";
}

const XStr& clSnDecoder::GetExtension() const
{
    return impl->cacheKey;
}

uint32_t clSnDecoder::Get(const wchar_t* key, STDecoderQuery* query)
{
    // A selected record may still have null slots, so both the instance and the slot are tested.
    // The six forwarders that follow do the same.
    return impl->instance && impl->record.Get ? impl->record.Get(impl->instance, key, query) : 0;
}

uint32_t clSnDecoder::Set(const wchar_t* key, STDecoderQuery* query)
{
    return impl->instance && impl->record.Set ? impl->record.Set(impl->instance, key, query) : 0;
}

uint32_t clSnDecoder::Open(STDecoderOpen* request)
{
    return impl->instance && impl->record.Open ? impl->record.Open(impl->instance, request) : 0;
}

uint32_t clSnDecoder::Close(void* passOn)
{
    return impl->instance && impl->record.Close ? impl->record.Close(impl->instance, passOn) : 0;
}

uint32_t clSnDecoder::DecodeBlock(STDecodeBlock* block)
{
    return impl->instance && impl->record.DecodeBlock ? impl->record.DecodeBlock(impl->instance, block) : 0;
}

uint32_t clSnDecoder::SetPosition(uint64_t frame)
{
    return impl->instance && impl->record.SetPosition ? impl->record.SetPosition(impl->instance, frame) : 0;
}

uint32_t clSnDecoder::DeleteATag(const wchar_t* path, const wchar_t* names)
{
    return impl->instance && impl->record.DeleteATag ? impl->record.DeleteATag(impl->instance, path, names) : 0;
}

// ---------------------------------------------------------------------------
// Lists

void ListDecoderNames(XStrList& out)
{
    out.Clear();
    // Rows without a registered module are listed as well, by the name in their placeholder
    // record.
    for (int row = 0; row < DecoderModuleCount(); ++row)
        out.Add(DecoderModuleRow(row)->Name);
    out.Sort(false);
}

void ListDecoderFileTypes(bool allFilesEntry, const void*, XStrList* extensions, XStrList* formatNames,
                          XStrList* filters)
{
    // One walk over the modules serves all three outputs; the two vectors stay parallel, so index
    // i names the same row in both.
    std::vector<XStr> exts, names;
    for (int row = 0; row < DecoderModuleCount(); ++row) {
        clSnDecoder host;
        host.SelectRecord(DecoderModuleRow(row), kListingKey);
        ForEachDecodesRow(host, [&](const wchar_t* ext, const wchar_t* name) {
            exts.emplace_back(ext);
            names.emplace_back(name);
        });
    }
    if (extensions) {
        extensions->Clear();
        for (const XStr& e : exts)
            extensions->Add(e);
    }
    if (formatNames) {
        formatNames->Clear();
        for (const XStr& n : names)
            formatNames->Add(n);
    }
    if (!filters)
        return;
    filters->Clear();
    if (allFilesEntry) {
        std::vector<const XStr*> all;
        for (const XStr& e : exts)
            all.push_back(&e);
        XStr entry(L"All Audio Files\r");
        entry.Append(Patterns(all, L";").p);
        filters->Add(entry);
    }
    // Format names in name order (letter case folded), each run of one name
    // keeping its extensions in table order.
    std::vector<size_t> order(names.size());
    // Indexes are sorted instead of names, which leaves exts and names parallel.
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return XStrCompare(names[a].p, names[b].p, 0, true) < 0; });
    // Each pass handles one run and jumps to its end; j moves at least one step, because a name
    // equals itself. For the names "MPEG-4 Audio", "AAC", "MPEG-4 Audio" the sorted indexes are 1,
    // 0, 2, giving the runs {1} and {0, 2}.
    for (size_t i = 0; i < order.size();) {
        const XStr& name = names[order[i]];
        std::vector<const XStr*> run;
        size_t j = i;
        for (; j < order.size() && XStrEqualExact(names[order[j]].p, name.p); ++j)
            run.push_back(&exts[order[j]]);
        XStr filter(name);
        filter.Append(L"  (");
        filter.Append(Patterns(run, L"; ").p);
        filter.Append(L")\r");
        filter.Append(Patterns(run, L";").p);
        filters->Add(filter);
        i = j;
    }
}

// Takes a snapshot, so modules registered later are not seen. Entries come in sorted module-name
// order, not in table order.
SupportedExtensions::SupportedExtensions()
{
    XStrList modules;
    ListDecoderNames(modules);
    for (int64_t i = 0; i < modules.Count(); ++i) {
        clSnDecoder host;
        if (!host.SelectModule(modules[i].p, kListingKey))
            continue;
        ForEachDecodesRow(host, [&](const wchar_t* ext, const wchar_t* name) {
            entries.push_back(Entry{XStr(ext), XStr(name)});
        });
    }
}

bool SupportedExtensions::IsSupported(const wchar_t* path)
{
    XStr ext = KeyOf(path, 0);
    // A series of files of one type is answered here without a search. lastHit is set only on a
    // match, so a non-empty value is known to be supported; writing it makes this method unfit for
    // unlocked use from several threads.
    if (!lastHit.IsEmpty() && XStrEqualNoCase(lastHit.p, ext.p))
        return true;
    for (const Entry& e : entries) {
        if (XStrEqualNoCase(e.extension.p, ext.p)) {
            lastHit = ext;
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// Encoder and DSP modules: the lists are empty, the hosts find nothing.

int EncoderModuleCount()
{
    return 0;
}

const STEncoderModule* EncoderModuleRow(int)
{
    return nullptr;
}

int DSPModuleCount()
{
    return 0;
}

const STDSPModule* DSPModuleRow(int)
{
    return nullptr;
}

namespace {

template <class Record>
void ListNames(int count, const Record* (*row)(int), XStrList& out)
{
    // With both counts at 0, clearing the caller's list is the whole effect.
    out.Clear();
    for (int i = 0; i < count; ++i)
        if (const Record* r = row(i))
            out.Add(r->Name);
    out.Sort(false);
}

} // namespace

void ListEncoderNames(XStrList& out)
{
    ListNames(EncoderModuleCount(), EncoderModuleRow, out);
}

void ListDSPNames(XStrList& out)
{
    ListNames(DSPModuleCount(), DSPModuleRow, out);
}

bool LoadEncoder(const wchar_t* name, clSnEncoder& encoder, const STNStdReport* report)
{
    // Declared first so that its closing trace line comes after the load, also when the load
    // fails.
    ReportTraceScope trace(report, "LoadEncoder");
    return encoder.SelectModule(name) && encoder.NewInstance(report);
}

bool LoadDSP(const wchar_t* name, clSnDSP& dsp, const STNStdReport* report)
{
    ReportTraceScope trace(report, "LoadDSP");
    return dsp.SelectModule(name) && dsp.NewInstance(report);
}

bool EncoderExists(const wchar_t* name)
{
    clSnEncoder encoder;
    // Selecting by name is enough for the answer, so no instance is made.
    return encoder.SelectModule(name);
}

XStr GetEncoderExtension(const wchar_t* name)
{
    clSnEncoder encoder;
    if (!encoder.SelectModule(name) || !encoder.NewInstance(&kSilent))
        return XStr();
    STDecoderQuery q{};
    if (!encoder.Get(L"Extension", &q) || !q.Text1)
        return XStr();
    return XStr(q.Text1);
}

XStr CodecBinaryPath(const wchar_t* name)
{
    XStr app;
    GetAppFolder(app);
    // Trailing slashes go first so that the next call steps up from the executable's folder to its
    // parent. With the executable in /opt/app/bin, the name "flac" gives
    // /opt/app/Resources/bin/flac.
    RemoveTrailingSlashes(app);
    XStr path = GetFolderPath(app);
    AppendPath(path, L"Resources");
    AppendPath(path, L"bin");
    AppendPath(path, name);
    return path;
}
