// Tag writing of MPEG-4 files: the "udta" box of the file's "moov" replaced
// by one built from the tags, either after the media ("Streaming
// Incompatible": the old "moov" becomes free space once the new one is
// written and flushed) or in front of it (into free space there, else by a
// full rewrite into a temporary file beside the file that is flushed and
// renamed over it with the file's mode, owner and extended attributes).
//
// The file is opened once, under the exclusive lock, for the whole write.
// What the reader or the MP4 library refuses is not written: a file whose
// boxes claim more bytes than it holds, or whose iTunes tags do not parse
// (their items would be lost by a wholesale replacement). An ID3v1 block
// after the last box is cut off only once the new tags are in place, and its
// fields go to the report first.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/files/XPath.h"
#include "codecs/m4a/DecoderM4A.h"
#include "codecs/m4a/MP4StructureCheck.h"
#include "decode/chunk/ContainerModule.h"
#include "mp4/writer/Mp4FileIO.h"
#include "mp4/stream/Mp4Box.h"
#include "mp4/writer/Mp4TagWriter.h"
#include "tags/id3v1/TagID3v1.h"

namespace {

constexpr const char* kContext = "WriteTheseTags";

// "M4aTagPadding": value index to the padding of a rewritten "moov".
uint32_t PaddingBytes(uint32_t option)
{
    static constexpr uint32_t kBytes[] = {2048, 0, 1024, 4096, 8192, 16384, 32768, 65536};
    return option < 8 ? kBytes[option] : 2048;
}

// Every box of a buffer lies inside it, each at least a header long.
bool BoxesFit(const uint8_t* p, uint64_t size, const std::function<bool(uint32_t, const uint8_t*, uint64_t)>& child)
{
    uint64_t at = 0;
    while (at < size) {
        if (size - at < 8)
            return false;
        const uint64_t n = lib4pm::load_u32be(p + at);
        if (n < 8 || n > size - at)
            return false;
        if (child && !child(lib4pm::load_u32be(p + at + 4), p + at + 8, n - 8))
            return false;
        at += n;
    }
    return true;
}

// Whether the "meta" > "ilst" items of a "udta" payload are framed exactly
// (what the tag reader would skip or cut is damage the writer must not
// replace wholesale). Other children of "udta" are copied as they are.
bool IlstParsesWhole(const std::vector<uint8_t>& udta)
{
    return BoxesFit(udta.data(), udta.size(), [](uint32_t type, const uint8_t* p, uint64_t n) {
        if (type != lib4pm::fourcc("meta"))
            return true;
        if (n < 4)
            return false;
        return BoxesFit(p + 4, n - 4, [](uint32_t t, const uint8_t* q, uint64_t m) {
            if (t != lib4pm::fourcc("ilst"))
                return true;
            // Every item, and the "data" / "mean" / "name" boxes inside it.
            return BoxesFit(q, m, [](uint32_t, const uint8_t* item, uint64_t k) { return BoxesFit(item, k, {}); });
        });
    });
}

XStr Narrow(const std::string& s)
{
    return XStr(s.c_str(), true);
}

// The fields of an ID3v1 block about to be cut off, so that they are not
// lost without a trace.
void LogTrailingID3v1(const std::string& block, const STNStdReport* report)
{
    LogInformation(L"An ID3v1 tag after the last box is removed; it held:", report, kContext);
    if (block.size() != size_t(TagID3v1::kTagSize))
        return;
    NTag fields;
    TagID3v1::ParseBlock(reinterpret_cast<const uint8_t*>(block.data()), fields, 0);
    for (int64_t i = 0; i < fields.Count(); ++i) {
        const STInternalTag* e = fields.GetAt(i);
        XStr line(L"\t");
        line.Append(e->Name.p);
        line.Append(L": ");
        line.Append(e->Value.p);
        LogInformation(line.p, report, kContext);
    }
}

// Cuts the ID3v1 block that the MP4 library kept after the new last box.
void CutTrailingID3v1(lib4pm::file_reader_writer& file, const std::string& expected, const STNStdReport* report)
{
    std::vector<std::string> messages;
    std::string removed;
    if (!RemoveMP4TrailingGarbage(file, messages, &removed))
        return;
    if (removed != expected) {
        // Not the block that was there before the write: nothing to cut.
        throw lib4pm::exception("the bytes after the last box changed during the write");
    }
    LogTrailingID3v1(removed, report);
}

// The file's tags with each field the changes name replaced by the
// changes' elements of it, every one, where the first of the file's stood;
// fields the file lacks follow. A field the changes leave keeps every
// element it has (a name may come more than once: freeform items whose
// names differ in case, a track number given twice).
NTag WithChanges(const NTag& present, const NTag& changes)
{
    NTag out;
    for (int64_t i = 0; i < present.Count(); ++i) {
        const STInternalTag* e = present.GetAt(i);
        if (changes.IndexOf(e->Name.p) < 0) {
            out.Append(*e);
        } else if (out.IndexOf(e->Name.p) < 0) {
            for (int64_t k = changes.IndexOf(e->Name.p); k >= 0; k = changes.IndexOf(e->Name.p, k + 1))
                out.Append(*changes.GetAt(k));
        }
    }
    for (int64_t k = 0; k < changes.Count(); ++k)
        if (present.IndexOf(changes.GetAt(k)->Name.p) < 0)
            out.Append(*changes.GetAt(k));
    return out;
}

} // namespace

uint32_t clDecoder_M4A::WriteIDTags(const wchar_t* path, const void* data, uint32_t size)
{
    LogLine(L"->->", &Report, "WriteIDTags");
    const bool ok = WriteRawTags(
        path, data, size, "WriteIDTags",
        [&](NTag& changes) {
            changes.RemoveInternalEntries(kKeepArtwork);
            if (changes.Count() == 0)
                return true;
            NTag present;
            if (!ReadFileTags(present, path)) {
                LogError(L"Error the file's tags could not be read, tags not written.", &Report, "WriteIDTags");
                return false;
            }
            return WriteTheseTags(WithChanges(present, changes), path, &Report, false) != 0;
        },
        &Report);
    if (ok)
        LogLine(L"<-<-", &Report, "WriteIDTags");
    return ok ? 1 : 0;
}

bool clDecoder_M4A::EditTagSet(const wchar_t* path, STTagEdit& edit)
{
    // Removing every tag keeps the gapless element, as a removal does.
    if (edit.removeAll) {
        NTag gapless;
        KeepITunSMPBOnly(gapless, path);
        return WriteTheseTags(WithChanges(gapless, edit.set), path, &Report, true) != 0;
    }
    NTag present;
    if (!ReadFileTags(present, path)) {
        LogError(L"Error the file's tags could not be read, tags not written.", &Report, "WriteIDTags");
        return false;
    }
    return WriteTheseTags(TagsAfterEdit(present, edit), path, &Report, false) != 0;
}

bool clDecoder_M4A::ReadFileTags(NTag& out, const wchar_t* path)
{
    out.Clear();
    clDecoder_M4A reader(nullptr);
    STDecoderOpen open{};
    open.Path = path;
    open.Flags = kOpenTags;
    if (!reader.Open(&open))
        return false;
    out.CopyFrom(reader.tags);
    return true;
}

void clDecoder_M4A::KeepITunSMPBOnly(NTag& out, const wchar_t* path)
{
    out.Clear();
    NTag current;
    ReadFileTags(current, path);
    for (int64_t i = 0; i < current.Count(); ++i) {
        const STInternalTag* e = current.GetAt(i);
        if (XStrEqualNoCase(e->Name.p, L"itunsmpb")) {
            out.Append(*e);
            break;
        }
    }
}

uint32_t clDecoder_M4A::DeleteATag(const wchar_t* path, const wchar_t* names)
{
    if (RawAAC(path)) {
        if (!M4ADecoders().newRawAAC)
            return 0;
        std::unique_ptr<clDecoderInstance> raw = M4ADecoders().newRawAAC(nullptr);
        return raw ? raw->DeleteATag(path, names) : 0;
    }
    XStrList list;
    if (ParseTagNames(names, list)) {
        NTag keep;
        KeepITunSMPBOnly(keep, path);
        return WriteTheseTags(keep, path, nullptr, true);
    }
    NTag rest;
    if (!ReadFileTags(rest, path))
        return 0;
    for (int64_t i = 0; i < list.Count(); ++i)
        rest.RemoveAll(list.GetAt(i)->p);
    return WriteTheseTags(rest, path, nullptr, false);
}

uint32_t clDecoder_M4A::WriteTheseTags(const NTag& tags, const wchar_t* path, const STNStdReport* report,
                                       bool deleteAll)
{
    LogLine(L"Writing ID Tags to m4a:", report, kContext);
    LogLine(tags.Dump().p, report, kContext);
    try {
        XFile file;
        if (!path || !*path || !lib4pm::open_for_tag_write(file, path)) {
            LogError(FileOpenErrorText(path).p, report, kContext);
            return 0;
        }
        lib4pm::xfile_reader_writer io(file);

        std::vector<std::string> messages;
        uint64_t id3At = ~uint64_t(0);
        CheckMP4Structure(io, id3At, messages);
        for (const std::string& m : messages)
            LogInformation(Narrow(m).p, report, kContext);
        if (MP4StructureIsDamaged(messages)) {
            LogError(L"Error the file's boxes do not match its size, tags not written.", report, kContext);
            return 0;
        }
        std::string id3;
        if (id3At != ~uint64_t(0)) {
            id3.resize(size_t(io.size() - id3At));
            io.seek(id3At);
            io.read_exact(id3.data(), id3.size());
        }

        const std::vector<uint8_t> old = lib4pm::extract_udta(io, true);
        if (!IlstParsesWhole(old)) {
            LogError(L"Error the file's iTunes tags are damaged, tags not written.", report, kContext);
            return 0;
        }
        const int mode = int(CodecTaggingOption(L"M4aMultiTagHandling"));
        XMem kept;
        MP4AtomList unknown;
        if (!old.empty()) {
            CopyUdtaChildrenExceptMeta(old.data(), old.size(), kept, false);
            if (!deleteAll) {
                MP4TagReader scratch;
                scratch.Initialize2(old.data(), old.size(), nullptr, &unknown, mode);
            }
        }
        XMem udta;
        if (!BuildUdtaAtom(tags, udta, 0, kept, 0, &unknown, mode))
            throw lib4pm::exception("Could not create new udta");
        if (udta.dataLength < 8)
            throw lib4pm::exception("malformed udta created");
        const uint8_t* payload = udta.ptr + 8;
        const uint64_t length = udta.dataLength - 8;

        if (CodecTaggingOption(L"M4aFileOrder") == 1) {
            lib4pm::update_tags_in_place(io, payload, length);
            if (!id3.empty()) {
                CutTrailingID3v1(io, id3, report);
                io.flush();
            }
            return 1;
        }
        lib4pm::rewrite_options options;
        options.padding = PaddingBytes(CodecTaggingOption(L"M4aTagPadding"));
        lib4pm::rewrite_file_server server(path);
        lib4pm::membuffer moov = lib4pm::makeNewMoov(io, payload, length);
        lib4pm::file_reader_writer* temp =
            lib4pm::replace_moov(nullptr, io, server, 0, std::move(moov.data), &options);
        // The block goes with the temporary file before it takes the file's
        // place, or from the file itself once its new "moov" is in place.
        if (!id3.empty()) {
            CutTrailingID3v1(temp ? *temp : io, id3, report);
            if (!temp)
                io.flush();
        }
        // The replaced file is freed at the last close of its handle: no
        // need to wait for that.
        if (server.commit())
            file.CloseInBackground();
        return 1;
    } catch (const std::exception& e) {
        XStr line(L"Error writing the tags: ");
        line.Append(Narrow(e.what()).p);
        LogError(line.p, report, kContext);
        return 0;
    }
}
