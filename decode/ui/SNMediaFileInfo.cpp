/*
 * Reads one audio file into a snapshot by opening it through a decoder host and keeping what the
 * open request hands back, and edits tags through another host that stays loaded between calls.
 * The reading factories go through withFile, which sets the URL and then runs readInfoInternal and
 * readAudioInfo; they differ in what they return on failure and what they strip afterwards. Both
 * halves open files through GuardedOpen and turn the returned bytes into tag objects with
 * TagsFromOpen. An update has to be loaded by withFile first, and after close nothing reloads its
 * module.
 */
#include "decode/ui/SNMediaFileInfo.h"

#include "base/files/XPath.h"
#include "base/system/XTime.h"
#include "base/text/XList.h"
#include "decode/host/ModuleFile.h"
#include "platform/SystemLog.h"

#include <ctime>
#include <exception>

namespace {

// A module that answers "Decodes" without end is not asked forever.
constexpr uint32_t kMaxFileTypeRows = 4096;

// Open through the host; a standard exception out of the module counts as a
// failed open and goes to the system log.
uint32_t GuardedOpen(clSnDecoder& host, STDecoderOpen& request)
{
    try {
        return host.Open(&request);
    } catch (const std::exception& e) {
        czplatform::LogToSystem("C++ Exception while opening decoder: %s", e.what());
        return 0;
    }
}

// A null pointer or a zero size gives an empty object, so the result is never null.
SNTagRef TagsFromOpen(const uint8_t* data, uint32_t size)
{
    if (data && size)
        return std::make_shared<SNTag>(data, size);
    return std::make_shared<SNTag>();
}

} // namespace

// ---------------------------------------------------------------------------
// SNMediaFileInfo

SNMediaFileInfo::SNMediaFileInfo()
    : mIDTags(std::make_shared<SNTag>()), mAudioProps(std::make_shared<SNTag>())
{
}

SNMediaFileInfoRef SNMediaFileInfo::withFile(const XURL& url)
{
    auto info = std::make_shared<SNMediaFileInfo>();
    // The reading fills the tag objects itself, empty ones when the module
    // reports none.
    info->mIDTags.store(nullptr);
    info->mAudioProps.store(nullptr);
    // Has to be set before the read, which takes both the path and the modification time from it.
    info->mURL = url;
    if (!info->readInfoInternal())
        return nullptr;
    return info;
}

SNMediaFileInfoRef SNMediaFileInfo::infoForFile(const XURL& url)
{
    SNMediaFileInfoRef info = withFile(url);
    return info ? info : empty();
}

SNMediaFileInfoRef SNMediaFileInfo::readLiteInfoFromFile(const XURL& url)
{
    SNMediaFileInfoRef info = withFile(url);
    if (!info)
        return empty();
    // The file has been read in full by now; the trimming touches this object's tags in memory and
    // not the file.
    NTag* tags = info->IDTags()->tag();
    tags->RemoveInternalEntries(0);
    tags->RemoveBinaryEntries();
    return info;
}

SNMediaFileInfoRef SNMediaFileInfo::empty()
{
    return std::make_shared<SNMediaFileInfo>();
}

SNMediaFileInfoRef SNMediaFileInfo::infoWithIDTag(SNTagRef tags, SNTagRef props, const XURL& url)
{
    SNMediaFileInfoRef info = empty();
    // A null pointer passed in stays null here, and the value getters then answer with no value.
    info->mIDTags.store(std::move(tags));
    info->mAudioProps.store(std::move(props));
    info->mURL = url;
    return info;
}

SNMediaFileInfoRef SNMediaFileInfo::infoWithIDTag(SNTagRef tags, const XURL& url)
{
    SNMediaFileInfoRef info = empty();
    info->mIDTags.store(std::move(tags));
    info->mURL = url;
    return info;
}

SNMediaFileInfoRef SNMediaFileInfo::cddaInfoWithLengthFrames(uint32_t frames, const SNTagRef& tag)
{
    SNMediaFileInfoRef info = empty();
    if (tag)
        info->IDTags()->tag()->CopyFrom(*tag->tag());
    tWAVEFORMATEXTENSIBLE& w = info->mAudioInfo.WFXEx;
    // The figures depend on each other: 2 channels of 16 bits make a block of 4 bytes, and 44100
    // blocks a second make 176400 bytes.
    w.Format.wFormatTag = 0xFFFE;
    w.Format.nChannels = 2;
    w.Format.nSamplesPerSec = 44100;
    w.Format.nAvgBytesPerSec = 176400;
    w.Format.nBlockAlign = 4;
    w.Format.wBitsPerSample = 16;
    w.Format.cbSize = kExtensibleExtraSize;
    w.Samples.wValidBitsPerSample = 16;
    w.dwChannelMask = 3;  // front left and right
    w.SubFormat = KnownSubFormat(1);
    // One sector is 2352 bytes of audio; unsigned 32-bit products as the
    // stored records have always had them (a CD track stays far below).
    info->mAudioInfo.FileSize = int64_t(uint32_t(frames * 2352u));
    // Multiplied before dividing to keep the precision: 1 frame gives 1000 / 75 = 13 ms, where 1 /
    // 75 would already be 0.
    info->mAudioInfo.Lengthmsec = int64_t(uint32_t(frames * 1000u) / 75u);
    info->mAudioInfo.bps = int32_t(w.Format.nAvgBytesPerSec * 8);
    info->MediaProps()->tag()->Add(L"codec", L"CDDA");
    return info;
}

uint64_t SNMediaFileInfo::fileTime1Second()
{
    return kFileTimeTicksPerSecond;
}

uint64_t SNMediaFileInfo::fileTimeNow()
{
    return kFileTimeUnixEpoch + uint64_t(time(nullptr)) * kFileTimeTicksPerSecond;
}

bool SNMediaFileInfo::readInfoInternal()
{
    // Taken before the open, so a change made while the module reads leaves the file newer than
    // the time kept here.
    lastModified_ = FileModificationTime(XStr(mURL));
    return readAudioInfo();
}

// The members filled here are assigned only after the open has succeeded, so a failed read leaves
// them as they were.
bool SNMediaFileInfo::readAudioInfo()
{
    const XFileName path(mURL);
    clSnDecoder host;
    STNStdReport report{0, 0, 0};
    if (!host.LoadFor(path.p, &report, 0, 0))
        return false;
    STDecoderOpen request{};
    request.Path = path.p;
    request.Flags = kOpenInfo | kOpenTags | kOpenProperties;
    if (!GuardedOpen(host, request))
        return false;
    mAudioInfo = request.Info;

    // Without tags from the module an object already held is kept. After withFile has cleared the
    // pointer there is none, and an empty one is made instead.
    SNTagRef tags = request.TagData && request.TagSize ? TagsFromOpen(request.TagData, request.TagSize)
                                                       : mIDTags.load();
    mIDTags.store(tags ? tags : std::make_shared<SNTag>());
    SNTagRef props = request.PropData && request.PropSize ? TagsFromOpen(request.PropData, request.PropSize)
                                                          : mAudioProps.load();
    mAudioProps.store(props ? props : std::make_shared<SNTag>());

    const XStr extension = GetFileExtension(path);
    // Ends at the first row with the file's extension, when the module has no more rows, or at the
    // limit. A file whose extension matches no row is still read successfully.
    for (uint32_t i = 0; i < kMaxFileTypeRows; ++i) {
        STDecoderQuery q{};
        q.Index = i;
        if (!host.Get(L"Decodes", &q))
            break;
        if (q.Text1 && XStrEqualNoCase(q.Text1, extension.p)) {
            if (q.Text2)
                mFormatName = XStr(q.Text2).UTF8();
            else
                mFormatName.reset();
            break;
        }
    }
    return true;
}

SNMediaFileInfoRef SNMediaFileInfo::copy() const
{
    auto info = std::make_shared<SNMediaFileInfo>();
    info->mAudioInfo = mAudioInfo;
    info->lastModified_ = lastModified_;
    info->mFormatName = mFormatName;
    info->mURL = mURL;
    // A null source pointer leaves the empty object that the constructor gave the copy.
    if (SNTagRef tags = IDTags())
        info->mIDTags.store(tags->copy());
    if (SNTagRef props = MediaProps())
        info->mAudioProps.store(props->copy());
    return info;
}

int SNMediaFileInfo::bitRate() const
{
    // In 64 bits: a damaged file's bit rate near the 32-bit limit must not overflow.
    return int((int64_t(mAudioInfo.bps) + 500) / 1000);
}

std::optional<std::string> SNMediaFileInfo::getIDTagValueOf(std::string_view name) const
{
    // The local reference keeps the tag object alive during the lookup even if another thread
    // swaps the member meanwhile.
    SNTagRef tags = IDTags();
    return tags ? tags->getTagString(name) : std::nullopt;
}

std::optional<std::string> SNMediaFileInfo::getAudioPropsValueOf(std::string_view name) const
{
    SNTagRef props = MediaProps();
    return props ? props->getTagString(name) : std::nullopt;
}

// ---------------------------------------------------------------------------
// SNTagUpdate

SNTagUpdateRef SNTagUpdate::withFile(const XURL& url)
{
    // The constructor is private and std::make_shared could not call it, hence the plain new.
    SNTagUpdateRef update(new SNTagUpdate());
    update->fn = XFileName(XStr(url));
    if (!update->decoder.LoadFor(update->fn.p, &update->stdErrors, 0, 0))
        return nullptr;
    return update;
}

bool SNTagUpdate::writeTags(const SNTagRef& tags)
{
    return tags && SetModuleTags(decoder, fn.p, L"IDTags", *tags->tag()) != 0;
}

bool SNTagUpdate::deleteTags(const std::vector<std::string>& names)
{
    XStrList list;
    for (const std::string& name : names)
        list.Add(XStr(name));
    // Answered without the module, so an empty list gives true even after close and cannot be
    // mistaken for the null that deletes everything.
    if (list.Count() == 0)
        return true;
    // Owns the joined names and must live until DeleteATag returns, as the call gets a pointer
    // into it.
    XMem multi;
    if (!list.ToMultiString(multi, 1))
        return false;
    return decoder.DeleteATag(fn.p, reinterpret_cast<const wchar_t*>(multi.ptr)) != 0;
}

bool SNTagUpdate::deleteAllTags()
{
    return decoder.DeleteATag(fn.p, nullptr) != 0;
}

SNTagRef SNTagUpdate::readBack()
{
    STDecoderOpen request{};
    request.Path = fn.p;
    request.Flags = kOpenTags;
    // Null means the open failed; a file without tags gives an empty object.
    if (!GuardedOpen(decoder, request))
        return nullptr;
    return TagsFromOpen(request.TagData, request.TagSize);
}

void SNTagUpdate::close()
{
    decoder.DeleteInstance();
}
