// Comment writing of Ogg Vorbis files: the comment block is edited as read
// by the comment editor, which writes the whole stream again into a
// temporary beside the file that then replaces it. Files of the module's
// extensions that hold FLAC or Opus go to the module of what they hold.
#include "codecs/vorbis/DecoderOggVorbis.h"

#include <memory>
#include <string>
#include <vector>

#include "base/files/XFileRewrite.h"
#include "decode/chunk/ContainerModule.h"
#include "tags/vorbis/VcEdit.h"
#include "tags/vorbis/VorbisComments.h"

namespace {

// ---- the comment editor over an XFile ----

struct EditorInput {
    XFile* file;
    bool failed = false;
};

size_t EditorRead(void* ptr, size_t size, size_t count, void* handle)
{
    auto* in = static_cast<EditorInput*>(handle);
    if (!in || in->failed || size == 0 || count > (size_t(1) << 30) / size)
        return 0;
    bool error = false;
    const uint32_t got = in->file->Read(ptr, uint64_t(size) * count, XFILE_POS_CURRENT, &error);
    // A read that fails must not pass for the end of the file: the editor
    // would write a cut copy.
    if (error) {
        in->failed = true;
        return 0;
    }
    return got / size;
}

size_t EditorWrite(const void* ptr, size_t size, size_t count, void* handle)
{
    auto* out = static_cast<XFile*>(handle);
    if (!out || size == 0 || count > UINT32_MAX / size)
        return 0;
    return out->Write(ptr, uint32_t(size * count), XFILE_POS_CURRENT) ? count : 0;
}

struct EditorDeleter {
    void operator()(vcedit_state* s) const { vcedit_clear(s); }
};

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
    XFile file;
    if (!OpenFileForTagWrite(file, path, &Report, false, context))
        return false;
    std::unique_ptr<vcedit_state, EditorDeleter> state(vcedit_new_state());
    EditorInput in{&file};
    if (!state || vcedit_open_callbacks(state.get(), &in, EditorRead, EditorWrite) < 0) {
        if (in.failed) {
            LogError(L"Error reading the file, tags not written.", &Report, context);
            return false;
        }
        const char* why = state ? vcedit_error(state.get()) : nullptr;
        file.Close();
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
        XStr e(L"Error the file holds no Ogg Vorbis stream whose comments can be rewritten (");
        e.Append(XStr(why ? why : "", false).p);
        e.Append(L"), tags not written.");
        LogError(e.p, &Report, context);
        return false;
    }
    vorbis_comment* vc = vcedit_comments(state.get());
    const std::string before = CanonicalVorbisComments(vc);
    edit(vc);
    // The same comments again: nothing to write, and the file stays as it is.
    if (CanonicalVorbisComments(vc) == before)
        return true;
    XFileRewrite rewrite;
    if (!rewrite.Begin(file.p)) {
        XStr e(L"Error cannot create a temporary file beside '");
        e.Append(path);
        e.Append(L"', tags not written.");
        LogError(e.p, &Report, context);
        return false;
    }
    const bool written = vcedit_write(state.get(), &rewrite) == 0;
    if (in.failed) {
        rewrite.Abort();
        LogError(L"Error reading the file, tags not written.", &Report, context);
        return false;
    }
    if (!written || rewrite.WriteFailed() || !rewrite.Commit()) {
        rewrite.Abort();
        LogError(L"Error writing to file, disk full?", &Report, context);
        return false;
    }
    return true;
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
