// The decoder host: picks the module for a file by its extension (or a
// stream by its MIME type), makes an instance of it and forwards its owner's
// calls. Also the lists built from the module table (names, decodable
// extensions, open-dialog filters) and the encoder and DSP hosts, whose
// lists are empty in this program.
#pragma once

#include <cstdint>
#include <vector>

#include "base/system/StdReport.h"
#include "base/text/XList.h"
#include "base/text/XStr.h"
#include "decode/host/DecoderModule.h"

struct clSnDecoderImpl {
    STDecoderModule record{};   // all null when no module is selected
    XStr cacheKey;              // extension or MIME type the module was chosen for
    void* instance = nullptr;
};

class clSnDecoder {
public:
    clSnDecoderImpl* impl;

    clSnDecoder();
    ~clSnDecoder();
    clSnDecoder(const clSnDecoder&) = delete;
    clSnDecoder& operator=(const clSnDecoder&) = delete;

    // Selects and instantiates the module for a path (streaming 0: by its
    // extension, case-blind) or a MIME type (streaming non-zero). A key equal
    // to the cached one reuses the selected module without probing. True
    // when an instance exists afterwards; the host is empty otherwise.
    bool LoadFor(const wchar_t* pathOrType, const STNStdReport* report, uint32_t reserved = 0,
                 uint32_t streaming = 0);
    // The row of that exact name, without an instance.
    bool SelectModule(const wchar_t* name, const wchar_t* cacheKey);
    bool SelectRecord(const STDecoderModule* record, const wchar_t* cacheKey);
    bool NewInstance(const STNStdReport* report);
    void DeleteInstance();
    void Unload();

    bool IsLoaded() const;
    const wchar_t* GetName() const;
    const XStr& GetExtension() const;

    // The instance's entry points; 0 without an instance.
    uint32_t Get(const wchar_t* key, STDecoderQuery* query);
    uint32_t Set(const wchar_t* key, STDecoderQuery* query);
    uint32_t Open(STDecoderOpen* request);
    uint32_t Close(void* passOn);
    uint32_t DecodeBlock(STDecodeBlock* block);
    uint32_t SetPosition(uint64_t frame);
    uint32_t DeleteATag(const wchar_t* path, const wchar_t* names);
};

// The 13 module names, sorted with letter case significant.
void ListDecoderNames(XStrList& out);
// Every module's "Decodes" rows (extensions and format names, parallel, in
// table order); with filters, the open-dialog filter texts ("name  (*.a;
// *.b)\r*.a;*.b"), first "All Audio Files" when allFilesEntry is set.
void ListDecoderFileTypes(bool allFilesEntry, const void* reserved, XStrList* extensions, XStrList* formatNames,
                          XStrList* filters);

// Whether a path's extension is one any module decodes.
class SupportedExtensions {
public:
    struct Entry {
        XStr extension;
        XStr formatName;
    };

    SupportedExtensions();
    bool IsSupported(const wchar_t* path);
    const std::vector<Entry>& Entries() const { return entries; }

private:
    std::vector<Entry> entries;
    XStr lastHit;
};

// ---- encoder and DSP modules (none in this program) ----

using STModuleSlot = void (*)();

struct STEncoderModule {
    void* (*New)(const STNStdReport* report);
    uint32_t (*Delete)(void* instance);
    STModuleSlot Slots2to6[5];
    uint32_t (*Get)(void* instance, const wchar_t* key, STDecoderQuery* query);
    STModuleSlot Slot8;
    const wchar_t* Name;
};

struct STDSPModule {
    void* (*New)(const STNStdReport* report);
    uint32_t (*Delete)(void* instance);
    STModuleSlot Slots2to10[9];
    const wchar_t* Name;
};

int EncoderModuleCount();
const STEncoderModule* EncoderModuleRow(int index);
int DSPModuleCount();
const STDSPModule* DSPModuleRow(int index);

// A host of one encoder or DSP module: a copy of its record and an instance.
template <class Record, int (*Count)(), const Record* (*Row)(int)>
class clSnModuleHost {
public:
    Record record{};
    void* instance = nullptr;

    clSnModuleHost() = default;
    ~clSnModuleHost() { DeleteInstance(); }
    clSnModuleHost(const clSnModuleHost&) = delete;
    clSnModuleHost& operator=(const clSnModuleHost&) = delete;

    // The module of that exact name; false (nothing selected) when there is none.
    bool SelectModule(const wchar_t* name)
    {
        DeleteInstance();
        record = Record{};
        for (int i = 0; name && i < Count(); ++i) {
            const Record* r = Row(i);
            if (r && XStrEqualExact(r->Name, name)) {
                record = *r;
                return true;
            }
        }
        return false;
    }
    bool NewInstance(const STNStdReport* report)
    {
        static const STNStdReport silent{0, 0, 0};
        DeleteInstance();
        if (record.New)
            instance = record.New(report ? report : &silent);
        return instance != nullptr;
    }
    void DeleteInstance()
    {
        if (instance && record.Delete)
            record.Delete(instance);
        instance = nullptr;
    }
};

class clSnEncoder : public clSnModuleHost<STEncoderModule, EncoderModuleCount, EncoderModuleRow> {
public:
    // The "Extension" query and others through the record's Get slot.
    uint32_t Get(const wchar_t* key, STDecoderQuery* query)
    {
        return instance && record.Get ? record.Get(instance, key, query) : 0;
    }
};

class clSnDSP : public clSnModuleHost<STDSPModule, DSPModuleCount, DSPModuleRow> {};

void ListEncoderNames(XStrList& out);
void ListDSPNames(XStrList& out);
bool LoadEncoder(const wchar_t* name, clSnEncoder& encoder, const STNStdReport* report);
bool LoadDSP(const wchar_t* name, clSnDSP& dsp, const STNStdReport* report);
bool EncoderExists(const wchar_t* name);
XStr GetEncoderExtension(const wchar_t* name);
// The folder above the executable's folder, joined with "Resources", "bin"
// and the name.
XStr CodecBinaryPath(const wchar_t* name);
