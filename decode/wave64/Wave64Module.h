// The Wave64 decoder module (the "Wave64" row of the module table): audio
// information, properties and SUMMARYLIST tags of ".w64" files, decoding of
// integer PCM and float audio, MPEG payloads through the MP3 module, seeking,
// and tag writing through the SUMMARYLIST chunk. Local files only.
#pragma once

#include <cstdint>

#include "base/files/XFile.h"
#include "decode/chunk/AudioByteRange.h"
#include "decode/convert/ACMDecoder.h"
#include "decode/host/DecoderModule.h"
#include "decode/host/SnDecoder.h"
#include "decode/pcm/PCMBuffer.h"
#include "decode/wave64/Wave64Handler.h"

// Names of the tag settings under the family key's "Tagging".
inline constexpr const wchar_t* kWave64TagDefaultSetting = L"Wave64TagDefault";
inline constexpr const wchar_t* kWave64ListPosSetting = L"Wave64LISTPos";
inline constexpr const wchar_t* kWave64ListAlbumSetting = L"Wave64LISTAlbum";
inline constexpr const wchar_t* kWave64ListTrackSetting = L"Wave64LISTTrack";
inline constexpr const wchar_t* kWave64ListPaddingSetting = L"Wave64LISTPadding";
inline constexpr const wchar_t* kWave64ListPaddingSizeSetting = L"Wave64LISTPaddingSize";

// The padding bytes of a "Wave64LISTPaddingSize" value (0: the default).
uint32_t Wave64PaddingBytes(uint32_t setting);

// Reads one opened file: attached to the instance's descriptor, not owning it.
class clWave64Reader : public XFile {
public:
    STNStdReport report{0, 0, 0};
    clWave64Handler handler;
    XMem fmtBytes;
    WaveFormatDesc fileFormat;
    WaveFormatDesc outputFormat;
    uint32_t factCount = 0;
    clACMDecoder converter;
    PCMBuffer rawBlock;
    bool subDecoderUsed = false;
    clSnDecoder subDecoder;
    uint8_t* pendingData = nullptr;
    uint32_t pendingSize = 0;
    STAudioByteRange range;
    XMem properties;
    XMem tags;

    clWave64Reader() = default;
    ~clWave64Reader();

    bool Initialize(int descriptor, const STNStdReport* sink, uint64_t start, uint64_t end);
    bool PullOutFMTnDATA();
    bool FillAudioInfo(STSnAudioInfo& info);
    XMem* FillAudioProps(const XStr& tagVersionText);
    XMem* ReadIDTags(XStr& tagVersionText);
    bool PrepareToDecodeAudio(STSnAudioInfo& info);
    bool ReadDataBlock();
    bool DecodeBlock(STDecodeBlock* record);
    bool SetPosition(uint64_t frame);
    void Close(void* passOn);

    int64_t RangeStartOffset();
    int64_t RangeEndOffset();
    int64_t RangeBytes();

    static bool WriteIDTags(const wchar_t* path, const void* raw, uint64_t size, const STNStdReport* sink);
    static bool DeleteTags(const wchar_t* path, const XStrList& names, bool deleteAll, const STNStdReport* sink);
    static bool IDTagWriter(const wchar_t* path, NTag& tags, bool deleteNamed, bool deleteAll,
                            const STNStdReport* sink);
    // Reads every SUMMARYLIST chunk into tags; index: the chunk of the last
    // one that gave fields (-1 when none).
    static bool ReadSummaryTags(XFile& file, clWave64Handler& handler, NTag& tags, int& index,
                                const STNStdReport* sink);

private:
    bool InitializeExternalDecoder();
    bool ExternalDecodeData();
    void CopyOutputFormat(tWAVEFORMATEXTENSIBLE& out) const;
};

class clDecoder_Wave64 : public clDecoderInstance {
public:
    explicit clDecoder_Wave64(const STNStdReport* report);
    ~clDecoder_Wave64() override;

    uint32_t Get(const wchar_t* key, STDecoderQuery* query) override;
    uint32_t Set(const wchar_t* key, STDecoderQuery* query) override;
    uint32_t Open(STDecoderOpen* request) override;
    uint32_t Close(void* passOn) override;
    uint32_t DecodeBlock(STDecodeBlock* block) override;
    uint32_t SetPosition(uint64_t frame) override;
    uint32_t DeleteATag(const wchar_t* path, const wchar_t* names) override;

    XFile file;
    clWave64Reader reader;
    uint64_t rangeStart = 0;
    uint64_t rangeEnd = UINT64_MAX;
};

extern const STDecoderModule gDecoderModuleWave64;
