/*
 * Turns the tags of several files into one set of box texts and one cover, and turns an edited box
 * or a new picture back into changes to files. combine() gathers the values and passes them
 * through editValue(); planEdit() goes the other way, from shown text to stored form, and picks
 * out the files that differ. pictureNames() yields names that coverChange() can take as removals.
 * Nothing here writes a file: the results go back to the caller.
 */
#include "idtags/files/CZAlbumEdit.h"

#include <cstdlib>
#include <strings.h>

#include "base/files/XPath.h"
#include "base/text/Crc32.h"
#include "tags/fields/FieldLists.h"

namespace {

const char* const kLoading = "<loading>";

// Each picture as the sum of the CRCs of its description (Windows-1252)
// and of its bytes.
std::vector<uint32_t> PictureSums(const SNTagRef& tag)
{
    std::vector<uint32_t> out;
    NTag* t = tag->tag();
    // Artwork is numbered from 1 and the first missing index ends the list, so the result holds
    // one sum per picture in the tag's order.
    for (int index = 1;; ++index) {
        XStr description, sub;
        STInternalTag* art = t->GetArtwork(index, description, sub);
        if (!art)
            break;
        const char* ansi = description.Ansi();
        const uint32_t d = Crc32(ansi, std::strlen(ansi));
        out.push_back(d + Crc32(art->Data.ptr, size_t(art->Data.size)));
    }
    return out;
}

std::string FirstValue(const SNTagRef& tag, const char* field)
{
    std::string v = tag->getTagString(field).value_or(std::string());
    // A carriage return separates the values of one field: "Ann\rBob" gives "Ann". A field the tag
    // lacks counts as an empty value.
    const size_t cr = v.find('\r');
    return cr == std::string::npos ? v : v.substr(0, cr);
}

}  // namespace

const std::array<CZAlbumField, CZAlbumEdit::kFieldCount>& CZAlbumEdit::fields()
{
    static const std::array<CZAlbumField, kFieldCount> table{{{"Album Artist", "album artist"},
                                                              {"Artist", "artist"},
                                                              {"Album", "album"},
                                                              {"Composer", "composer"},
                                                              {"Genre", "genre"},
                                                              {"Disc", "disc"},
                                                              {"Year", "year"},
                                                              {"Compilation", "compilation"}}};
    return table;
}

std::optional<size_t> CZAlbumEdit::fieldIndex(const std::string& field)
{
    for (size_t i = 0; i < kFieldCount; ++i)
        if (strcasecmp(fields()[i].field, field.c_str()) == 0 || strcasecmp(fields()[i].display, field.c_str()) == 0)
            return i;
    return std::nullopt;
}

CZAlbumEdit::Combined CZAlbumEdit::combine(const std::vector<SNTagRef>& tags)
{
    Combined out;
    if (tags.empty())
        return out;
    // Values: the first value of each file, "<different>" once any differs.
    for (size_t f = 0; f < kFieldCount; ++f) {
        std::string combined = FirstValue(tags[0], fields()[f].field);
        // Only the first value counts, but the box shows all of the first
        // file's values when every file agrees.
        std::string full = tags[0]->getTagString(fields()[f].field).value_or(std::string());
        // Files holding "Ann\rBob" and "Ann\rCy" agree, since only "Ann" is compared, and the box
        // then shows "Ann; Bob".
        for (size_t i = 1; i < tags.size(); ++i)
            if (FirstValue(tags[i], fields()[f].field) != combined) {
                full = SNTag::strDifferent();
                break;
            }
        out.texts[f] = editValue(fields()[f].field, full);
    }
    // Pictures: the same list, in the same order, in every file.
    const std::vector<uint32_t> reference = PictureSums(tags[0]);
    // Stops at the first file that differs, as each step sums all pictures of a file. Files
    // without pictures give equal, empty lists, and the cover then stays unset.
    for (size_t i = 1; i < tags.size() && !out.picturesDiffer; ++i)
        out.picturesDiffer = PictureSums(tags[i]) != reference;
    if (!out.picturesDiffer) {
        NTag* t = tags[0]->tag();
        for (int index = 1;; ++index) {
            XStr description, sub;
            STInternalTag* art = t->GetArtwork(index, description, sub);
            if (!art)
                break;
            // The first picture is the fallback; a later one described as the front cover replaces
            // it, and the last such picture wins.
            if (index == 1 || XStrCompare(description.p, L"Front Album Cover", 0, true) == 0)
                out.cover = std::string(reinterpret_cast<const char*>(art->Data.ptr), size_t(art->Data.size));
        }
    }
    return out;
}

std::string CZAlbumEdit::editValue(const std::string& field, const std::string& combinedValue)
{
    std::string text;
    for (char c : combinedValue) {
        if (c == '\r')
            text += "; ";
        else
            text += c;
    }
    // Only the compilation is reworded. The placeholders must leave before atoi(), which would
    // read "<loading>" as 0 and show "No".
    if (strcasecmp(field.c_str(), "compilation") != 0 || text == SNTag::strDifferent() || text == kLoading)
        return text;
    if (strcasecmp(text.c_str(), "yes") == 0)
        return "Yes";
    // "1" becomes "Yes"; "0", an empty value or text without a leading number becomes "No".
    return std::atoi(text.c_str()) == 0 ? "No" : "Yes";
}

std::optional<CZAlbumEdit::Plan> CZAlbumEdit::planEdit(const std::string& field, const std::string& text,
                                                       const std::vector<SNTagRef>& tags)
{
    // No plan means the box was not really edited; a plan with empty changes means that the files
    // already hold the value.
    if (text == SNTag::strDifferent() || text == kLoading)
        return std::nullopt;
    Plan plan;
    plan.stored = text;
    if (strcasecmp(field.c_str(), "compilation") == 0) {
        // The box offers Yes and No; the tag holds the number.
        if (strcasecmp(text.c_str(), "yes") == 0)
            plan.stored = "1";
        else if (strcasecmp(text.c_str(), "no") == 0)
            plan.stored = "0";
    } else if (!IsKnownTextField(XStr::FromUTF8(field.c_str()).p)) {
        plan.stored = SNTag::multiValFromDisplay(text);
    }
    for (size_t i = 0; i < tags.size(); ++i) {
        // A null tag counts as an empty value, and the whole value is compared, not just the first
        // one as in combine(). With "Yes" typed for the compilation, files holding "1", "0" and
        // nothing give stored "1" and changes {1, 2}.
        const std::string current = tags[i] ? tags[i]->getTagString(field).value_or(std::string()) : std::string();
        if (current != plan.stored)
            plan.changes.push_back(i);
    }
    return plan;
}

std::string CZAlbumEdit::promptText(const std::string& field, size_t count)
{
    return "Change " + field + " for these " + std::to_string(count) + " files?";
}

std::vector<std::string> CZAlbumEdit::pictureNames(const std::vector<SNTagRef>& tags)
{
    std::vector<std::string> names;
    for (const SNTagRef& tag : tags) {
        for (int64_t i = 0; i < tag->tagCount(); ++i) {
            const std::string name = tag->tagNameAt(i);
            if (!SNTag::elemIsAlbumArt(name))
                continue;
            bool seen = false;
            // Names differing only in letter case count as one; the spelling met first is
            // returned.
            for (const std::string& n : names)
                seen = seen || strcasecmp(n.c_str(), name.c_str()) == 0;
            if (!seen)
                names.push_back(name);
        }
    }
    return names;
}

FixTagsItem CZAlbumEdit::coverChange(const std::string& path, const std::vector<std::string>& removePictures,
                                     const std::string& bytes, bool saveUndo)
{
    FixTagsItem item;
    item.path = PathFromBytes(path.data(), path.size());
    for (const std::string& name : removePictures)
        item.removals.Add(XStr::FromUTF8(name.c_str()).p);
    // The length goes along because picture bytes may contain zeros. The name ends in the
    // description that combine() prefers as the cover.
    item.changes.AddBytes(L"_albumart_1_Front Album Cover", bytes.data(), int64_t(bytes.size()));
    item.saveUndo = saveUndo;
    return item;
}
