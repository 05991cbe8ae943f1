#include "library/database/DatabaseFiles.h"

#include "base/files/XFileRewrite.h"
#include "base/files/XPath.h"
#include "base/process/Startup.h"
#include "base/process/XMutex.h"
#include "base/system/XSystem.h"
#include "base/system/XTime.h"
#include "library/database/TextList16.h"
#include "tags/model/NTag.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>
#include <sys/mman.h>
#include <cerrno>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <new>
#include <fcntl.h>
#include <string_view>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// ------------------------------------------------------------ locations

XStr DatabaseFilePath(const wchar_t* fileName)
{
    XStr path;
    AppDataFolderFor(path, L"Cadenzio");
    if (fileName && *fileName)
        AppendPath(path, fileName);
    return path;
}

XStr FileIndexPath() { return DatabaseFilePath(L"FileIndex.bin"); }
XStr FingerPrintsPath() { return DatabaseFilePath(L"FingerPrints.bin"); }
XStr InfPropsNTagsPath() { return DatabaseFilePath(L"InfPropsNTags.bin"); }
XStr AlbumArtsIdxPath() { return DatabaseFilePath(L"AlbumArtsIdx.bin"); }
XStr AlbumArtsPath() { return DatabaseFilePath(L"AlbumArts.bin"); }
XStr FileNameListPath() { return DatabaseFilePath(L"FileNameList.bin"); }
XStr DataBaseRevisionPath() { return DatabaseFilePath(L"DataBaseRevision.bin"); }
XStr UndoFileIndexPath() { return DatabaseFilePath(L"Undo-FileIndex.bin"); }
XStr UndoArtPath() { return DatabaseFilePath(L"Undo-Art.bin"); }
XStr UndoExternalArtPath() { return DatabaseFilePath(L"Undo-ExternalArt.bin"); }
XStr UndoTagPath() { return DatabaseFilePath(L"Undo-Tag.bin"); }
XStr OnlyUpdateTagsInFileNamesPath() { return DatabaseFilePath(L"OnlyUpdateTagsInFileNames.bin"); }
XStr TPResultCachePath() { return DatabaseFilePath(L"TPResultCache.bin"); }
XStr TPTocLookupPath() { return DatabaseFilePath(L"TPTocLookup.bin"); }
XStr TPIgnoredAlbumsPath() { return DatabaseFilePath(L"TP-IgnoredAlbums.txt"); }
XStr ProcessingErrorsPath() { return DatabaseFilePath(L"!ProcessingErrors.txt"); }
XStr IDTagDatabaseFieldsPath() { return DatabaseFilePath(L"IDTagDatabaseFields.txt"); }
XStr IDTagBrowseTreePath() { return DatabaseFilePath(L"IDTagBrowseTree.txt"); }
XStr DeDupHiddenPath() { return DatabaseFilePath(L"DeDupHidden.bin"); }
XStr DefaultTagEditPath() { return DatabaseFilePath(L"DefaultTagEdit.txt"); }

// ------------------------------------------------------------ lists

FileIndexRecord* FileIndexList::FindByKey(uint32_t key) const
{
    for (int64_t i = 0; i < Count(); ++i)
        if (GetAt(i)->FileKey == key)
            return GetAt(i);
    return nullptr;
}

ArtIndexEntry* ArtIndexList::Find(uint32_t crc, uint32_t size) const
{
    for (int64_t i = 0; i < Count(); ++i)
        if (GetAt(i)->ArtCRC == crc && GetAt(i)->ArtSize == size)
            return GetAt(i);
    return nullptr;
}

bool AppendRawInfoBlock(XMem& out, const STSnAudioInfo& info, const XMem& props, const XMem& tags)
{
    if (props.size > UINT32_MAX || tags.size > UINT32_MAX)
        return false;
    uint8_t head[STSnAudioInfo::kStoredSize];
    info.ToBytes(head);
    // Blocks are appended one after another to one buffer: its block grows
    // to twice what is needed, so that appending n blocks copies the bytes
    // before them a few times, not n times. The size stays the end of the
    // last block, where the next one goes.
    const uint64_t at = out.size;
    const uint64_t end = at + sizeof head + props.size + tags.size;
    if (out.capacity < end && !out.SetSize(end, true, false, end) && !out.SetSize(end, true))
        return false;
    out.SetSize(end, true);
    std::memcpy(out.ptr + at, head, sizeof head);
    if (props.size)
        std::memcpy(out.ptr + at + sizeof head, props.ptr, props.size);
    if (tags.size)
        std::memcpy(out.ptr + at + sizeof head + props.size, tags.ptr, tags.size);
    return true;
}

bool AppendInfoBlock(XMem& out, const STSnAudioInfo& info, const NTag* props, const NTag* tags,
                     uint32_t& propsSize, uint32_t& tagsSize)
{
    propsSize = tagsSize = 0;
    XMem p, t;
    if ((props && !props->ToRaw(p)) || (tags && !tags->ToRaw(t)))
        return false;
    if (!AppendRawInfoBlock(out, info, p, t))
        return false;
    propsSize = uint32_t(p.size);
    tagsSize = uint32_t(t.size);
    return true;
}

// ------------------------------------------------------------ opening

namespace {

constexpr int kOpenAttempts = 20;
constexpr int kOpenPauseMs = 20;
constexpr int kUndoPauseMs = 500;
constexpr int kTagListAttempts = 100;
constexpr int kTagListPauseMs = 50;

} // namespace

bool OpenDatabaseFileRetry(const wchar_t* path, XFile& file, XEvent* abort)
{
    file.Close();
    XStr p(path ? path : L"");
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        if (!FileExists(p))
            return true;
        if (file.Open(p.p, XFILE_READ, XFILE_OPEN_EXISTING, false, true))
            return true;
        if (IsMissingFileError(errno))
            return true;
        if (abort && abort->IsSet())
            return false;
        SleepMs(kOpenPauseMs);
    }
    return false;
}

bool OpenDatabaseFileForUpdate(const wchar_t* path, XFile& file)
{
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        if (file.Open(path, XFILE_READWRITE, XFILE_OPEN_ALWAYS | XFILE_NO_LOCK, false, false)) {
            if (file.Lock(false, true))
                return true;
            file.Close();
        }
        SleepMs(kOpenPauseMs);
    }
    return false;
}

bool OpenOnlyUpdateTagsList(XFile& file)
{
    const XStr path = OnlyUpdateTagsInFileNamesPath();
    for (int attempt = 0; attempt < kTagListAttempts; ++attempt) {
        if (attempt)
            SleepMs(kTagListPauseMs);
        // Locked by the open itself, which opens the path again when the
        // lock it got belongs to a list replaced meanwhile: a line appended
        // to the old file would be lost with it.
        if (file.Open(path.p, XFILE_READWRITE, XFILE_OPEN_ALWAYS, false, false))
            return true;
    }
    return false;
}

// ------------------------------------------------------------ loaders

namespace {

// Calls take(record bytes) for every complete record of size n in the open file.
template <class Take>
bool ReadRecords(XFile& file, size_t n, Take take)
{
    std::vector<uint8_t> block(n * 4096);
    size_t have = 0;
    for (;;) {
        bool error = false;
        const uint32_t got = file.Read(block.data() + have, block.size() - have, XFILE_POS_CURRENT, &error);
        have += got;
        size_t used = 0;
        while (have - used >= n) {
            take(block.data() + used);
            used += n;
        }
        std::memmove(block.data(), block.data() + used, have - used);
        have -= used;
        if (got == 0 || error)
            return !error;
    }
}

} // namespace

bool LoadFileAndArtIndex(FileIndexList& files, ArtIndexList& arts)
{
    files.Clear();
    arts.Clear();
    XFile index, artIndex;
    if (!OpenDatabaseFileRetry(FileIndexPath().p, index, nullptr) ||
        !OpenDatabaseFileRetry(AlbumArtsIdxPath().p, artIndex, nullptr))
        return false;
    // One block for all the records (a library holds hundreds of thousands).
    if (index.IsOpen())
        files.Reserve(index.GetSize() / int64_t(sizeof(FileIndexRecord)));
    if (index.IsOpen())
        ReadRecords(index, sizeof(FileIndexRecord),
                    [&](const uint8_t* b) { std::memcpy(files.AddNew(false), b, sizeof(FileIndexRecord)); });
    if (artIndex.IsOpen())
        ReadRecords(artIndex, sizeof(ArtIndexEntry),
                    [&](const uint8_t* b) { std::memcpy(arts.AddNew(false), b, sizeof(ArtIndexEntry)); });
    return true;
}

// Blocks mapped on their own: the first of 64 KiB, the later ones of 8 MiB
// in 2 MiB pages where the system gives them. A large library's paths are
// tens of megabytes, and faulting them in 4 KiB pages costs more than
// reading them; a small library's few kilobytes would pay for clearing a
// whole 2 MiB page.
constexpr size_t kFirstPathBlockBytes = size_t(64) << 10;
constexpr size_t kPathBlockBytes = size_t(8) << 20;

FileNameEntryList::PathBlock::~PathBlock()
{
    if (Units)
        munmap(Units, Bytes);
}

wchar_t* FileNameEntryList::PathRoom(size_t n)
{
    if (n > pathFree) {
        const size_t step = pathBlocks.empty() ? kFirstPathBlockBytes : kPathBlockBytes;
        const size_t bytes = std::max(step, (n * sizeof(wchar_t) + 4095) & ~size_t(4095));
        void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED)
            return nullptr;
#ifdef MADV_HUGEPAGE
        if (bytes >= kPathBlockBytes)
            madvise(block, bytes, MADV_HUGEPAGE);
#endif
        pathBlocks.emplace_back(static_cast<wchar_t*>(block), bytes);
        pathFree = bytes / sizeof(wchar_t);
    }
    const PathBlock& last = pathBlocks.back();
    wchar_t* room = last.Units + (last.Bytes / sizeof(wchar_t) - pathFree);
    pathFree -= n;
    return room;
}

namespace {

constexpr uint64_t kFileNameListBlock = uint64_t(1) << 20;

// The lines of "FileNameList.bin" into the list: line 1 the next free key,
// then one entry per line of exactly four fields.
class FileNameListLines
{
public:
    FileNameListLines(FileNameEntryList& list, uint32_t& nextKey) : list(list), nextKey(nextKey)
    {
        list.DeleteAll();
        nextKey = 0;
    }

    void operator()(const wchar_t* text, size_t length)
    {
        const bool first = linesRead++ == 0;
        if (length == 0)
            return;
        if (first) {
            XStr value;
            value.Assign(text, int(length) + 1);
            nextKey = uint32_t(value.ToInt64());
            return;
        }
        const std::wstring_view line(text, length);
        size_t cut[3];
        size_t from = 0;
        for (size_t& c : cut) {
            c = line.find(kFileNameListSeparator, from);
            if (c == std::wstring_view::npos)
                return;
            from = c + sepLength;
        }
        if (line.find(kFileNameListSeparator, from) != std::wstring_view::npos)
            return;
        // The numbers go through one string whose buffer is reused: a
        // library has a line per file.
        auto field = [&](size_t begin, size_t end) -> const XStr& {
            number.Assign(text + begin, int(end - begin) + 1);
            return number;
        };
        FileNameEntry* e = list.AddNew();
        e->FileKey = uint32_t(field(0, cut[0]).ToInt64());
        e->FileModTime = field(cut[0] + sepLength, cut[1]).ToUInt64();
        e->FileCreateTime = field(cut[1] + sepLength, cut[2]).ToUInt64();
        const wchar_t* path = text + cut[2] + sepLength;
        const size_t units = length - cut[2] - sepLength;
        wchar_t* room = list.PooledPaths && units > 0 ? list.PathRoom(units + 1) : nullptr;
        if (room) {
            // Shared from the list's blocks (see FileNameEntryList).
            std::wmemcpy(room, path, units);
            room[units] = 0;
            e->Path.p = room;
            e->Path.NumChars = int32_t(units + 1);
        } else {
            e->Path.Assign(path, int(units) + 1);
        }
    }

private:
    FileNameEntryList& list;
    uint32_t& nextKey;
    int64_t linesRead = 0;
    const size_t sepLength = std::wcslen(kFileNameListSeparator);
    XStr number;
};

} // namespace

void ParseFileNameList(const void* bytes, size_t size, FileNameEntryList& list, uint32_t& nextKey)
{
    FileNameListLines lines(list, nextKey);
    ForEachText16Line(bytes, size, lines);
}

namespace {

// A copy of a file of tens of megabytes is faulted in page by page as it is
// read; in 2 MiB pages that is a few dozen faults instead of thousands (a
// hint the system may ignore).
void AskForHugePages(void* block, uint64_t size)
{
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t kHuge = uintptr_t(2) << 20;
    if (!block || size < 4 * kHuge)
        return;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(block) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~(kHuge - 1);
    if (end > begin)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)block;
    (void)size;
#endif
}

// The whole open file into mem.
bool ReadOpenFileToMem(XFile& file, XMemFile& mem)
{
    mem.position = 0;
    mem.dataLength = 0;
    const int64_t size = file.GetSize();
    // Every byte is read over, so the block is not cleared first (the files
    // are tens of megabytes).
    if (size < 0 || !mem.XMem::SetSize(uint64_t(size)))
        return false;
    AskForHugePages(mem.ptr, uint64_t(size));
    uint64_t done = 0;
    while (done < uint64_t(size)) {
        const uint64_t n = std::min<uint64_t>(1 << 20, uint64_t(size) - done);
        uint64_t got = 0;
        if (!file.ReadFull(done, mem.ptr + done, n, &got) || got != n)
            return false;
        done += n;
    }
    mem.dataLength = uint64_t(size);
    return true;
}

} // namespace

void ReadFileNameList(XFile& file, FileNameEntryList& list, uint32_t& nextKey)
{
    FileNameListLines lines(list, nextKey);
    if (!file.IsOpen())
        return;
    // Parsed block by block through one reused buffer: a copy of the whole
    // file (tens of megabytes) would be faulted in page by page only to be
    // read once.
    Text16LineReader<FileNameListLines&> reader(lines);
    std::unique_ptr<uint8_t[]> block(new uint8_t[kFileNameListBlock]);
    for (uint64_t offset = 0;; ) {
        uint64_t got = 0;
        if (!file.ReadFull(offset, block.get(), kFileNameListBlock, &got)) {
            // A file that cannot be read gives no entries, not some of them.
            list.DeleteAll();
            nextKey = 0;
            return;
        }
        reader.Feed(block.get(), size_t(got));
        offset += got;
        if (got < kFileNameListBlock)
            break;
    }
    reader.Finish();
}

namespace {

// A number's decimal digits as 16-bit units at `out` (nullptr: only
// counted); the number of units.
size_t PutNumber16(char* out, uint64_t value)
{
    char digits[20] = {};
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    const size_t n = size_t(end - digits);
    for (size_t i = 0; out && i < n; ++i) {
        out[2 * i] = digits[i];
        out[2 * i + 1] = 0;
    }
    return n;
}

} // namespace

bool BuildFileNameList(const FileNameEntryList& list, uint32_t nextKey, XMem& out)
{
    // Measured first, then written once in place: a library of 100,000
    // files makes a list of some 30 MB, which growing texts would copy
    // again and again.
    static const char kLineEnd[4] = {'\r', 0, '\n', 0};
    const size_t separator = Text16Units(kFileNameListSeparator);
    size_t units = PutNumber16(nullptr, nextKey) + 2;
    for (int64_t i = 0; i < list.Count(); ++i) {
        const FileNameEntry* e = list.GetAt(i);
        units += PutNumber16(nullptr, e->FileKey) + PutNumber16(nullptr, e->FileModTime) +
                 PutNumber16(nullptr, e->FileCreateTime) + 3 * separator + Text16Units(e->Path.p) + 2;
    }
    if (!out.SetSize(uint64_t(units) * 2))
        return false;
    char* p = reinterpret_cast<char*>(out.ptr);
    auto lineEnd = [&p]() {
        std::memcpy(p, kLineEnd, sizeof kLineEnd);
        p += sizeof kLineEnd;
    };
    p += 2 * PutNumber16(p, nextKey);
    lineEnd();
    for (int64_t i = 0; i < list.Count(); ++i) {
        const FileNameEntry* e = list.GetAt(i);
        p += 2 * PutNumber16(p, e->FileKey);
        p = PutText16Units(p, kFileNameListSeparator);
        p += 2 * PutNumber16(p, e->FileModTime);
        p = PutText16Units(p, kFileNameListSeparator);
        p += 2 * PutNumber16(p, e->FileCreateTime);
        p = PutText16Units(p, kFileNameListSeparator);
        p = PutText16Units(p, e->Path.p);
        lineEnd();
    }
    out.dataLength = out.size;
    return true;
}

void LoadFileNameList(FileNameEntryList& list)
{
    list.DeleteAll();
    XFile file;
    if (!OpenDatabaseFileRetry(FileNameListPath().p, file, nullptr) || !file.IsOpen())
        return;
    uint32_t nextKey = 0;
    ReadFileNameList(file, list, nextKey);
}

bool FileNameListReplacePath(const XStr& oldPath, const XStr& newPath)
{
    const XStr listPath = FileNameListPath();
    if (!FileExists(listPath))
        return true;
    XFile file;
    // The scan's walker holds the same exclusive lock while it rewrites it.
    for (int attempt = 0; attempt < kOpenAttempts && !file.IsOpen(); ++attempt)
        if (!file.Open(listPath.p, XFILE_READWRITE, XFILE_OPEN_EXISTING, false, false))
            SleepMs(kOpenPauseMs);
    if (!file.IsOpen())
        return false;
    FileNameEntryList list;
    uint32_t nextKey = 0;
    ReadFileNameList(file, list, nextKey);
    bool found = false;
    for (int64_t i = 0; i < list.Count(); ++i) {
        FileNameEntry* e = list.GetAt(i);
        if (XStrEqualExact(e->Path.p, oldPath.p)) {
            e->Path = newPath;
            found = true;
        }
    }
    if (!found)
        return true;
    XMem bytes;
    return BuildFileNameList(list, nextKey, bytes) && ReplaceOpenFile(file, bytes.ptr, size_t(bytes.size));
}

bool ReadDatabaseFileToMem(const wchar_t* path, XMemFile& mem)
{
    mem.position = 0;
    mem.dataLength = 0;
    XFile file;
    if (!OpenDatabaseFileRetry(path, file, nullptr))
        return false;
    if (!file.IsOpen())
        return true;
    return ReadOpenFileToMem(file, mem);
}

// ------------------------------------------------------------ reader

DatabaseFileReader::~DatabaseFileReader()
{
    Close();
}

void DatabaseFileReader::Close()
{
    File.Close();
    static_cast<XMem&>(Mem) = XMem();
    Mem.position = 0;
    fromFile = false;
}

bool DatabaseFileReader::Open(const wchar_t* path)
{
    Close();
    if (ReadDatabaseFileToMem(path, Mem))
        return true;
    static_cast<XMem&>(Mem) = XMem();
    Mem.position = 0;
    if (!OpenDatabaseFileRetry(path, File, nullptr))
        return false;
    fromFile = File.IsOpen();
    return true;
}

bool DatabaseFileReader::OpenInPlace(const wchar_t* path)
{
    Close();
    if (!OpenDatabaseFileRetry(path, File, nullptr))
        return false;
    fromFile = File.IsOpen();
    return true;
}

uint64_t DatabaseFileReader::Size() const
{
    if (fromFile) {
        const int64_t s = File.GetSize();
        return s < 0 ? 0 : uint64_t(s);
    }
    return Mem.dataLength;
}

bool DatabaseFileReader::ReadAt(uint64_t offset, void* buffer, uint64_t length)
{
    const uint64_t size = Size();
    if (offset > size || length > size - offset)
        return false;
    if (length == 0)
        return true;
    if (!buffer)
        return false;
    if (fromFile) {
        uint64_t got = 0;
        return File.ReadFull(offset, buffer, length, &got) && got == length;
    }
    std::memcpy(buffer, Mem.ptr + offset, size_t(length));
    return true;
}

bool DatabaseFileReader::ReadBlock(uint64_t offset, uint64_t length, XMem& out)
{
    const uint64_t size = Size();
    if (offset > size || length > size - offset)
        return false;
    if (!out.SetSize(length))
        return false;
    out.dataLength = length;
    return ReadAt(offset, out.ptr, length);
}

const uint8_t* DatabaseFileReader::InfoBlockBytes(const FileIndexRecord& record, XMem& scratch)
{
    const uint64_t total = uint64_t(STSnAudioInfo::kStoredSize) + record.PropsSize + record.TagsSize;
    if (!fromFile) {
        // Parsed where it lies: a build reads every record once.
        if (record.InfoPos > Mem.dataLength || total > Mem.dataLength - record.InfoPos)
            return nullptr;
        return Mem.ptr + record.InfoPos;
    }
    return ReadBlock(record.InfoPos, total, scratch) ? scratch.ptr : nullptr;
}

// ------------------------------------------------------------ window

void DatabaseFileWindow::Start(DatabaseFileReader& reader)
{
    source = &reader;
    fileSize = reader.Size();
    start = 0;
    filled = 0;
}

void DatabaseFileWindow::Release()
{
    std::vector<uint8_t>().swap(buffer);
    source = nullptr;
    fileSize = 0;
    start = 0;
    filled = 0;
}

const uint8_t* DatabaseFileWindow::Bytes(uint64_t offset, uint64_t length)
{
    if (!source || offset > fileSize || length > fileSize - offset)
        return nullptr;
    if (offset >= start && offset - start <= filled && length <= filled - (offset - start))
        return buffer.data() + (offset - start);
    // Refilled from the block's start: the next blocks follow it.
    const uint64_t n = std::min(std::max(windowSize, length), fileSize - offset);
    try {
        if (buffer.size() < n)
            buffer.resize(size_t(n));
    } catch (const std::bad_alloc&) {
        filled = 0;
        return nullptr;
    }
    filled = 0;
    if (n && !source->ReadAt(offset, buffer.data(), n))
        return nullptr;
    start = offset;
    filled = n;
    return buffer.data();
}

const uint8_t* DatabaseFileWindow::InfoBlockBytes(const FileIndexRecord& record)
{
    const uint64_t total = uint64_t(STSnAudioInfo::kStoredSize) + record.PropsSize + record.TagsSize;
    return Bytes(record.InfoPos, total);
}

bool DatabaseFileReader::ReadInfoBlock(const FileIndexRecord& record, STSnAudioInfo& info, NTag* props, NTag* tags)
{
    XMem block;
    const uint8_t* bytes = InfoBlockBytes(record, block);
    if (!bytes || !info.FromBytes(bytes, STSnAudioInfo::kStoredSize))
        return false;
    const uint8_t* p = bytes + STSnAudioInfo::kStoredSize;
    if (props && !props->FromRaw(p, record.PropsSize))
        return false;
    if (tags && !tags->FromRaw(p + record.PropsSize, record.TagsSize))
        return false;
    return true;
}

// ------------------------------------------------------------ undo path table

namespace {

// The one path table of the process. `Stamp` and `Size` tell whether the
// file changed since the table last saw it: the modification time to the
// nanosecond, and the length, which only grows between rewrites (two
// processes appending within one second are thus never missed).
struct UndoFileIndexTable {
    std::mutex Mutex;
    uint64_t Stamp = 0x0000000200000001ull;
    int64_t Size = -1;
    XStrList Paths;
    // Where the whole records end, and whether what follows them is the
    // start of a record cut by a kill (an append that never answered, so no
    // index points at it) rather than records damaged later.
    int64_t WholeEnd = 0;
    bool Damaged = false;
};

UndoFileIndexTable& UndoTable()
{
    static UndoFileIndexTable table;
    return table;
}

bool FileStamp(int fd, uint64_t& stamp, int64_t& size)
{
    struct stat st{};
    if (fd < 0 || fstat(fd, &st) != 0)
        return false;
    stamp = uint64_t(st.st_mtim.tv_sec) * 1000000000ull + uint64_t(st.st_mtim.tv_nsec);
    size = int64_t(st.st_size);
    return true;
}

bool PathStamp(const XStr& path, uint64_t& stamp, int64_t& size)
{
    struct stat st{};
    if (stat(PathUtf8(path).c_str(), &st) != 0)
        return false;
    stamp = uint64_t(st.st_mtim.tv_sec) * 1000000000ull + uint64_t(st.st_mtim.tv_nsec);
    size = int64_t(st.st_size);
    return true;
}

bool Unchanged(UndoFileIndexTable& t, uint64_t stamp, int64_t size)
{
    return stamp == t.Stamp && size == t.Size;
}

// Whether the bytes from p to the end are the start of one record that a
// kill cut short: a part of the marker, or the marker and a length that
// reaches past the end. A kill cuts only the last record: another marker
// within the text it claims means a length damaged in the middle of the
// table, and the records after it hold indices undo records point at. The
// text holds characters of at most U+10FFFF (a path byte that is no UTF-8
// becomes U+DC80 to U+DCFF) in 4-byte units from the record's start, so no
// unit of it is the marker; nor is a length that no text has a cut.
bool CutUndoRecord(const unsigned char* p, uint64_t left)
{
    if (left < 4)
        return std::memcmp(p, &kUndoFileIndexMarker, size_t(left)) == 0;
    uint32_t marker;
    std::memcpy(&marker, p, 4);
    if (marker != kUndoFileIndexMarker)
        return false;
    if (left < 8)
        return true;
    uint32_t length;
    std::memcpy(&length, p + 4, 4);
    if (length <= left - 8 || length % 4 != 0)
        return false;
    for (uint64_t at = 8; at + 4 <= left; at += 4) {
        std::memcpy(&marker, p + at, 4);
        if (marker == kUndoFileIndexMarker)
            return false;
    }
    return true;
}

// Reads the open file into the table unless it is unchanged. False when it
// could not be read: the table then holds nothing and is read again at its
// next use. Taken for an empty one, it would give a path added next the
// index of another file's path.
bool LoadUndoTable(UndoFileIndexTable& t, XFile& file)
{
    uint64_t stamp = 0;
    int64_t size = 0;
    const bool stamped = FileStamp(file.fd, stamp, size);
    if (stamped && Unchanged(t, stamp, size))
        return true;
    t.Paths.Clear();
    XMemFile mem;
    if (!stamped || !mem.LoadFromHandle(file.fd)) {
        t.Size = -1;
        return false;
    }
    t.Stamp = stamp;
    t.Size = size;
    uint64_t pos = 0;
    while (mem.dataLength - pos >= 8) {
        uint32_t marker, length;
        std::memcpy(&marker, mem.ptr + pos, 4);
        std::memcpy(&length, mem.ptr + pos + 4, 4);
        if (marker != kUndoFileIndexMarker || length > mem.dataLength - pos - 8)
            break;
        std::vector<wchar_t> text(length / 4 + 1, 0);
        std::memcpy(text.data(), mem.ptr + pos + 8, length / 4 * 4);
        t.Paths.Add(text.data());
        pos += 8 + length;
    }
    // The table ends at the first record that is not whole: paths beyond
    // one damaged later are not read, so that none is taken for another's
    // index.
    t.WholeEnd = int64_t(pos);
    t.Damaged = pos < mem.dataLength && !CutUndoRecord(mem.ptr + pos, mem.dataLength - pos);
    return true;
}

std::string UndoRecord(const wchar_t* path)
{
    const uint32_t length = uint32_t(std::wcslen(path) * 4);
    std::string r(8 + length, '\0');
    std::memcpy(r.data(), &kUndoFileIndexMarker, 4);
    std::memcpy(r.data() + 4, &length, 4);
    std::memcpy(r.data() + 8, path, length);
    return r;
}

bool OpenUndoExclusive(XFile& file)
{
    const XStr path = UndoFileIndexPath();
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        if (attempt)
            SleepMs(kUndoPauseMs);
        CreateFolderPath(DatabaseFilePath(nullptr));
        if (file.Open(path.p, XFILE_READWRITE, XFILE_OPEN_ALWAYS, false, false))
            return true;
    }
    return false;
}

void NoteWritten(UndoFileIndexTable& t, XFile& file)
{
    uint64_t stamp = 0;
    int64_t size = 0;
    if (FileStamp(file.fd, stamp, size)) {
        t.Stamp = stamp;
        t.Size = size;
    }
}

} // namespace

namespace {

// The threads of this process take the mutex; the first of them to hold it
// also takes the named lock that other processes take (a lock on an open
// file is shared by every thread of the process that opened it).
struct UndoHistoryGate {
    std::recursive_timed_mutex threads;
    int depth = 0;  // how often the holding thread took it
    XNamedMutex processes;
    XStr name;         // of the named lock open, the database folder's
    pid_t opener = 0;  // a forked child opens the named lock anew: the
                       // parent's open file would hold one lock for both
};

UndoHistoryGate& Gate()
{
    static UndoHistoryGate gate;
    return gate;
}

}  // namespace

XStr UndoHistoryLockName()
{
    // FNV-1a of the folder's path: the same in every process.
    uint64_t hash = 0xcbf29ce484222325ull;
    for (const char c : PathUtf8(DatabaseFilePath(nullptr))) {
        hash ^= uint8_t(c);
        hash *= 0x100000001b3ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    XStr name(L"CZ-UndoHistory-");
    name.Append(XStr(hex, false).p);
    return name;
}

UndoHistoryLock::UndoHistoryLock(uint32_t waitMs)
{
    UndoHistoryGate& g = Gate();
    const bool forever = waitMs == kUndoHistoryWaitForever;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(forever ? 0 : waitMs);
    if (forever)
        g.threads.lock();
    else if (!g.threads.try_lock_until(deadline))
        return;
    if (g.depth == 0) {
        const XStr name = UndoHistoryLockName();
        if (g.opener != getpid() || g.name.IsEmpty() || !XStrEqualExact(g.name.p, name.p)) {
            g.processes.Close();
            g.processes.Open(name.p);
            g.name = name;
            g.opener = getpid();
        }
    }
    // Without the named lock (no folder for it) the threads of this process
    // are still kept apart.
    if (g.depth == 0 && g.processes.IsOpen()) {
        bool got;
        if (forever) {
            got = g.processes.Lock() == 0;
        } else {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            got = g.processes.TryLock(uint32_t(std::max<int64_t>(0, left.count())));
        }
        if (!got) {
            g.threads.unlock();
            return;
        }
    }
    ++g.depth;
    held = true;
}

UndoHistoryLock::~UndoHistoryLock()
{
    if (!held)
        return;
    UndoHistoryGate& g = Gate();
    if (--g.depth == 0 && g.processes.IsOpen())
        g.processes.Unlock();
    g.threads.unlock();
}

uint32_t UndoFileIndexAdd(const wchar_t* path)
{
    if (!path)
        return kUndoIndexNone;
    UndoFileIndexTable& t = UndoTable();
    std::lock_guard<std::mutex> lock(t.Mutex);
    const XStr undoPath = UndoFileIndexPath();
    uint64_t stamp = 0;
    int64_t size = 0;
    const bool exists = PathStamp(undoPath, stamp, size);
    if (exists && !Unchanged(t, stamp, size)) {
        XFile file;
        for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
            if (attempt)
                SleepMs(kUndoPauseMs);
            if (file.Open(undoPath.p, XFILE_READ, XFILE_OPEN_EXISTING, false, true)) {
                LoadUndoTable(t, file);
                break;
            }
        }
    }
    int64_t index = -1;
    if (exists && t.Paths.Find(path, false, &index))
        return uint32_t(index);
    XFile file;
    if (!OpenUndoExclusive(file) || !LoadUndoTable(t, file))
        return kUndoIndexNone;
    // Another process may have added the path meanwhile.
    if (t.Paths.Find(path, false, &index))
        return uint32_t(index);
    // Past a record damaged later may lie paths whose indices undo records
    // hold: a path added now would get one of those indices. Such a table
    // takes no more paths (the edit keeps no undo) until it is cleared.
    if (t.Damaged)
        return kUndoIndexNone;
    // A record a kill cut short never gave an index: the new one takes its
    // place. It is cut off first: written over first, a kill before the cut
    // would leave the rest of a longer one behind a whole record, and the
    // table damaged for good.
    const std::string record = UndoRecord(path);
    const int64_t end = t.WholeEnd;
    const bool cut = end == t.Size || file.SetSize(end);
    if (!cut || !file.WriteFull(uint64_t(end), record.data(), record.size())) {
        // Whatever part got written is cut off again, so that the table
        // stays readable to its end.
        file.SetSize(end);
        t.Size = -1;
        return kUndoIndexNone;
    }
    t.WholeEnd = end + int64_t(record.size());
    t.Paths.Add(path);
    NoteWritten(t, file);
    return uint32_t(t.Paths.Count() - 1);
}

XStr UndoFileIndexGetPath(uint32_t index, bool reload)
{
    UndoFileIndexTable& t = UndoTable();
    std::lock_guard<std::mutex> lock(t.Mutex);
    if (reload) {
        const XStr undoPath = UndoFileIndexPath();
        uint64_t stamp = 0;
        int64_t size = 0;
        if (PathStamp(undoPath, stamp, size) && !Unchanged(t, stamp, size)) {
            XFile file;
            for (int attempt = 0; attempt < kOpenAttempts; ++attempt)
                if (file.Open(undoPath.p, XFILE_READ, XFILE_OPEN_EXISTING, false, true)) {
                    LoadUndoTable(t, file);
                    break;
                }
        } else if (!FileExists(undoPath)) {
            t.Paths.Clear();
            t.Stamp = 0x0000000200000001ull;
            t.Size = -1;
        }
    }
    if (int64_t(index) >= t.Paths.Count())
        return XStr();
    return t.Paths[int64_t(index)];
}

bool UndoFileIndexReplacePath(const wchar_t* oldPath, const wchar_t* newPath)
{
    if (!oldPath || !newPath)
        return false;
    UndoHistoryLock history;
    UndoFileIndexTable& t = UndoTable();
    std::lock_guard<std::mutex> lock(t.Mutex);
    XFile file;
    // Not read, the table would seem to hold no entry with the old path.
    if (!OpenUndoExclusive(file) || !LoadUndoTable(t, file))
        return false;
    int64_t index = -1;
    if (!t.Paths.Find(oldPath, false, &index))
        return true;
    // Written whole from what was read, a damaged table would lose the
    // paths beyond the damage.
    if (t.Damaged)
        return false;
    t.Paths[index] = XStr(newPath);
    std::string all;
    for (int64_t i = 0; i < t.Paths.Count(); ++i)
        all += UndoRecord(t.Paths[i].p);
    // Replaced, not rewritten in place: a table cut or mixed by a kill would
    // give the records of one file's undo another file's path. The handle
    // still holds the old file, whose stamp says nothing of the new one: the
    // next use reads the table again.
    const bool written = ReplaceOpenFile(file, all.data(), all.size());
    if (!written)
        t.Paths[index] = XStr(oldPath);
    t.Size = -1;
    return written;
}

void UndoFileIndexForget()
{
    UndoFileIndexTable& t = UndoTable();
    std::lock_guard<std::mutex> lock(t.Mutex);
    t.Paths.Clear();
    t.Stamp = 0x0000000200000001ull;
    t.Size = -1;
}

// ------------------------------------------------------------ clearing

void ClearDatabaseKeepingUndo()
{
    for (XStr path : {FileNameListPath(), FingerPrintsPath(), AlbumArtsPath(), AlbumArtsIdxPath(), InfPropsNTagsPath(),
                      FileIndexPath(), DataBaseRevisionPath(), OnlyUpdateTagsInFileNamesPath(), TPResultCachePath(),
                      TPTocLookupPath(), ProcessingErrorsPath(), TPIgnoredAlbumsPath()})
        DeleteFile(path);
}

void ClearDatabase()
{
    ClearDatabaseKeepingUndo();
    ClearUndoFiles();
}

bool ReplaceOpenFile(XFile& file, const void* bytes, size_t size)
{
    // IsEmpty asks for the handle's path, not its contents: without one there
    // is nothing to rename the temporary over.
    if (!file.IsOpen() || file.IsEmpty())
        return false;
    return WriteFileAtomically(file.p, bytes, size);
}

// ------------------------------------------------------------ revision

bool DatabaseFilesReadAsCurrent()
{
    auto sizeOf = [](const XStr& path, int64_t& size) {
        bool error = false;
        size = XFile::GetSizeOf(path.p, &error);
        if (error || size < 0) {
            // A missing file is an empty one; one that cannot be reached is
            // no proof of anything.
            size = 0;
            return !FileExists(path);
        }
        return true;
    };
    int64_t indexSize = 0, infoSize = 0, printsSize = 0, artIndexSize = 0, artsSize = 0;
    if (!sizeOf(FileIndexPath(), indexSize) || !sizeOf(InfPropsNTagsPath(), infoSize) ||
        !sizeOf(FingerPrintsPath(), printsSize) || !sizeOf(AlbumArtsIdxPath(), artIndexSize) ||
        !sizeOf(AlbumArtsPath(), artsSize))
        return false;
    if (indexSize % int64_t(sizeof(FileIndexRecord)) != 0 || artIndexSize % int64_t(sizeof(ArtIndexEntry)) != 0)
        return false;
    FileIndexList files;
    ArtIndexList arts;
    if (!LoadFileAndArtIndex(files, arts) || files.Count() != indexSize / int64_t(sizeof(FileIndexRecord)) ||
        arts.Count() != artIndexSize / int64_t(sizeof(ArtIndexEntry)))
        return false;
    for (int64_t i = 0; i < files.Count(); ++i) {
        const FileIndexRecord* r = files.GetAt(i);
        if (r->State != kFileStateProcessed && r->State != kFileStateFailed && r->State != kFileStateUnsupported)
            return false;
        if (r->InfoPos > uint64_t(infoSize) || uint64_t(r->PropsSize) + r->TagsSize > uint64_t(infoSize) - r->InfoPos)
            return false;
        if (r->FingerPrintPos != kNoFingerPrint && r->FingerPrintPos >= uint64_t(printsSize))
            return false;
    }
    for (int64_t i = 0; i < arts.Count(); ++i) {
        const ArtIndexEntry* a = arts.GetAt(i);
        if (a->ArtPos > uint64_t(artsSize) || a->ArtSize > uint64_t(artsSize) - a->ArtPos)
            return false;
    }
    return true;
}

DatabaseRevisionCheck CheckDatabaseRevision()
{
    const XStr path = DataBaseRevisionPath();
    uint8_t value[4] = {};
    uint64_t got = 0;
    {
        XFile file;
        if (file.Open(path.p, XFILE_READ, XFILE_OPEN_EXISTING, false, true) &&
            !file.ReadFull(0, value, sizeof value, &got))
            got = 0;
    }
    const uint32_t revision = uint32_t(value[0]) | uint32_t(value[1]) << 8 | uint32_t(value[2]) << 16 |
                              uint32_t(value[3]) << 24;
    const bool whole = got == sizeof value;
    if (whole && revision == kDatabaseRevision)
        return DatabaseRevisionCheck::Current;
    // Missing, empty or cut (a crash of a writer that emptied the file
    // first): the files tell which layout they are of.
    DatabaseRevisionCheck result = DatabaseRevisionCheck::Rewritten;
    if (whole || !DatabaseFilesReadAsCurrent()) {
        ClearDatabaseKeepingUndo();
        result = DatabaseRevisionCheck::Cleared;
    }
    const uint8_t current[4] = {uint8_t(kDatabaseRevision), uint8_t(kDatabaseRevision >> 8),
                                uint8_t(kDatabaseRevision >> 16), uint8_t(kDatabaseRevision >> 24)};
    CreateFolderPath(DatabaseFilePath(nullptr));
    WriteFileAtomically(path.p, current, sizeof current);
    return result;
}

bool ClearUndoFiles(uint32_t waitMs)
{
    UndoHistoryLock history(waitMs);
    if (!history.Held())
        return false;
    for (XStr path : {UndoExternalArtPath(), UndoArtPath(), UndoTagPath(), UndoFileIndexPath()})
        DeleteFile(path);
    // The pictures the tag journal keeps beside it.
    DeleteFolderContents(DatabaseFilePath(L"Undo-TagArt"), true, nullptr, false);
    UndoFileIndexForget();
    return true;
}
