// The decoder module interface: the record of nine entry points and a name
// that every audio format module fills, the three argument records that
// cross its boundary, and the table of the thirteen built-in modules.
//
// Registering a module: a module record with static storage duration is
// handed to RegisterDecoderModule, whose row is found by the record's name.
// The modules of this library are listed in DecoderModuleTable.cpp; the
// compressed-format library registers its own from one start-up function
// that the program and the tests call before the first host is used (static
// initialisers in static libraries are dropped by the linker). A row without
// a module creates no instance and says so in the report.
#pragma once

#include <cstdint>
#include <exception>
#include <new>
#include <string>

#include "base/system/StdReport.h"
#include "base/text/XStr.h"
#include "base/text/XList.h"
#include "decode/format/WaveFormat.h"
#include "tags/model/NTag.h"

// Argument of Get and Set; callers zero it, then set Index and Number.
struct STDecoderQuery {
    uint32_t Index;           // Get: row of a list-valued key
    uint32_t Number;          // Get: value index of an option row; Set: byte count of Data or a switch
    uint64_t RangeStart;      // Set "Set Decode Range": first sample frame
    uint64_t RangeEnd;        // Set "Set Decode Range": end frame, all ones = the end
    const wchar_t* Text1;     // Get: first answer; Set: path or argument text
    const wchar_t* Text2;
    const wchar_t* Text3;
    const void* Data;         // Set "IDTags": a tag raw form
};

// Set key of a change set written as one update of the file. The request
// carries the fields to set as a tag raw form in Data (Number bytes), the
// fields to remove in Text2 as a DeleteATag name list (null: none) and
// kTagEditRemoveAll in Index when every tag goes first (the fields to set
// are then the whole new set). What is removed travels beside the fields,
// so that every value to set is written as the text it is. Get answers 1
// for the key when the module takes it; callers of other modules remove and
// write in two steps.
inline constexpr const wchar_t* kIDTagsEditKey = L"IDTags Edit";
inline constexpr uint32_t kTagEditRemoveAll = 1;

// The parts of such a change set.
struct STTagEdit {
    bool removeAll = false;
    XStrList removals;   // fields to remove (not with removeAll)
    NTag set;            // fields to set
};

// The whole tag set a change set leaves, for writers that store a whole set:
// nothing (removeAll) or the present fields without the removed ones (a
// picture name removes the pictures of its description), under the fields
// it sets: a field it sets has the set's elements alone, one it leaves
// every element the file holds of it.
NTag TagsAfterEdit(const NTag& present, const STTagEdit& edit);
// The change set as one set of fields for writers whose update takes an
// empty value as "remove this field": the removals with empty values, then
// the fields to set.
NTag TagEditAsFields(const STTagEdit& edit);
// The names to remove as a DeleteATag list: each ended by a 0 character,
// the list by an empty name.
std::wstring TagEditRemovalNames(const STTagEdit& edit);

// A kIDTagsEditKey request of a change set, with the bytes its query points
// at; for callers and for a module that hands the change over to another.
struct STTagEditRequest {
    STDecoderQuery query{};
    XMem raw;
    std::wstring names;
    // False when the fields do not fit a raw form.
    bool Make(const wchar_t* path, const STTagEdit& edit);
};

// Open flags.
enum : uint32_t {
    kOpenDecode = 1,          // prepare decoding; Info's format is what DecodeBlock delivers
    kOpenExternalPackets = 2, // no file: compressed data comes in through DecodeBlock
    kOpenInfo = 4,            // fill Info
    kOpenTags = 8,            // tag raw form in TagData / TagSize
    kOpenProperties = 16,     // audio-properties raw form in PropData / PropSize
};

// The open request; callers zero it, then set Path and Flags.
struct STDecoderOpen {
    const wchar_t* Path;      // local path or http(s) URL; null for external packets
    uint32_t Flags;
    STSnAudioInfo Info;
    const uint8_t* TagData;   // owned by the instance, valid until its next Open, Close or Delete
    uint32_t TagSize;
    const uint8_t* PropData;
    uint32_t PropSize;
};

// The decode-block record; callers zero it before every call.
struct STDecodeBlock {
    uint8_t* Data;            // decoded bytes owned by the instance; external packets: input on entry
    uint32_t Size;
    tWAVEFORMATEXTENSIBLE WFXEx;
    uint32_t bps;
    uint64_t BlockMsec;
    uint64_t PositionMsec;
    uint32_t EndOfStream;     // no audio follows; external packets on entry: no more input
};

// One row of the module table: nine entry points in slot order, then the name.
struct STDecoderModule {
    void* (*New)(const STNStdReport* report);
    uint32_t (*Delete)(void* instance);
    uint32_t (*Get)(void* instance, const wchar_t* key, STDecoderQuery* query);
    uint32_t (*Set)(void* instance, const wchar_t* key, STDecoderQuery* query);
    uint32_t (*Open)(void* instance, STDecoderOpen* request);
    uint32_t (*Close)(void* instance, void* passOn);
    uint32_t (*DecodeBlock)(void* instance, STDecodeBlock* block);
    uint32_t (*SetPosition)(void* instance, uint64_t frame);
    uint32_t (*DeleteATag)(void* instance, const wchar_t* path, const wchar_t* names);
    const wchar_t* Name;
};

// ---- the table ----

inline constexpr int kDecoderModuleCount = 13;

int DecoderModuleCount();
// The row at an index (0..12): the registered module, or a record whose
// New reports that the module is not available; null outside the table.
const STDecoderModule* DecoderModuleRow(int index);
// Whether a module has been registered for the row.
bool DecoderModuleAvailable(int index);
// Puts the record into the row of its name; false when no row has that
// name. The record must live as long as the process.
bool RegisterDecoderModule(const STDecoderModule* record);

// ---- help for writing modules ----

// One "Decodes" row: the extension with its dot and the format name.
struct STDecoderFileType {
    const wchar_t* Extension;
    const wchar_t* FormatName;
};

// One row of "ID Tag Options" / "Options": a label, a settings key relative
// to the family key, and the texts of its values (null-terminated list).
struct STDecoderOptionRow {
    const wchar_t* Label;
    const wchar_t* SettingsKey;
    const wchar_t* const* Values;
};

// Base of module instances: a copy of the report, the answer slots of Get
// and default answers for every entry point (Close 1, all others 0).
class clDecoderInstance {
public:
    explicit clDecoderInstance(const STNStdReport* report);
    virtual ~clDecoderInstance();
    clDecoderInstance(const clDecoderInstance&) = delete;
    clDecoderInstance& operator=(const clDecoderInstance&) = delete;

    virtual uint32_t Get(const wchar_t* key, STDecoderQuery* query);
    virtual uint32_t Set(const wchar_t* key, STDecoderQuery* query);
    virtual uint32_t Open(STDecoderOpen* request);
    virtual uint32_t Close(void* passOn);
    virtual uint32_t DecodeBlock(STDecodeBlock* block);
    virtual uint32_t SetPosition(uint64_t frame);
    virtual uint32_t DeleteATag(const wchar_t* path, const wchar_t* names);

    STNStdReport Report;   // the instance writes only through its copy

protected:
    // Keeps copies of the texts (null stays null) and points the query's
    // answers at them; they stay valid until the next answer. Returns 1.
    uint32_t Answer(STDecoderQuery* query, const wchar_t* text1, const wchar_t* text2 = nullptr,
                    const wchar_t* text3 = nullptr);
    // "Decodes" (or "StreamingDecodes") row query->Index of a table; 0 with
    // null answers after the last row.
    uint32_t AnswerFileTypes(STDecoderQuery* query, const STDecoderFileType* rows, int count);
    // Option row query->Index, value query->Number; 0 with null answers past
    // the last row or past the row's last value.
    uint32_t AnswerOptionRow(STDecoderQuery* query, const STDecoderOptionRow* rows, int count);

    // Hands the raw forms of the tags (flag 8) and of the audio properties
    // (flag 16) out through the request; the bytes belong to the instance
    // and stay valid until the next hand-out or its deletion.
    void HandOutTags(STDecoderOpen* request, const NTag* tags, const NTag* properties);
    // The tags of a "IDTags" request; false when the data is missing, empty
    // or not a well-formed raw form.
    static bool TagsFromQuery(const STDecoderQuery* query, NTag& out);
    // The change set of a kIDTagsEditKey request; false when the data is
    // missing or not a well-formed raw form.
    static bool TagEditFromQuery(const STDecoderQuery* query, STTagEdit& out);
    // The names of a DeleteATag request: each ended by a 0 character, the
    // list by an empty name ("[Empty]" stands for an empty name). True when
    // every tag is meant (null or empty names); out is then empty.
    static bool ParseTagNames(const wchar_t* names, XStrList& out);

private:
    XStr answers[3];
    XMem handedTags;
    XMem handedProperties;
};

namespace decoder_detail {

clDecoderInstance* Instance(void* p);
void ReportException(clDecoderInstance* instance, const char* entryPoint, const std::exception* e);

uint32_t Delete(void* instance);
uint32_t Get(void* instance, const wchar_t* key, STDecoderQuery* query);
uint32_t Set(void* instance, const wchar_t* key, STDecoderQuery* query);
uint32_t Open(void* instance, STDecoderOpen* request);
uint32_t Close(void* instance, void* passOn);
uint32_t DecodeBlock(void* instance, STDecodeBlock* block);
uint32_t SetPosition(void* instance, uint64_t frame);
uint32_t DeleteATag(void* instance, const wchar_t* path, const wchar_t* names);

template <class T>
void* New(const STNStdReport* report)
{
    try {
        return static_cast<clDecoderInstance*>(new T(report));
    } catch (...) {
        return nullptr;
    }
}

} // namespace decoder_detail

// The record of a module whose instances are T (derived from
// clDecoderInstance, constructed from the report). Nothing thrown inside an
// entry point crosses it: the exception becomes an error line and a 0 result.
template <class T>
constexpr STDecoderModule MakeDecoderModule(const wchar_t* name)
{
    return STDecoderModule{
        &decoder_detail::New<T>,     &decoder_detail::Delete,      &decoder_detail::Get,
        &decoder_detail::Set,        &decoder_detail::Open,        &decoder_detail::Close,
        &decoder_detail::DecodeBlock, &decoder_detail::SetPosition, &decoder_detail::DeleteATag,
        name,
    };
}
