/*
 * Joins the option rows and the codec list into one table and tells for a row what it is and where
 * its item lies. dataInit has to run first, and again after a show flag changes, because the flags
 * take effect only there.
 */
#include "ui/codecs/SNCConfigPanelCodecs.h"

#include "base/settings/XRegistryTransaction.h"

void SNCConfigPanelCodecs::dataInit(const std::string& appVersion) {
    mPart1.showEncoders = showEncoders;
    mPart1.showDecodingOptions = showDecodingOptions;
    mPart1.showTaggingOptions = showTaggingOptions;
    mPart1.dataInit();
    mPart2.reset();
    if (showCodecList) {
        mPart2.emplace();
        mPart2->prepareData(appVersion);
    }
}

size_t SNCConfigPanelCodecs::numberOfRows() const {
    return mPart1.rows().size() + (mPart2 ? mPart2->numberOfRows() : 0);
}

SNCConfigPanelCodecs::RowRef SNCConfigPanelCodecs::row(size_t row) const {
    const size_t options = mPart1.rows().size();
    if (row < options) {
        // Indexed by the numeric value of SNCCodecOptionRow::Kind, so the order here must follow
        // that enum.
        static const RowKind kKinds[] = {RowKind::Separator, RowKind::Label, RowKind::Header, RowKind::Combo};
        return RowRef{kKinds[size_t(mPart1.rows()[row].kind)], row};
    }
    if (!mPart2)
        return RowRef{};
    // The list counts its rows from 0 again. With 5 option rows and 2 encoders, table row 7 is
    // list row 2, which is encoder 1 because the encoder range starts at 1.
    const size_t r = row - options;
    if (mPart2->headerTitle(r))
        return RowRef{RowKind::ListHeader, r};
    if (mPart2->decoderRange().contains(r))
        return RowRef{RowKind::Decoder, r - mPart2->decoderRange().location};
    if (mPart2->encoderRange().contains(r))
        return RowRef{RowKind::Encoder, r - mPart2->encoderRange().location};
    return RowRef{};
}

double SNCConfigPanelCodecs::rowHeight(RowKind kind, double lineHeight, double headerHeight) {
    switch (kind) {
    case RowKind::Header:
        return headerHeight;
    case RowKind::ListHeader:
        return 2 * lineHeight + headerHeight;
    case RowKind::Decoder:
    case RowKind::Encoder:
        return 56;
    default:
        return lineHeight;
    }
}

bool SNCConfigPanelCodecs::apply() const {
    XRegistryTransaction transaction;
    mPart1.apply(transaction);
    return transaction.Commit();
}
