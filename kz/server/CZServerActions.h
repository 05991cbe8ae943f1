// Ready-made Cadenzio server actions: album matching by name, album art,
// table-of-contents look-up and tag-field suggestions.
#pragma once

#include <cstdint>

#include "base/text/XList.h"
#include "base/text/XMem.h"
#include "base/text/XStr.h"
#include "kz/server/CZServer.h"

class XEvent;

// One album of MatchAlbumsByNameRequest; ArtID receives the server's answer.
struct CZAlbumNameEntry
{
    XStr Name;
    int64_t Number = 0;  // low 32 bits are sent
    XStr ArtID;
};

// One disc of LookupTOCRequest; elements whose Result is empty are looked up.
struct CZTOCEntry
{
    XStr TOC;
    XStr Result;
};

// An abort event, when given, ends connecting and the exchange early.
CZServerResult MatchAlbumsByNameRequest(XObjNoName<CZAlbumNameEntry>& albums, XEvent* abort = nullptr);
CZServerResult ReturnAlbumArtRequest(const wchar_t* artId, int width, uint32_t* pictureWidth,
                                     uint32_t* pictureHeight, XMem& picture, XEvent* abort = nullptr);
CZServerResult LookupTOCRequest(XObjNoName<CZTOCEntry>& discs);
// Completions for a tag field; the list is empty on any failure or cancel.
void GetSuggestion(const wchar_t* field, const wchar_t* text, XStrList& suggestions,
                   XEvent* cancel);
