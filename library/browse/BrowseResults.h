// What one browse call answers: the containers below the node the user
// opened (further nodes, each with the object class that tells the panel
// which view to use, and its cover) and the items (tracks, each pointing at
// its library record and its cover). A result refers to the engine's nodes
// by index only, so it stays valid while the node table grows.
#pragma once

#include <cstdint>

#include "base/text/XList.h"
#include "base/text/XStr.h"

struct STBrowseContainer {
    XStr ObjClass;           // an object class of the browse engine, or "file.system.browse" for folders
    uint32_t NodeIndex = 0;  // what to hand back to Browse when the user opens it (a folder index for folders)
    uint32_t ArtIndex = 0;   // its cover in the art cache (0 = none)
};

struct STBrowseItem {
    uint32_t Value1;  // the track's FileIndexIDX (position of its record in the index records)
    uint32_t Value2;  // the track's ArtIndex
};

// Element names are the display texts; two elements may carry the same name.
struct STBrowseResults {
    XObj<STBrowseContainer> Containers;
    XObj<STBrowseItem> Items;  // destroyed first

    // A new container with an empty class and zero values under that name,
    // inserted at a position (-1 or past the end appends) and made active.
    STBrowseContainer* AddContainer(const wchar_t* name, int64_t position = -1)
    {
        return Containers.New(name, true, position);
    }
    // The same for an item (both values 0).
    STBrowseItem* AddItem(const wchar_t* name, int64_t position = -1) { return Items.New(name, true, position); }
};
