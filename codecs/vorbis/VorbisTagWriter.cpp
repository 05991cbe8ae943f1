// Comment writing of Ogg Vorbis files: the comment packet is edited and the
// stream's header pages made again; the rest of the stream is copied into a
// temporary beside the file that then replaces it. Files of the module's
// extensions that hold FLAC or Opus go to the module of what they hold.
#include "codecs/vorbis/DecoderOggVorbis.h"

#include <memory>
#include <string>
#include <vector>

#include "base/files/XPath.h"
#include "decode/chunk/ContainerModule.h"
#include "tags/vorbis/OggUpdate.h"
#include "tags/vorbis/VorbisComments.h"

namespace {

// The names of a change set's fields whose value is empty: changed to
// nothing, they leave the file (internal entries are not fields).
std::wstring EmptiedFields(const NTag& changes)
{
    std::wstring names;
    for (int64_t i = 0; i < changes.Count(); ++i) {
        const STInternalTag* e = changes.GetAt(i);
        if (e->Value.IsEmpty() && e->Data.size == 0 && !e->Name.IsEmpty() && e->Name.p[0] != L'_') {
            names += e->Name.p;
            names += L'\0';
        }
    }
    return names;
}

} // namespace

bool clDecoder_OggVorbis::EditComments(const wchar_t* path, const char* context,
                                       const std::function<void(vorbis_comment*)>& edit,
                                       const std::function<uint32_t(clSnDecoder&)>& handOver)
{
    clVorbisUpdate update(path);
    if (!OpenFileForTagWrite(update.input, path, &Report, false, context))
        return false;
    update.edit = edit;
    if (update.Run())
        return true;
    XStr e;
    switch (update.failure) {
    case clOggUpdate::Failure::NoComments:
        if (IsOggFLAC(path) || IsOggOpus(path)) {
            // The file's own module writes it (and refuses what it cannot).
            clSnDecoder host;
            const bool flac = IsOggFLAC(path);
            LogLine(flac ? L"Audio file is Ogg-FLAC" : L"Audio file is Ogg-Opus", &Report);
            if (!host.LoadFor(flac ? L"abc.flac" : L"abc.opus", &Report)) {
                LogError(flac ? L"Error loading FLAC Sub-Decoder" : L"Error loading Opus Sub-Decoder", &Report,
                         context);
                return false;
            }
            return handOver(host) == 1;
        }
        e = L"Error the file holds no Ogg Vorbis stream whose comments can be rewritten (";
        e.Append(XStr(update.why, false).p);
        e.Append(L"), tags not written.");
        break;
    default:
        e = update.FailureText();
        break;
    }
    LogError(e.p, &Report, context);
    return false;
}

bool clDecoder_OggVorbis::WriteTagSet(const wchar_t* path, NTag& changes)
{
    const std::wstring emptied = EmptiedFields(changes);
    return EditComments(
        path, "WriteIDTags",
        [&](vorbis_comment* vc) {
            if (!emptied.empty())
                RemoveVorbisComments(vc, (emptied + L'\0').c_str());
            TagsToVorbisComments(vc, changes);
        },
        [&](clSnDecoder& host) {
            XMem raw;
            if (!changes.ToRaw(raw) || raw.dataLength > UINT32_MAX)
                return 0u;
            STDecoderQuery q{};
            q.Text1 = path;
            q.Data = raw.ptr;
            q.Number = uint32_t(raw.dataLength);
            return host.Set(L"IDTags", &q);
        });
}

bool clDecoder_OggVorbis::EditTagSet(const wchar_t* path, STTagEdit& edit)
{
    // Removals and new fields are edits of one comment packet: one rewrite.
    const std::wstring removed = TagEditRemovalNames(edit);
    const std::wstring emptied = EmptiedFields(edit.set);
    return EditComments(
        path, "WriteIDTags",
        [&](vorbis_comment* vc) {
            if (edit.removeAll)
                RemoveVorbisComments(vc, nullptr);
            else if (edit.removals.Count())
                RemoveVorbisComments(vc, removed.c_str());
            if (!emptied.empty())
                RemoveVorbisComments(vc, (emptied + L'\0').c_str());
            TagsToVorbisComments(vc, edit.set);
        },
        [&](clSnDecoder& host) {
            STTagEditRequest request;
            if (!request.Make(path, edit))
                return 0u;
            return host.Set(kIDTagsEditKey, &request.query);
        });
}

uint32_t clDecoder_OggVorbis::DeleteATag(const wchar_t* path, const wchar_t* names)
{
    LogLine(L"->->", &Report, "DeleteATag");
    if (!path || !*path)
        return 0;
    const bool all = !names || !*names;
    const bool ok = EditComments(
        path, "DeleteATag", [&](vorbis_comment* vc) { RemoveVorbisComments(vc, all ? nullptr : names); },
        [&](clSnDecoder& host) { return host.DeleteATag(path, names); });
    if (ok)
        LogLine(L"<-<-", &Report, "DeleteATag");
    return ok ? 1 : 0;
}
