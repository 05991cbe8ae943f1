#include "tags/vorbis/VorbisComments.h"

#include "base/settings/XRegistry.h"
#include "base/text/Base64.h"
#include "base/text/XList.h"
#include "tags/fields/FieldLists.h"
#include "tags/model/CDToc.h"
#include "tags/model/NTag.h"
#include "tags/picture/ImageInfo.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const wchar_t* const kTaggingKey = L"Software\\Velmora\\Sonalto\\Tagging";
const wchar_t* const kUndefinedPicture = L"_Undefined";

bool Option(const wchar_t* name)
{
    return XRegistry::GetDWORD(name, L"HKCU", kTaggingKey) != 0;
}

bool Is(const XStr& name, const wchar_t* what)
{
    return XStrEqualNoCase(name.p, what);
}

// Removes comment i in place; the vendor string is never touched.
void RemoveComment(vorbis_comment* vc, int i)
{
    free(vc->user_comments[i]);
    for (int j = i; j + 1 < vc->comments; ++j) {
        vc->user_comments[j] = vc->user_comments[j + 1];
        vc->comment_lengths[j] = vc->comment_lengths[j + 1];
    }
    --vc->comments;
    vc->user_comments[vc->comments] = nullptr;
    vc->comment_lengths[vc->comments] = 0;
}

XStr CommentText(const vorbis_comment* vc, int i)
{
    if (!vc->user_comments[i])
        return XStr();
    return XStr::FromUTF8Bytes(vc->user_comments[i], size_t(vc->comment_lengths[i]));
}

// The name of comment i with its "=", decoded alone, so that a picture
// comment of megabytes is not decoded whole to compare its name. Empty when
// the comment has no "=".
XStr CommentName(const vorbis_comment* vc, int i)
{
    const char* text = vc->user_comments[i];
    if (!text || vc->comment_lengths[i] <= 0)
        return XStr();
    const void* eq = memchr(text, '=', size_t(vc->comment_lengths[i]));
    if (!eq)
        return XStr();
    return XStr::FromUTF8Bytes(text, size_t(static_cast<const char*>(eq) - text) + 1);
}

// Removes, last to first, every comment of that name.
void RemoveMatching(vorbis_comment* vc, const XStr& nameWithEquals)
{
    for (int i = vc->comments - 1; i >= 0; --i) {
        const XStr name = CommentName(vc, i);
        if (!name.IsEmpty() && VorbisFieldNameMatches(nameWithEquals.p, name.p))
            RemoveComment(vc, i);
    }
}

uint32_t BE32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void PutBE32(std::string& b, uint32_t v)
{
    for (int i = 3; i >= 0; --i)
        b += char((v >> (8 * i)) & 0xFF);
}

}  // namespace

void LoadVorbisCommentMap(XStr& name, bool toVorbis)
{
    if (toVorbis) {
        if (Is(name, L"Track") && !Option(L"OGGVCMap_Track"))
            name = L"TRACKNUMBER";
        else if (Is(name, L"disc") && !Option(L"OGGVCMap_Disc"))
            name = L"DISCNUMBER";
        else if (Is(name, L"label") && Option(L"OGGVCMap_Label1"))
            name = L"Organization";
        else if (Is(name, L"Year") && !Option(L"OGGVCMap_Year"))
            name = L"Date";
        else if (Is(name, L"Comment") && Option(L"OGGVCMap_Comment1"))
            name = L"Description";
        else if (Is(name, L"Conductor") && Option(L"OGGVCMap_Conductor1"))
            name = L"Performer";
        else if (Is(name, L"Album Artist") && !Option(L"OGGVCMap_AlbumArtist"))
            name = L"ALBUMARTIST";
        if (Option(L"OggTagForceUppercase"))
            name = name.ToUpper();
        name.Replace(L"=", L"_");
        return;
    }
    if (Is(name, L"TRACKNUMBER"))
        name = L"Track";
    else if (Is(name, L"DISCNUMBER"))
        name = L"Disc";
    else if (Is(name, L"ORGANIZATION") && Option(L"OGGVCMap_Label1"))
        name = L"Label";
    else if (Is(name, L"DATE"))
        name = L"Year";
    else if (Is(name, L"Description") && Option(L"OGGVCMap_Comment1"))
        name = L"Comment";
    else if (Is(name, L"PERFORMER") && Option(L"OGGVCMap_Conductor1"))
        name = L"Conductor";
    else if (Is(name, L"ALBUMARTIST") || Is(name, L"ALBUM ARTIST"))
        name = L"Album Artist";
}

bool VorbisFieldNameMatches(const wchar_t* nameWithEquals, const wchar_t* comment)
{
    if (!nameWithEquals || !comment)
        return false;
    XStr name(nameWithEquals), text(comment);
    name.Replace(L"ALBUM ARTIST", L"ALBUMARTIST");
    text.Replace(L"ALBUM ARTIST", L"ALBUMARTIST");
    return XStrCompare(text.p, name.p, -1, true) == 0;
}

void RemoveVorbisComments(vorbis_comment* vc, const wchar_t* names)
{
    if (!vc)
        return;
    if (!names || !*names) {
        for (int i = 0; i < vc->comments; ++i)
            free(vc->user_comments[i]);
        free(vc->user_comments);
        free(vc->comment_lengths);
        vc->user_comments = nullptr;
        vc->comment_lengths = nullptr;
        vc->comments = 0;
        return;
    }
    for (const wchar_t* p = names; *p; p += wcslen(p) + 1) {
        XStr name(p);
        LoadVorbisCommentMap(name, true);
        if (XStrCompare(name.p, L"_albumart_", -1, true) == 0)
            name = L"METADATA_BLOCK_PICTURE";
        name.Append(L"=");
        RemoveMatching(vc, name);
    }
}

std::string CanonicalVorbisComments(const vorbis_comment* vc)
{
    std::string out;
    if (!vc)
        return out;
    auto put = [&out](const char* p, size_t n) {
        out += std::to_string(n);
        out += ':';
        out.append(p, n);
    };
    put(vc->vendor ? vc->vendor : "", vc->vendor ? strlen(vc->vendor) : 0);
    // Field name (upper-cased) -> its comments in order.
    std::vector<std::pair<std::string, std::vector<std::string>>> fields;
    for (int i = 0; i < vc->comments; ++i) {
        const char* text = vc->user_comments ? vc->user_comments[i] : nullptr;
        const size_t n = text ? size_t(vc->comment_lengths[i]) : 0;
        const void* eq = text ? memchr(text, '=', n) : nullptr;
        std::string name(text ? text : "", eq ? size_t(static_cast<const char*>(eq) - text) : n);
        for (char& c : name)
            if (c >= 'a' && c <= 'z')
                c = char(c - 'a' + 'A');
        auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == name; });
        if (it == fields.end())
            it = fields.insert(fields.end(), {name, {}});
        // Field names are case-blind: "Date=" says what "DATE=" says.
        it->second.push_back(name + std::string(text ? text + name.size() : "", n - name.size()));
    }
    std::sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, comments] : fields)
        for (const std::string& c : comments)
            put(c.data(), c.size());
    return out;
}

bool DecodeVorbisPictureBlock(const char* base64, size_t length, VorbisPictureBlock& out, bool* longEnough)
{
    if (longEnough)
        *longEnough = false;
    if (!base64)
        return false;
    // Four characters give at most three bytes.
    size_t room = length / 4 * 3 + 3;
    XMem block;
    if (!block.SetSize(room))
        return false;
    if (!Base64Decode(base64, int64_t(length), block.ptr, &room))
        return false;
    const uint64_t L = room;
    const uint8_t* b = block.ptr;
    if (longEnough)
        *longEnough = L >= 5;
    if (L <= 8)
        return false;
    const uint64_t m = BE32(b + 4);
    if (m + 8 + 4 > L)
        return false;
    const uint64_t d = BE32(b + 8 + m);
    if (12 + m + d + 20 > L)
        return false;
    const uint8_t* f = b + 12 + m + d;
    const uint64_t n = BE32(f + 16);
    if (32 + m + d + n > L)
        return false;
    out.type = BE32(b);
    out.mime = XStr::FromASCIIBytes(reinterpret_cast<const char*>(b + 8), size_t(m));
    out.description = XStr::FromUTF8Bytes(reinterpret_cast<const char*>(b + 12 + m), size_t(d));
    out.width = BE32(f);
    out.height = BE32(f + 4);
    out.depth = BE32(f + 8);
    out.colours = BE32(f + 12);
    return out.data.Set(f + 20, n);
}

std::string EncodeVorbisPictureBlock(const VorbisPictureBlock& p)
{
    std::string b;
    std::string mime = p.mime.UTF8();
    std::string desc = p.description.UTF8();
    PutBE32(b, p.type);
    PutBE32(b, uint32_t(mime.size()));
    b += mime;
    PutBE32(b, uint32_t(desc.size()));
    b += desc;
    PutBE32(b, p.width);
    PutBE32(b, p.height);
    PutBE32(b, p.depth);
    PutBE32(b, p.colours);
    PutBE32(b, uint32_t(p.data.dataLength));
    b.append(reinterpret_cast<const char*>(p.data.ptr), size_t(p.data.dataLength));
    std::string text(Base64EncodedSize(b.size(), Base64NoLineBreaks) + 1, '\0');
    size_t len = text.size();
    if (!Base64Encode(b.data(), b.size(), text.data(), &len, Base64NoLineBreaks, true))
        return std::string();
    text.resize(len);
    return text;
}

namespace {

bool HasData(const STInternalTag* e)
{
    return e && e->Data.ptr && e->Data.size > 0;
}

// "3" + "/" + total unless the field already holds a total.
void JoinTotal(NTag& out, const wchar_t* findName, const wchar_t* addName, const XStr& total)
{
    if (total.IsEmpty())
        return;
    STInternalTag* e = out.Find(findName);
    if (!e)
        e = out.Add(addName, L"");
    if (e && e->Value.FindChar(L'/') == 0) {
        e->Value.Append(L"/");
        e->Value.Append(total.p);
    }
}

bool AllDigits(const XStr& text)
{
    for (const wchar_t* p = text.p; *p; ++p)
        if (*p < L'0' || *p > L'9')
            return false;
    return true;
}

// "3/12" in a number field becomes the number and a separate total field
// ("/12" the total alone). Any other text stays as it is: split, it would
// not read back the same.
void SplitTotal(NTag& tags, const wchar_t* field, const wchar_t* totalField)
{
    XStr value = tags.GetValue(field);
    const int slash = value.FindChar(L'/');
    if (value.IsEmpty() || slash == 0)
        return;
    const XStr number = value.Left(slash - 1);
    const XStr total = value.Mid(slash + 1);
    if (!AllDigits(number) || total.IsEmpty() || !AllDigits(total))
        return;
    tags.RemoveAll(field);
    tags.RemoveAll(totalField);
    if (!number.IsEmpty())
        tags.Add(field, number.p);
    tags.Add(totalField, total.p);
}

const char* PictureMime(const XMem& data)
{
    const uint8_t* b = data.ptr;
    const uint64_t n = data.size;
    if (n >= 8 && memcmp(b, "\x89PNG\r\n\x1A\n", 8) == 0)
        return "image/png";
    if (n >= 6 && (memcmp(b, "GIF87a", 6) == 0 || memcmp(b, "GIF89a", 6) == 0))
        return "image/gif";
    if (n >= 2 && b[0] == 0xFF && (b[1] == 0xD8 || b[1] == 0xFE))
        return "image/jpeg";
    return "";
}

}  // namespace

void VorbisCommentsToTags(NTag& out, const vorbis_comment* vc)
{
    out.Clear();
    if (!vc)
        return;
    NTag pictures;
    XStr trackTotal, discTotal;
    const auto addPicture = [&](const char* base64, size_t length) {
        VorbisPictureBlock block;
        // A picture without bytes is nothing to show or write back.
        if (!DecodeVorbisPictureBlock(base64, length, block) || block.data.dataLength == 0)
            return;
        XStr picture = XStrFormat(L"%s%i", kTagArtPrefix, int(pictures.Count() + 1));
        // Type 0 ("other") and types beyond the table have no name of
        // their own; "Undefined" keeps them apart from front covers.
        const XStr typeName = PictureTypeToArtName(int(block.type));
        picture.Append(typeName.IsEmpty() ? kUndefinedPicture : typeName.p);
        if (!block.description.IsEmpty()) {
            picture.Append(kTagArtSubDesc);
            picture.Append(block.description.p);
        }
        pictures.AddBytes(picture.p, block.data.ptr, int64_t(block.data.dataLength));
    };
    for (int i = 0; i < vc->comments; ++i) {
        // A picture's base64 text (often megabytes) is decoded from the
        // comment's bytes as they are, not turned into wide text and back;
        // only text that is not plain ASCII in one line takes the long way.
        if (vc->user_comments[i] && vc->comment_lengths[i] > 0) {
            const char* text = vc->user_comments[i];
            const size_t size = size_t(vc->comment_lengths[i]);
            const char* eq = static_cast<const char*>(memchr(text, '=', size));
            XStr name = CommentName(vc, i);
            if (eq && eq > text && name.Length() > 1) {
                name = name.Left(name.Length() - 1);
                LoadVorbisCommentMap(name, false);
                const char* value = eq + 1;
                const size_t length = size - size_t(value - text);
                if (Is(name, L"METADATA_BLOCK_PICTURE") &&
                    std::all_of(value, value + length, [](char c) { return c != '\r' && uint8_t(c) < 0x80; })) {
                    addPicture(value, length);
                    continue;
                }
            }
        }
        XStr text = CommentText(vc, i);
        int eq = text.FindChar(L'=');
        if (text.IsEmpty() || eq == 0)
            continue;
        XStr name = text.Left(eq - 1);
        XStr value = text.Mid(eq + 1);
        LoadVorbisCommentMap(name, false);
        // CR separates values in a tag set: a value holding CRs is read as
        // the values between them, which is how it is written back (as
        // several comments), except in fields that hold text with lines.
        if (!IsKnownTextField(name.p) && value.FindChar(L'\r') != 0) {
            XStrList pieces;
            pieces.Split(value.p, L"\r");
            XStr joined;
            for (int64_t k = 0; k < pieces.Count(); ++k) {
                if (pieces[k].IsEmpty())
                    continue;
                if (!joined.IsEmpty())
                    joined.Append(L"\r");
                joined.Append(pieces[k].p);
            }
            value = joined;
        }
        // Numbers and totals are one value each: the first.
        if (Is(name, L"Track") || Is(name, L"Disc") || Is(name, L"TotalTracks") || Is(name, L"TrackTotal") ||
            Is(name, L"TotalDiscs") || Is(name, L"DiscTotal")) {
            const int cr = value.FindChar(L'\r');
            if (cr != 0)
                value = value.Left(cr - 1);
        }
        if (value.IsEmpty())
            continue;
        if (Is(name, L"CDTOC")) {
            // One table of contents: the first.
            if (out.IndexOf(kTagCDToc) >= 0)
                continue;
            // A text that gives no table a disc can have is left out: the
            // comments are edited in place, so it stays as it is.
            CDTocRecord record;
            if (!CDTocFromTagText(value.p, record))
                continue;
            AddCDTocElement(out, value);
            continue;
        }
        if (Is(name, L"METADATA_BLOCK_PICTURE")) {
            const std::string base64 = value.UTF8();
            addPicture(base64.data(), base64.size());
            continue;
        }
        // A track or disc number and a rating are one value each: the
        // first (the others stay in the comments through writes of other
        // fields).
        if ((Is(name, L"Track") || Is(name, L"Disc") || Is(name, L"rating")) && out.IndexOf(name.p) >= 0)
            continue;
        if (out.IndexOf(name.p) >= 0) {
            XStr joined = out.TakeValue(name.p);
            joined.Append(L"\r");
            joined.Append(value.p);
            value = joined;
        }
        if (Is(name, L"rating")) {
            // The tag's 0-5 scale made 0-10; a number no rating comes near
            // (or none) reads as 0.
            const double twice = value.ToDouble() * 2;
            value = XStr::FromInt64(std::isfinite(twice) && std::fabs(twice) < 1e15 ? int64_t(twice) : 0);
            out.Add(name.p, value.p);
        } else if (Is(name, L"TotalTracks") || Is(name, L"TrackTotal")) {
            trackTotal = value;
        } else if (Is(name, L"TotalDiscs") || Is(name, L"DiscTotal")) {
            discTotal = value;
        } else {
            out.Add(name.p, value.p);
        }
    }
    out.Merge(pictures, false);
    JoinTotal(out, L"tracK", L"tracK", trackTotal);
    JoinTotal(out, L"disC", L"disc", discTotal);
}

bool TagsToVorbisComments(vorbis_comment* vc, const NTag& tags)
{
    if (!vc)
        return false;
    NTag copy(tags);
    copy.RemoveInternalEntries(kKeepCDToc | kKeepArtwork);
    if (copy.Count() == 0)
        return false;

    // A field the set gives as the comments read leaves them as they are:
    // the tags hold some in fewer values than there are (a second table of
    // contents, track numbers, ratings, totals, comments joined into one
    // text) and would write them back so. Pictures alike, as one field.
    NTag present;
    VorbisCommentsToTags(present, vc);
    const auto isPicture = [](const STInternalTag* e) { return TagNameStartsWith(e->Name.p, kTagArtPrefix); };
    bool picturesSame = true;
    for (int64_t i = 0, k = 0; picturesSame && (i < copy.Count() || k < present.Count());) {
        if (i < copy.Count() && !(isPicture(copy.GetAt(i)) && HasData(copy.GetAt(i)))) {
            ++i;
        } else if (k < present.Count() && !isPicture(present.GetAt(k))) {
            ++k;
        } else {
            picturesSame = i < copy.Count() && k < present.Count() &&
                           XStrEqualExact(copy.GetAt(i)->Name.p, present.GetAt(k)->Name.p) &&
                           copy.GetAt(i)->Data == present.GetAt(k)->Data;
            ++i;
            ++k;
        }
    }
    {
        const NTag fields(copy);
        for (int64_t i = copy.Count() - 1; i >= 0; --i) {
            const STInternalTag* e = copy.GetAt(i);
            if (isPicture(e) ? picturesSame
                             : (present.IndexOf(e->Name.p) >= 0 && present.SameElements(fields, e->Name.p)))
                copy.RemoveAt(i);
        }
    }

    for (int64_t i = 0; i < copy.Count(); ++i) {
        STInternalTag* e = copy.GetAt(i);
        if (Is(e->Name, L"rating"))
            e->Value = XStr::FromDouble(double(e->Value.ToInt64()) * 0.5, 1, false);
    }
    SplitTotal(copy, L"Track", L"TRACKTOTAL");
    SplitTotal(copy, L"Disc", L"DISCTOTAL");

    const bool noPictures = Option(L"OGGVC_AlbumArt");
    if (!noPictures) {
        for (int64_t i = 0; i < copy.Count(); ++i) {
            STInternalTag* e = copy.GetAt(i);
            if (TagNameStartsWith(e->Name.p, kTagArtPrefix) && HasData(e)) {
                RemoveMatching(vc, XStr(L"METADATA_BLOCK_PICTURE="));
                break;
            }
        }
    }

    for (int64_t i = 0; i < copy.Count(); ++i) {
        STInternalTag* e = copy.GetAt(i);
        XStr name = e->Name;
        LoadVorbisCommentMap(name, true);
        XStr value = e->Value;
        bool picture = false;
        const bool toc = Is(e->Name, kTagCDToc);
        if (toc) {
            name = L"CDTOC";
            value = CDTocTextToWrite(*e, false);
        } else if (TagNameStartsWith(e->Name.p, kTagArtPrefix) && HasData(e) && !noPictures) {
            VorbisPictureBlock block;
            XStr description, subDescription;
            NTag::ParseArtworkName(e->Name.p, description, subDescription);
            block.type = Is(description, kUndefinedPicture + 1) ? 0 : uint32_t(ArtNameToPictureType(description.p));
            block.mime = XStr(PictureMime(e->Data), false);
            block.description = subDescription;
            XBitmapInfo info = GetImageInfo(e->Data.ptr, e->Data.size);
            block.width = uint32_t(info.Width);
            block.height = uint32_t(info.Height);
            // Readers check the block: a size needs its colour depth too
            // (all four zero stays valid when the picture is not known).
            block.depth = info.Width > 0 ? uint32_t(info.BitsPerPixel) : 0;
            if (info.Type == 3)
                block.colours = uint32_t(1) << std::min(info.BitsPerPixel, 8);
            if (!block.data.Set(e->Data.ptr, e->Data.size))
                continue;
            std::string text = EncodeVorbisPictureBlock(block);
            if (text.empty())
                continue;
            value = XStr(text.c_str(), false);
            name = L"METADATA_BLOCK_PICTURE";
            picture = true;
        }
        if (value.IsEmpty())
            continue;
        if (!picture) {
            XStr match = name;
            match.Append(L"=");
            RemoveMatching(vc, match);
        }
        XStrList pieces;
        if (picture || toc || IsKnownTextField(e->Name.p))
            pieces.Add(value.p, 0);
        else
            pieces.Split(value.p, L"\r");
        // Names are read as UTF-8: they go back the same way.
        std::string tag = name.UTF8();
        for (int64_t k = 0; k < pieces.Count(); ++k)
            vorbis_comment_add_tag(vc, tag.c_str(), pieces.GetAt(k)->UTF8());
    }
    return true;
}
