// The Discogs readers over any bytes: the search reply and a release read
// into the 99 track slots. A release never fills more slots than there are,
// fills none when its track list is too long, leaves the slots after the
// last filled one empty, and groups the filled ones into discs that hold
// every one of them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "art/lookup/DiscogsLookup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ParseDiscogsSearchReply(data, size);
    std::unique_ptr<XJSON::AnyType> release(XJSON::Parse(DecodeReplyText(data, size)));
    if (!release)
        return 0;
    DiscogsPictureUrl(release.get());
    std::vector<DiscogsTrackRecord> slots = NewDiscogsSlots();
    XMem picture;
    AssignMem(picture, "P", 1);
    const bool fitted = FillDiscogsSlots(release.get(), slots, picture);
    if (slots.size() != size_t(kDiscogsSlots))
        std::abort();
    size_t filled = 0;
    while (filled < slots.size() && slots[filled].Tags.Count() > 0)
        ++filled;
    for (size_t i = filled; i < slots.size(); ++i)
        if (slots[i].Tags.Count() != 0)
            std::abort();
    if (!fitted && filled != 0)
        std::abort();
    for (size_t i = 0; i < filled; ++i)
        if (!slots[i].Tags.Find(kDiscogsPictureField) || slots[i].TrackNumber == 0)
            std::abort();
    std::vector<DiscogsDisc> discs;
    GroupDiscogsSlots(slots, discs);
    size_t grouped = 0;
    for (const DiscogsDisc& d : discs)
        grouped += d.Tracks.size();
    if (grouped != filled)
        std::abort();
    return 0;
}
