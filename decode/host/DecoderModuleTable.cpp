#include "decode/host/DecoderModule.h"

#include <atomic>

#include "decode/aiff/AIFFModule.h"
#include "decode/caf/CAFModule.h"
#include "decode/wave/WaveModule.h"
#include "decode/wave64/Wave64Module.h"
#include <mutex>

// The modules of this library, registered when the table is first used.
// Adding one is one line here (and the include of its header), e.g.
//     &gDecoderModuleWave,
// The compressed-format modules register themselves at start-up instead.
static const STDecoderModule* const kLibraryModules[] = {
    &gDecoderModuleAIFF,
    &gDecoderModuleWave,
    &gDecoderModuleWave64,
    &gDecoderModuleCAF,
};

namespace {

const wchar_t* const kRowNames[kDecoderModuleCount] = {
    L"AIFF", L"FLAC",  L"M4A",     L"MP3-mpeg123",    L"Musepack", L"Ogg Vorbis", L"Opus",
    L"Wave", L"Wave64", L"WavPack", L"Monkey's Audio", L"DSD-sacd", L"CAF",
};

uint32_t MissingDelete(void*)
{
    return 1;
}

// New of a row whose module is not registered: no instance, and an error
// line saying which module is missing.
template <int Row>
void* MissingNew(const STNStdReport* report)
{
    XStr text(L"The decoder module \"");
    text.Append(kRowNames[Row]);
    text.Append(L"\" is not available.");
    LogError(text.p, report, "New");
    return nullptr;
}

template <int Row>
constexpr STDecoderModule Missing()
{
    return STDecoderModule{&MissingNew<Row>, &MissingDelete, nullptr, nullptr, nullptr,
                           nullptr,          nullptr,        nullptr, nullptr, kRowNames[Row]};
}

const STDecoderModule kMissing[kDecoderModuleCount] = {
    Missing<0>(), Missing<1>(), Missing<2>(),  Missing<3>(),  Missing<4>(),  Missing<5>(), Missing<6>(),
    Missing<7>(), Missing<8>(), Missing<9>(), Missing<10>(), Missing<11>(), Missing<12>(),
};

// The registered record of each row (the missing-module record until then).
struct Table {
    std::atomic<const STDecoderModule*> rows[kDecoderModuleCount];

    Table()
    {
        for (int i = 0; i < kDecoderModuleCount; ++i)
            rows[i].store(&kMissing[i]);
    }
};

bool Put(Table& t, const STDecoderModule* record)
{
    if (!record || !record->Name)
        return false;
    for (int i = 0; i < kDecoderModuleCount; ++i) {
        if (XStrEqualExact(kRowNames[i], record->Name)) {
            t.rows[i].store(record);
            return true;
        }
    }
    return false;
}

Table& TheTable()
{
    static Table* table = [] {
        Table* t = new Table;
        for (const STDecoderModule* m : kLibraryModules)
            Put(*t, m);
        return t;
    }();
    return *table;
}

} // namespace

int DecoderModuleCount()
{
    return kDecoderModuleCount;
}

const STDecoderModule* DecoderModuleRow(int index)
{
    if (index < 0 || index >= kDecoderModuleCount)
        return nullptr;
    return TheTable().rows[index].load();
}

bool DecoderModuleAvailable(int index)
{
    const STDecoderModule* row = DecoderModuleRow(index);
    return row && row != &kMissing[index];
}

bool RegisterDecoderModule(const STDecoderModule* record)
{
    return Put(TheTable(), record);
}
