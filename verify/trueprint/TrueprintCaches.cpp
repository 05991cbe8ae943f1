/*
 * Keeps two record lists in memory, each loaded from and saved to its own text file, and uses one
 * of them to spare the server repeated disc lookups. Load replaces the records with what Parse
 * accepts; Save writes the whole list through Build, so Load has to come before new records are
 * added or the old file contents are replaced. Changes only set a flag, and the file is written by
 * Save, which the destructors also call. Each method locks its cache's mutex, which is recursive
 * because these methods call one another.
 */
#include "verify/trueprint/TrueprintCaches.h"

#include <atomic>

#include "base/files/XFileRewrite.h"
#include "base/files/XMemFile.h"
#include "base/text/XList.h"
#include "kz/server/CZServerActions.h"
#include "library/database/DatabaseFiles.h"
#include "library/database/TextList16.h"
#include "verify/trueprint/TrueprintDiscID.h"

namespace {

// Where the last search of each kind hit, shared by every cache of the
// process (each under its own mutex, hence atomic); any value is valid.
std::atomic<uint32_t> gResultHint{0};
std::atomic<uint32_t> gTocHint{0};

// Converts the first 8 hexadecimal characters, 32 bits, so the value fits a uint32_t. Keys that
// begin alike share a hash, so a match still needs the full key compared.
uint32_t keyHash(const XStr& key)
{
    return uint32_t(HexToUInt64(key.Left(8).p));
}

bool isDecimal(const XStr& text)
{
    // Ten digits is the longest text accepted. This limits the length and not the value:
    // 9999999999 passes although it exceeds 32 bits.
    if (text.IsEmpty() || text.Length() > 10)
        return false;
    for (int i = 0; i < text.Length(); ++i)
        if (text.p[i] < L'0' || text.p[i] > L'9')
            return false;
    return true;
}

// Searches from 16 records before the hint to the end, then from the start.
template <class Match>
uint32_t hintedFind(size_t count, std::atomic<uint32_t>& hint, Match match)
{
    if (count == 0)
        return kTPNotFound;
    uint32_t from = hint.load(std::memory_order_relaxed);
    // The hint may come from a longer list, or from before a Clear, so it is checked against this
    // list's size.
    if (from >= count)
        from = 0;
    const size_t start = from >= 16 ? from - 16 : 0;
    for (size_t n = 0; n < count; ++n) {
        // The modulo makes the scan visit each index once. With 100 records and a hint of 50, it
        // runs from 34 to 99 and then from 0 to 33. Stepping back 16 keeps lookups that arrive
        // slightly out of order near the start of the scan.
        const size_t i = (start + n) % count;
        if (match(i)) {
            hint.store(uint32_t(i), std::memory_order_relaxed);
            return uint32_t(i);
        }
    }
    return kTPNotFound;
}

void loadFile(const XStr& path, std::string& out)
{
    // Clearing first means a file that is absent or empty yields no bytes, and the cache then
    // starts empty.
    out.clear();
    XMemFile mem;
    if (mem.LoadFromFile(path.p) && mem.dataLength)
        out.assign(reinterpret_cast<const char*>(mem.ptr), size_t(mem.dataLength));
}

// Lines go to the file through a temporary beside it, so a full disk or a
// crash while saving leaves the previous cache whole.
void saveFile(const XStr& path, const std::string& bytes)
{
    WriteFileAtomically(path.p, bytes.data(), bytes.size());
}

} // namespace

// ---- result cache ----

TPResultCache::TPResultCache() : Path(TPResultCachePath()) {}

TPResultCache::~TPResultCache()
{
    Save();
}

void TPResultCache::Parse(const void* bytes, size_t size)
{
    std::lock_guard<std::recursive_mutex> lock(Mutex);
    Records.clear();
    LastTouched = kTPNotFound;
    ForEachText16Line(bytes, size, [&](const wchar_t* text, size_t) {
        XStrList fields;
        fields.Split(text, kTPCacheSeparator);
        // A line without exactly four fields is skipped on its own; the lines after it are still
        // read.
        if (fields.Count() != 4)
            return;
        STTPResultRecord r;
        r.FileKey = uint32_t(fields[0].ToInt64());
        r.FileStamp = fields[1].ToUInt64();
        r.Status = int32_t(fields[2].ToInt64());
        r.Text = fields[3];
        Records.push_back(std::move(r));
    });
    // The records now come from the file, so there is nothing to write back. Unsaved records held
    // before the call are gone.
    Changed = 0;
}

std::string TPResultCache::Build()
{
    std::lock_guard<std::recursive_mutex> lock(Mutex);
    std::string out;
    for (const STTPResultRecord& r : Records) {
        const XStr line = XStrFormat(L"%ls{_; _}%ls{_; _}%ls{_; _}%ls", XStr::FromUInt32(r.FileKey).p,
                                     XStr::FromUInt64(r.FileStamp).p, XStr::FromInt64(r.Status).p, r.Text.p);
        AppendText16Line(out, line.p);
    }
    return out;
}

void TPResultCache::Load()
{
    std::lock_guard<std::recursive_mutex> lock(Mutex);
    std::string bytes;
    loadFile(Path, bytes);
    Parse(bytes.data(), bytes.size());
}

void TPResultCache::Save()
{
    std::lock_guard<std::recursive_mutex> lock(Mutex);
    // Without changes the file is left untouched, so the save in the destructor costs nothing
    // after an explicit one.
    if (!Changed)
        return;
    Changed = 0;
    saveFile(Path, Build());
}

uint32_t TPResultCache::Find(uint32_t fileKey)
{
    std::lock_guard<std::recursive_mutex> lock(Mutex);
    const uint32_t i =
        hintedFind(Records.size(), gResultHint, [&](size_t n) { return Records[n].FileKey == fileKey; });
    // A miss leaves LastTouched at the previous record.
    if (i != kTPNotFound)
        LastTouched = i;
    return i;
}

void TPResultCache::Set(uint32_t index, uint32_t fileKey, uint64_t fileStamp, int32_t status, const XStr& text)
{
    std::lock_guard<std::recursive_mutex> lock(Mutex);
    Changed = 1;
    // This test must precede the range check below, because kTPNotFound is itself beyond any list
    // and would be turned away there. Passing the result of Find straight in therefore updates a
    // known file and appends an unknown one.
    if (index == kTPNotFound) {
        Records.emplace_back();
        index = uint32_t(Records.size() - 1);
    }
    if (index >= Records.size())
        return;
    STTPResultRecord& r = Records[index];
    r.FileKey = fileKey;
    r.FileStamp = fileStamp;
    r.Status = status;
    // One record is one line: a line break would cut it in two.
    r.Text = text;
    r.Text.Replace(L"\r", L" ");
    r.Text.Replace(L"\n", L" ");
    LastTouched = index;
}

bool TPResultCache::Get(uint32_t index, STTPResultRecord& out)
{
    std::lock_guard<std::recursive_mutex> lock(Mutex);
    if (index >= Records.size())
        return false;
    out = Records[index];
    return true;
}

void TPResultCache::Clear()
{
    std::lock_guard<std::recursive_mutex> lock(Mutex);
    Records.clear();
    LastTouched = kTPNotFound;
    Changed = 0;
    // The file is emptied at once, not at the next Save, which would see Changed at 0 and do
    // nothing.
    saveFile(Path, std::string());
}

// ---- lookup cache ----

TPTocLookupCache::TPTocLookupCache() : Path(TPTocLookupPath()) {}

TPTocLookupCache::~TPTocLookupCache()
{
    Save();
}

void TPTocLookupCache::Parse(const void* bytes, size_t size)
{
    std::lock_guard<std::recursive_mutex> lock(Mutex);
    Records.clear();
    LastTouched = kTPNotFound;
    ForEachText16Line(bytes, size, [&](const wchar_t* text, size_t) {
        XStrList fields;
        fields.Split(text, kTPCacheSeparator);
        // An answer of another form never comes from this program; one
        // planted in the file is dropped like a malformed line.
        if (fields.Count() != 3 || !IsValidTocAnswer(fields[2].p))
            return;
        STTPTocRecord r;
        // The hash is taken from the line and not recomputed from the key. Find compares both, so
        // a record whose stored hash disagrees with its key is never found.
        r.Hash = uint32_t(fields[0].HexToUInt64());
        r.LengthsKey = fields[1];
        r.Answer = fields[2];
        Records.push_back(std::move(r));
    });
    Changed = 0;
}

std::string TPTocLookupCache::Build()
{
    std::lock_guard<std::recursive_mutex> lock(Mutex);
    std::string out;
    for (const STTPTocRecord& r : Records) {
        const XStr line =
            XStrFormat(L"%ls{_; _}%ls{_; _}%ls", XStr::FromHex32(r.Hash).p, r.LengthsKey.p, r.Answer.p);
        AppendText16Line(out, line.p);
    }
    return out;
}

void TPTocLookupCache::Load()
{
    std::lock_guard<std::recursive_mutex> lock(Mutex);
    std::string bytes;
    loadFile(Path, bytes);
    Parse(bytes.data(), bytes.size());
}

void TPTocLookupCache::Save()
{
    std::lock_guard<std::recursive_mutex> lock(Mutex);
    if (!Changed)
        return;
    Changed = 0;
    saveFile(Path, Build());
}

uint32_t TPTocLookupCache::Find(const XStr& lengthsKey)
{
    std::lock_guard<std::recursive_mutex> lock(Mutex);
    const uint32_t hash = keyHash(lengthsKey);
    const uint32_t i = hintedFind(Records.size(), gTocHint, [&](size_t n) {
        // The integer comparison rejects most records cheaply; the exact string comparison then
        // settles keys with the same first 8 characters.
        return Records[n].Hash == hash && XStrEqualExact(Records[n].LengthsKey.p, lengthsKey.p);
    });
    if (i != kTPNotFound)
        LastTouched = i;
    return i;
}

void TPTocLookupCache::Add(const XStr& lengthsKey, const XStr& answer)
{
    std::lock_guard<std::recursive_mutex> lock(Mutex);
    // The key must survive a round trip through the file: one containing the separator would split
    // into more than three fields, and Parse would drop the record.
    if (!IsValidTocAnswer(answer.p) || !FitsOnText16Line(lengthsKey.p) ||
        lengthsKey.Find(kTPCacheSeparator) != 0)
        return;
    Changed = 1;
    // Appends without looking for an existing record of the same key; LookupDiscIDsOnServer calls
    // Find beforehand.
    Records.push_back({keyHash(lengthsKey), lengthsKey, answer});
    LastTouched = uint32_t(Records.size() - 1);
}

// ---- server lookup ----

bool IsValidTocAnswer(const wchar_t* answer)
{
    if (!answer)
        return false;
    XStrList pieces;
    pieces.Split(answer, L";");
    // One piece for the identifiers plus 1 to 99 lengths gives 2 to 100 pieces.
    if (pieces.Count() < 2 || pieces.Count() > int64_t(kTPLookupBatch) + 1)
        return false;
    if (!IsTrueprintDiscIDList(pieces[0].p))
        return false;
    // Starts at 1 because piece 0 holds the identifiers. An empty piece fails too, since isDecimal
    // refuses empty text.
    for (int64_t i = 1; i < pieces.Count(); ++i)
        if (!isDecimal(pieces[i]))
            return false;
    return true;
}

CZServerResult LookupDiscIDsOnServer(std::vector<STTPLookupItem>& batch, TPTocLookupCache& tocCache)
{
    for (STTPLookupItem& item : batch) {
        const uint32_t i = tocCache.Find(item.LengthsKey);
        if (i != kTPNotFound) {
            // Find has released the mutex by now, and reading a deque while another thread appends
            // to it is a data race, so the copy is made under a new lock.
            std::lock_guard<std::recursive_mutex> lock(tocCache.Mutex);
            item.Answer = tocCache.Records[i].Answer;
            item.FromCache = 1;
        }
    }
    // The items that still need an answer, in requests of at most 99.
    std::vector<size_t> open;
    // An empty answer is what marks an item as open, so an item that arrives with an answer and
    // misses the cache keeps it and is not sent.
    for (size_t i = 0; i < batch.size(); ++i)
        if (batch[i].Answer.IsEmpty())
            open.push_back(i);
    // With 250 open items the requests cover positions 0 to 98, 99 to 197 and 198 to 249 of the
    // open list.
    for (size_t from = 0; from < open.size(); from += kTPLookupBatch) {
        const size_t to = std::min(open.size(), from + kTPLookupBatch);
        XObjNoName<CZTOCEntry> discs;
        for (size_t k = from; k < to; ++k)
            discs.New()->TOC = batch[open[k]].LengthsKey;
        const CZServerResult r = LookupTOCRequest(discs);
        // A failed request ends the lookup. Answers from earlier requests stay in their items and
        // in the cache, while the remaining items stay empty.
        if (r.Status & 1)
            return r;
        for (size_t k = from; k < to; ++k) {
            STTPLookupItem& item = batch[open[k]];
            // Results are matched to items by position: in the request that starts at 99, k = 100
            // reads entry 1. The entries must therefore stay in the order they were added.
            const XStr& answer = discs.GetAt(int64_t(k - from))->Result;
            // Whatever else the server says is no answer.
            if (IsValidTocAnswer(answer.p)) {
                item.Answer = answer;
                // Only accepted answers are cached, so an album without one is asked for again on
                // the next call. The new record reaches the file when the cache is next saved.
                tocCache.Add(item.LengthsKey, item.Answer);
            }
        }
    }
    return CZServerResult();
}
