// The codec options panel's one table: the option rows first, then the
// codec list, and the commit of the options in one settings transaction.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "ui/codecs/SNCCodecOptions.h"
#include "ui/codecs/SNCCodecsList.h"

class SNCConfigPanelCodecs {
public:
    bool showEncoders = true;
    bool showDecodingOptions = true;
    bool showTaggingOptions = true;
    bool showCodecList = true;

    // What one row of the joined table is.
    enum class RowKind { Separator, Label, Header, Combo, ListHeader, Decoder, Encoder, None };
    struct RowRef {
        RowKind kind = RowKind::None;
        size_t index = 0;  // in the option rows, or in the decoder or encoder items
    };

    // Gathers both parts (any thread).
    void dataInit(const std::string& appVersion);

    size_t numberOfRows() const;
    RowRef row(size_t row) const;
    // Rows are as high as a line of the option rows (lineHeight), a header
    // (headerHeight) or a codec list item; the list's header keeps two lines
    // of space above its band.
    static double rowHeight(RowKind kind, double lineHeight, double headerHeight);

    SNCCodecOptions& options() { return mPart1; }
    const SNCCodecOptions& options() const { return mPart1; }
    const std::optional<SNCCodecsList>& codecsList() const { return mPart2; }

    // Every option's index in one transaction: all are stored or none.
    bool apply() const;

private:
    SNCCodecOptions mPart1;
    std::optional<SNCCodecsList> mPart2;
};
