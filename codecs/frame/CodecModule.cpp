#include "codecs/frame/CodecModule.h"

#include <algorithm>
#include <cstring>

#include "base/settings/XRegistry.h"
#include "base/text/XList.h"

uint32_t CodecOption(const wchar_t* name)
{
    return XRegistry::GetDWORD(name, L"HKCU", kCodecOptionsKey);
}

uint32_t CodecTaggingOption(const wchar_t* name)
{
    return XRegistry::GetDWORD(name, L"HKCU", kCodecTaggingKey);
}

const wchar_t* const kCodecOutputValues[] = {
    L"16 bit", L"24 bit", L"32 bit", L"32 bit IEEE Float", L"16 bit (dithered)", L"24 bit (dithered)", nullptr,
};

CodecOutputFormat CodecOutputFormat::FromOption(uint32_t value, bool highestQuality)
{
    CodecOutputFormat f;
    if (highestQuality) {
        f.code = kFloat32;
        return f;
    }
    switch (value) {
    case 1: f.code = kInt24; break;
    case 2: f.code = kInt32; break;
    case 3: f.code = kFloat32; break;
    case 4: f.code = kInt16; break;
    case 5: f.code = kInt24; break;
    default: f.code = kInt16; break;
    }
    if (value == 4 || value == 5) {
        // An empty list to start from: the default constructor would take
        // the process's own command line, whose arguments (and the pieces of
        // a program path holding '-') would reach the decoder's options.
        XListElementValue options(L"", 1);
        options.Add(L"dither", L"0");
        f.optionText = options.ToString();
    }
    return f;
}

clCodecModule::clCodecModule(const STNStdReport* report) : clDecoderInstance(report) {}

uint32_t clCodecModule::Set(const wchar_t* key, STDecoderQuery* query)
{
    if (!key || !query)
        return 0;
    LogLine(key, &Report, "Set");
    if (XStrEqualExact(key, L"Set Decode Range")) {
        rangeFirst = query->RangeStart;
        rangeLast = query->RangeEnd;
        return 1;
    }
    if (XStrEqualExact(key, L"Decode As")) {
        if (query->Text1 && XStrEqualExact(query->Text1, L"Highest Quality"))
            highestQuality = true;
        return 0;
    }
    return 0;
}

CodecOutputFormat clCodecModule::ReadOutputFormat(const wchar_t* settingName)
{
    const CodecOutputFormat f = CodecOutputFormat::FromOption(CodecOption(settingName), highestQuality);
    if (!f.optionText.IsEmpty()) {
        XStr line(L"Using Dither: ");
        line.Append(f.optionText.p);
        LogLine(line.p, &Report);
    }
    return f;
}

void clCodecModule::DeliverBlock(STDecodeBlock* block, uint32_t bytes)
{
    std::memset(&block->WFXEx, 0, sizeof block->WFXEx);
    std::memcpy(&block->WFXEx, outputFormat.Format(),
                std::min<size_t>(outputFormat.FormatSize(), sizeof block->WFXEx));
    block->Data = bytes ? decodeBuffer.data : nullptr;
    block->Size = bytes;
    block->BlockMsec = uint64_t(std::max<int64_t>(0, outputFormat.BytesToMs(bytes)));
}
