// What the user interface reads about one audio file and how it changes the
// file's tags, both through the decoder host: SNMediaFileInfo holds the audio
// information, tags, audio properties, format name, URL and modification
// time of one file; SNTagUpdate is one tag update of one file (write, delete,
// read back, close). Tags cross as SNTag objects.
#pragma once

#include "base/system/StdReport.h"
#include "base/text/XStr.h"
#include "decode/format/WaveFormat.h"
#include "decode/host/SnDecoder.h"
#include "tags/ui/SNTag.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class SNMediaFileInfo;
using SNMediaFileInfoRef = std::shared_ptr<SNMediaFileInfo>;

class SNMediaFileInfo
{
public:
    // Empty: zero audio information, empty tag and property objects (init).
    SNMediaFileInfo();
    SNMediaFileInfo(const SNMediaFileInfo&) = delete;
    SNMediaFileInfo& operator=(const SNMediaFileInfo&) = delete;

    // ---- making objects ----
    // The file read through its module (initWithFile:); null when no module
    // takes it or the module cannot open it.
    static SNMediaFileInfoRef withFile(const XURL& url);
    static SNMediaFileInfoRef readFromFile(const XURL& url) { return withFile(url); }
    // As readFromFile, but an empty object instead of null.
    static SNMediaFileInfoRef infoForFile(const XURL& url);
    // As infoForFile, with text fields only: no internal elements, no data.
    static SNMediaFileInfoRef readLiteInfoFromFile(const XURL& url);
    static SNMediaFileInfoRef empty();
    // Holding the given objects themselves, not copies.
    static SNMediaFileInfoRef infoWithIDTag(SNTagRef tags, SNTagRef props, const XURL& url);
    static SNMediaFileInfoRef infoWithIDTag(SNTagRef tags, const XURL& url);
    // A track of an audio compact disc: frames of 1/75 second of 16-bit
    // stereo at 44100 Hz; its tags a copy of the given ones.
    static SNMediaFileInfoRef cddaInfoWithLengthFrames(uint32_t frames, const SNTagRef& tag);
    // One second, and now, as Windows file times (100 ns since 1601).
    static uint64_t fileTime1Second();
    static uint64_t fileTimeNow();

    // ---- reading ----
    // The modification time, then readAudioInfo.
    bool readInfoInternal();
    // Reads the information, tags, properties and format name of the URL's
    // file through its decoder module; false when that fails.
    bool readAudioInfo();
    // A new object with the same information, format name and URL and
    // copies of the two tag objects.
    SNMediaFileInfoRef copy() const;

    uint64_t lengthMS() const { return uint64_t(mAudioInfo.Lengthmsec); }
    // Kilobits per second, rounded.
    int bitRate() const;
    STSnAudioInfo* AudioInfo() { return &mAudioInfo; }
    const std::optional<std::string>& formatName() const { return mFormatName; }
    const XURL& url() const { return mURL; }
    SNTagRef IDTags() const { return mIDTags.load(); }
    SNTagRef MediaProps() const { return mAudioProps.load(); }
    uint64_t lastModified() const { return lastModified_; }
    bool IDTagsReadOnly() const { return IDTagsReadOnly_; }
    std::optional<std::string> getIDTagValueOf(std::string_view name) const;
    std::optional<std::string> getAudioPropsValueOf(std::string_view name) const;

private:
    STSnAudioInfo mAudioInfo{};
    // The tag objects may be read from another thread than the one that
    // reads the file, so they are swapped atomically.
    std::atomic<SNTagRef> mIDTags;
    std::atomic<SNTagRef> mAudioProps;
    std::optional<std::string> mFormatName;
    XURL mURL;
    bool IDTagsReadOnly_ = false;
    uint64_t lastModified_ = 0;
};

class SNTagUpdate;
using SNTagUpdateRef = std::shared_ptr<SNTagUpdate>;

class SNTagUpdate
{
public:
    // The module for the file loaded once; null when no module takes it.
    static SNTagUpdateRef withFile(const XURL& url);
    SNTagUpdate(const SNTagUpdate&) = delete;
    SNTagUpdate& operator=(const SNTagUpdate&) = delete;

    // The tag object's elements merged into the file's tags.
    bool writeTags(const SNTagRef& tags);
    // The named elements removed; an empty list leaves the file untouched.
    bool deleteTags(const std::vector<std::string>& names);
    // Every tag the module writes removed.
    bool deleteAllTags();
    // The tags as the file now holds them; null on failure.
    SNTagRef readBack();
    // Deletes the module instance; later calls fail.
    void close();

private:
    SNTagUpdate() = default;

    XFileName fn;
    STNStdReport stdErrors{0, 0, 0};  // the module logs nothing
    clSnDecoder decoder;
};
