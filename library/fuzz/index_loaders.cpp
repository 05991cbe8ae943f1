// The index files and the data files they point into come from the disk,
// possibly cut short or damaged. The loaders take exactly the complete
// records; a record's positions and sizes never make a read (or an
// allocation) reach outside the data file; the undo path table loads what
// lies before its first record that is not whole, and a path added to it is
// found at its index again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "base/files/XPath.h"
#include "library/database/DatabaseFiles.h"
#include "tags/model/NTag.h"

namespace {

bool WriteAll(const XStr& path, const uint8_t* data, size_t size)
{
    const int fd = open(PathUtf8(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool ok = write(fd, data, size) == ssize_t(size);
    close(fd);
    return ok;
}

char gRoot[] = "/tmp/cz-fuzz-index-XXXXXX";

void RemoveProfile()
{
    for (XStr path : {FileIndexPath(), AlbumArtsIdxPath(), InfPropsNTagsPath(), UndoFileIndexPath()})
        DeleteFile(path);
    rmdir(PathUtf8(DatabaseFilePath(nullptr)).c_str());
    rmdir(gRoot);
}

void UseOwnProfile()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    if (!mkdtemp(gRoot))
        abort();
    setenv("_APPDATA_OVERRIDE", gRoot, 1);
    CreateFolderPath(DatabaseFilePath(nullptr));
    atexit(RemoveProfile);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    UseOwnProfile();
    // The same bytes serve as every file: the records point into themselves.
    if (!WriteAll(FileIndexPath(), data, size) || !WriteAll(AlbumArtsIdxPath(), data, size) ||
        !WriteAll(InfPropsNTagsPath(), data, size) || !WriteAll(UndoFileIndexPath(), data, size))
        abort();
    FileIndexList files;
    ArtIndexList arts;
    if (!LoadFileAndArtIndex(files, arts))
        abort();
    if (uint64_t(files.Count()) != size / sizeof(FileIndexRecord) ||
        uint64_t(arts.Count()) != size / sizeof(ArtIndexEntry))
        abort();
    for (int64_t i = 0; i < files.Count(); ++i)
        if (std::memcmp(files.GetAt(i), data + i * sizeof(FileIndexRecord), sizeof(FileIndexRecord)) != 0)
            abort();

    DatabaseFileReader reader;
    if (!reader.Open(InfPropsNTagsPath().p) || reader.Size() != size)
        abort();
    for (int64_t i = 0; i < files.Count() && i < 8; ++i) {
        const FileIndexRecord& r = *files.GetAt(i);
        STSnAudioInfo info{};
        NTag props, tags;
        const bool read = reader.ReadInfoBlock(r, info, &props, &tags);
        const uint64_t end = r.InfoPos + STSnAudioInfo::kStoredSize + uint64_t(r.PropsSize) + r.TagsSize;
        if (read && (r.InfoPos > size || end > size))
            abort();
        XMem block;
        if (reader.ReadBlock(r.FingerPrintPos, r.ArtSize, block) &&
            (r.FingerPrintPos > size || r.ArtSize > size - r.FingerPrintPos))
            abort();
    }

    UndoFileIndexForget();
    uint32_t count = 0;
    while (!UndoFileIndexGetPath(count, count == 0).IsEmpty() || count == 0) {
        if (UndoFileIndexGetPath(count, false).IsEmpty())
            break;
        ++count;
    }
    if (uint64_t(count) * 8 > size)
        abort();
    // Whatever the table held, a path added to it is found at its index by
    // the next reader (another process, or the program started again).
    const wchar_t* added = L"/fuzz/added \U0001F3B5.flac";
    const uint32_t index = UndoFileIndexAdd(added);
    if (index != kUndoIndexNone) {
        UndoFileIndexForget();
        const XStr back = UndoFileIndexGetPath(index, true);
        if (std::wcscmp(back.p ? back.p : L"", added) != 0)
            abort();
    }
    return 0;
}
