// Tag writing of MPEG audio files: which of APEv2, ID3v2 and ID3v1 a set of
// changes goes into, and the writes and deletions themselves.
//
// The file is handed from writer to writer through TagWriteChain.
#include "codecs/mp3/DecoderMP3.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/settings/XRegistry.h"
#include "codecs/frame/TagWriteChain.h"
#include "decode/chunk/ContainerModule.h"
#include "tags/ape/TagAPEv2.h"
#include "tags/id3v1/TagID3v1.h"
#include "tags/id3v2/TagID3v2.h"

namespace {

// The ID3v2 padding when "Mp3TagPadding" is not set.
constexpr uint32_t kDefaultPadding = 1024;

uint32_t Synchsafe(const uint8_t* b)
{
    return uint32_t(b[0]) << 21 | uint32_t(b[1]) << 14 | uint32_t(b[2]) << 7 | b[3];
}

// What the decoder refuses, the writers refuse, and what it plays they
// take: a file whose ID3v2 tags claim more than it holds or that holds
// another format after them is refused, and the first frame is looked for
// after the tags by the decoder's own search (through junk before the audio
// as far as it goes). Like the decoder, the check ends the audio before the
// tags at the end of the file: a file of one or two frames (LAME's output
// for no audio) followed by an ID3v1 block or an APE tag is one the decoder
// reads.
bool CheckMpegFile(XFile& file, const STNStdReport* report, const char* context)
{
    bool sizeError = false;
    const int64_t size = file.GetSize(&sizeError);
    if (sizeError || size < 0) {
        LogError(L"Error reading the file, tags not written.", report, context);
        return false;
    }
    uint64_t at = 0;
    for (;;) {
        uint8_t h[10];
        uint64_t got = 0;
        if (!file.ReadFull(at, h, sizeof h, &got) || got < sizeof h || std::memcmp(h, "ID3", 3) != 0 ||
            (h[5] & 0x0F) || (h[6] | h[7] | h[8] | h[9]) & 0x80)
            break;
        at += 10 + Synchsafe(h + 6) + ((h[5] & 0x10) ? 10 : 0);
        if (at > uint64_t(size)) {
            LogError(L"Error the ID3v2 tag claims more bytes than the file holds, tags not written.", report, context);
            return false;
        }
    }
    const auto readAt = [&file](uint64_t offset, uint8_t* buffer, uint32_t count) {
        uint64_t read = 0;
        return file.ReadFull(offset, buffer, count, &read) ? uint32_t(read) : 0u;
    };
    const uint64_t audioEnd = uint64_t(std::max<int64_t>(AudioEndBeforeTrailingTags(size, readAt), 0));
    // The audio is read as the decoder reads it: block after block, never
    // past its end.
    std::vector<uint8_t> block(clMpg123Decoder::kBlockBytes);
    bool readError = false;
    uint64_t next = at;
    STMpegSearchWindow window;
    window.bytes = block.data();
    window.capacity = clMpg123Decoder::kBlockBytes;
    window.start = at;
    window.readOn = [&](uint8_t* to, uint32_t count) -> uint32_t {
        const uint64_t want = std::min<uint64_t>(count, audioEnd > next ? audioEnd - next : 0);
        uint64_t got = 0;
        if (want && !file.ReadFull(next, to, want, &got)) {
            readError = true;
            return 0;
        }
        next += got;
        return uint32_t(got);
    };
    window.Fill();
    if (readError) {
        LogError(L"Error reading the file, tags not written.", report, context);
        return false;
    }
    if (const wchar_t* other = NonMpegFormatAt(window.bytes, window.held)) {
        LogError(XStrFormat(L"Error the file holds %ls, not MPEG audio, tags not written.", other).p, report, context);
        return false;
    }
    STMpegFrameInfo frame;
    const int64_t first = FindFirstMpegFrame(window, at, audioEnd, frame);
    if (readError) {
        LogError(L"Error reading the file, tags not written.", report, context);
        return false;
    }
    if (first < 0) {
        LogError(L"Error the file holds no MPEG audio, tags not written.", report, context);
        return false;
    }
    return true;
}

} // namespace

bool clDecoder_MP3::TagsExceedID3v1(const NTag& tags, bool v10)
{
    for (int64_t i = 0; i < tags.Count(); ++i) {
        const STInternalTag* e = tags.GetAt(i);
        const XStr back = XStr::FromAnsi(e->Value.Ansi());
        if (!XStrEqualExact(back.p, e->Value.p))
            return true;
        const wchar_t* name = e->Name.p;
        const int length = e->Value.Length();
        if (XStrEqualNoCase(name, L"ARTIST") || XStrEqualNoCase(name, L"TITLE") || XStrEqualNoCase(name, L"ALBUM")) {
            if (length > 30)
                return true;
        } else if (XStrEqualNoCase(name, L"COMMENT")) {
            if (length > (v10 ? 30 : 28))
                return true;
        } else if (XStrEqualNoCase(name, L"GENRE")) {
            if (e->Value.IsEmpty())
                continue;
            bool known = false;
            for (int g = 0; g < 128 && !known; ++g)
                known = XStrEqualNoCase(XStr(ID3v1GenreName(g), false).p, e->Value.p);
            if (!known)
                return true;
        } else if (!XStrEqualNoCase(name, L"YEAR") && !XStrEqualNoCase(name, L"TRACK")) {
            return true;
        }
    }
    return false;
}

STAPEv2AndID3Edit clDecoder_MP3::TagWriteRules(const char* context)
{
    const bool v10 = CodecTaggingOption(L"Mp3ID3v1WriteV10") != 0;
    STAPEv2AndID3Edit how;
    how.check = [this, context](XFile& file) { return CheckMpegFile(file, &Report, context); };
    how.kinds = [v10](const STTagKinds& has, const NTag& changes) {
        const uint32_t d = CodecTaggingOption(L"Mp3TagDefault");
        STTagKinds to = has;
        if (!has.ape && !has.id3v2 && !has.id3v1) {
            to.ape = d == 0 || d == 1;
            to.id3v1 = d == 0 || d == 2 || d == 4;
            to.id3v2 = d == 3 || d == 4;
        } else if (has.id3v1 && !has.ape && !has.id3v2 && (d == 0 || d == 1 || d == 3 || d == 4) &&
                   TagsExceedID3v1(changes, v10)) {
            // What ID3v1 cannot hold goes into the kind the setting names.
            to.ape = d <= 1;
            to.id3v2 = d >= 3;
        }
        return to;
    };
    how.configure = [this, v10](TagAPEv2&, TagID3v2& id3v2, TagID3v1& id3v1) {
        if (v10)
            id3v1.SetOption(L"ID3v1Write10");
        ApplyID3v2Options(id3v2, true);
        bool missing = false;
        const uint32_t padding = XRegistry::GetDWORD(L"Mp3TagPadding", L"HKCU", kCodecTaggingKey, &missing);
        id3v2.MaxPadding = missing ? kDefaultPadding : padding;
    };
    return how;
}

bool clDecoder_MP3::WriteTagSet(const wchar_t* path, NTag& changes)
{
    // The fields merge into the tags there (an empty value removes its
    // field): a change set of fields alone.
    STTagEdit edit;
    edit.set = changes;
    return EditAPEv2AndID3Tags(path, edit, TagWriteRules("WriteIDTags"), &Report, "WriteIDTags");
}

bool clDecoder_MP3::EditTagSet(const wchar_t* path, STTagEdit& edit)
{
    if (packetMode)
        return false;
    return EditAPEv2AndID3Tags(path, edit, TagWriteRules("WriteIDTags"), &Report, "WriteIDTags");
}

uint32_t clDecoder_MP3::DeleteATag(const wchar_t* path, const wchar_t* names)
{
    if (packetMode)
        return 0;
    const char* context = "DeleteATag";
    LogLine(L"->->", &Report, context);
    XStrList list;
    const bool all = ParseTagNames(names, list);
    TagWriteChain chain;
    if (!chain.Open(path, &Report, context) || !CheckMpegFile(chain.current, &Report, context))
        return 0;

    const uint32_t done =
        DeleteAPEv2AndID3Tags(chain, list, all, [this](BaseTag& tag) { ApplyID3v2Options(tag, true); }, &Report, context);
    if (!done)
        return 0;
    LogLine(L"<-<-", &Report, context);
    return 1;
}
