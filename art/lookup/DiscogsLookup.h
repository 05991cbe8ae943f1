// The Discogs lookup: finds a release by artist and album, reads its track
// list into per-track tag sets and attaches its main picture; the art
// search keeps just the picture. The consumer key and secret are settings
// ("Art-DiscogsKey", "Art-DiscogsSecret"): without them the source asks
// nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "art/lookup/ArtSearch.h"
#include "base/settings/XJSON.h"
#include "base/system/StdReport.h"
#include "tags/model/NTag.h"

inline constexpr int kDiscogsSlots = 99;
inline constexpr const wchar_t* kDiscogsPictureField = L"_albumart_1_Front Album Cover";
inline constexpr const wchar_t* DiscogsTrackTitleFallback = L"Hidden First Track (ability to rip depends on CD drive)";

struct DiscogsTrackRecord
{
    uint32_t TrackNumber = 0;
    NTag Tags;
};

struct DiscogsDisc
{
    XStr Name = L"Discogs";
    std::vector<NTag> Tracks;
};

// Trace sinks (may be null) and the abort event of one lookup.
struct DiscogsReport
{
    const STNStdReport* sinks = nullptr;
    XEvent* abort = nullptr;
};

XStr NormaliseDiscogsName(const XStr& text);
XStr SplitMultiArtist(const XStr& text);
XStr StripDisambiguationNumber(const XStr& text);
void SetTagIfNotEmpty(NTag& tag, const wchar_t* field, const XStr& value);

// 99 slots numbered 1 to 99.
std::vector<DiscogsTrackRecord> NewDiscogsSlots();
// The "resource_url" of the first search result; empty when none.
XStr ParseDiscogsSearchReply(const uint8_t* body, size_t length);
// The picture address of a release ("primary" first, else the first image).
XStr DiscogsPictureUrl(XJSON::AnyType* release);
// Fills the slots from a parsed release; picture (may be empty) goes on
// every filled slot. False when the track list has more than 99 entries.
bool FillDiscogsSlots(XJSON::AnyType* release, std::vector<DiscogsTrackRecord>& slots, const XMem& picture);

bool LookupDiscogsResource(const DiscogsReport& report, std::vector<DiscogsTrackRecord>& slots, const XStr& url);
bool LookupDiscogs(const DiscogsReport& report, std::vector<DiscogsTrackRecord>& slots, const XStr& artist,
                   const XStr& album);
void LookupDiscogsDiscs(const XStr& artist, const XStr& album, std::vector<DiscogsDisc>& out,
                        const DiscogsReport& report);
// Groups filled slots into discs, a new disc whenever "Disc" changes.
void GroupDiscogsSlots(std::vector<DiscogsTrackRecord>& slots, std::vector<DiscogsDisc>& out);
void LookupDiscogsArt(const XStr& searchText, std::vector<XMem>& out, XEvent* abort);
void SearchDiscogsArt(const std::shared_ptr<STAAInstance>& instance, XEvent& stop);

// Posts four CD tables of contents (after one leading byte, 804 bytes
// each) to the server for a Discogs lookup by disc; the reply is dropped.
// False when the description is too short or the post failed.
bool SendTocForDiscogsLookup(const uint8_t* description, size_t length);
