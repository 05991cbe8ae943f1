// The option rows of the codec options panel: every decoder (and encoder)
// module describes its own settable options through its Get entry point,
// asked with "ID Tag Options" and "Options" for every option and value
// number below 1000.  The rows are headers, module labels, separators and
// one pop-up row per option; a chosen value is stored as its index under
// the settings key the module named, where the module reads it on its next
// open.  Nothing here draws: ui/qt shows the rows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class XRegistryTransaction;

struct SNCCodecOptionRow {
    enum class Kind { Separator, Label, Header, Combo };
    Kind kind = Kind::Separator;
    std::string title;
    // Combo rows: the settings key ("Tagging\Mp3TagDefault"), the value texts
    // in the module's order and the index chosen.
    std::string internalName;
    std::vector<std::string> values;
    uint32_t selectedIdx = 0;

    // Only the pop-up rows take input.
    bool interactive() const { return kind == Kind::Combo; }
};

class SNCCodecOptions {
public:
    static constexpr uint32_t kMaxOptions = 1000;
    static constexpr uint32_t kMaxValues = 1000;

    bool showEncoders = true;
    bool showDecodingOptions = true;
    bool showTaggingOptions = true;

    // Builds the rows from the modules and reads the stored choices (any
    // thread: it asks every module and reads the settings store).
    void dataInit();
    const std::vector<SNCCodecOptionRow>& rows() const { return mData; }
    std::vector<SNCCodecOptionRow>& rows() { return mData; }

    // Queues every pop-up row's index (changed or not) under its key; the
    // caller commits the transaction, so the values land together or not at
    // all.
    void apply(XRegistryTransaction& transaction) const;

    // Where a settings key of a module lands: the key under the family key
    // (without a trailing "\") and the value name.
    struct StoredAt {
        std::wstring key;
        std::wstring name;
    };
    static StoredAt storedAt(const std::string& internalName);
    // The index stored for a key; 0 when missing.
    static uint32_t storedIndex(const std::string& internalName);

private:
    std::vector<SNCCodecOptionRow> mData;
};
