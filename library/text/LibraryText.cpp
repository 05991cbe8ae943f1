/*
 * Turns tags, track lengths and paths into the texts by which the library matches and shows them.
 * Both album keys join artist and album, swap the separator for a marker that survives later
 * filtering, and turn it into "-" at the end; one filters hard, the other keeps punctuation and
 * adds disc and extras. The remaining functions stand alone: artist matching, codec names, display
 * paths, timestamps and raw tag bytes. The folding table is the only state they share, built once
 * and then only read.
 */
#include "library/text/LibraryText.h"

#include "base/files/XPath.h"
#include "base/process/CommandLine.h"
#include "tags/fields/FieldLists.h"
#include "tags/model/NTag.h"

#include <cstring>
#include <ctime>
#include <cwchar>
#include <string>
#include <unordered_map>

namespace {

const wchar_t* const kQualityName = L"Audio Quality";
// Lower-case ASCII letters and digits only, so the marker passes unchanged through ToLower, letter
// folding and the alphanumeric filter of NormaliseAlbumKey. Any other character in it would be
// lost there, and JoinKeyParts could no longer split.
const wchar_t* const kMarker = L"1acac2";
const wchar_t* const kAlbumSeparator = L" - ";

// Letter and replacement, pair after pair; the first pair of a letter counts.
const wchar_t kFoldTable[] =
    L"ÁAĂAẮAẶAẰAẲAẴAǍAÂAẤAẬAẦAẨAẪAÄAẠAÀAẢAĀAĄAÅAǺAÃAÆAǼAḄBƁBʚBɞBĆCČCÇCĈCĊCƆCʗCĎDḒDḌDƊDḎDǲDǅDĐDÐDǱDǄDÉEĔEĚEÊEẾEỆEỀEỂEỄEËEĖEẸEÈEẺEĒEĘEẼEƐEƏEƑFǴGĞGǦGĢGĜGĠGḠGʛGḪHĤHḤHĦHÍIĬIǏIÎIÏIİIỊIÌIỈIĪIĮIĨIĲIĴJĶKḲKƘKḴKĹLȽLĽLĻLḼLḶLḸLḺLĿLǈLŁLǇLḾMṀMṂMŃNŇNŅNṊNṄNṆNǸNƝNṈNǋNÑNǊNÓOŎOǑOÔOỐOỘOỒOỔOỖOÖOỌOŐOÒOỎOƠOỚOỢOỜOỞOỠOŌOƟOǪOØOǾOÕOŒOɶOÞPŔRŘRŖRṘRṚRṜRṞRʁRŚSŠSŞSŜSȘSṠSṢSẞSŤTŢTṰTȚTṬTṮTŦTÞTÐTÚUŬUǓUÛUÜUǗUǙUǛUǕUỤUŰUÙUỦUƯUỨUỰUỪUỬUỮUŪUŲUŮUŨUẂWŴWẄWẀWʬWÝYŶYŸYẎYỴYỲYƳYỶYȲYỸYŹZŽZŻZẒZẔZƵZáaăaắaặaằaẳaẵaǎaâaấaậaầaẩaẫaäaạaàaảaāaąaåaǻaãaǽaɑaɐaɒaḅbɓbßbćcčcçcĉcɕcċcďdḓdḍdɗdḏdđdɖdʤdǳdʣdʥdǆdðdéeĕeěeêeếeệeềeểeễeëeėeẹeèeẻeēeęeẽeʒeǯeʓeɘeɜeɝeəeɚeʚeɞeƒfſfʩfﬁfﬂfʃfʆfʅfɟfʄfǵgğgǧgģgĝgġgɠgḡgɡgɣgḫhĥhḥhɦhẖhħhɧhɥhʮhʯhųhíiĭiǐiîiïiịiìiỉiīiįiɨiĩiɩiıiĳiɟiǰjĵjʝjȷjɟjʄjķkḳkƙkḵkĸkʞkĺlƚlɬlľlļlḽlḷlḹlḻlŀlɫlɭlłlƛlɮlǉlʪlʫlḿmṁmṃmɱmɯmɰmŉnńnňnņnṋnṅnṇnǹnɲnṉnɳnñnǌnŋnŊnóoŏoǒoôoốoộoồoổoỗoöoọoőoòoỏoơoớoợoờoởoỡoōoǫoøoǿoõoɛoɔoɵoʘoœoɸpþpʠqŕrřrŗrṙrṛrṝrɾrṟrɼrɽrɿrɹrɻrɺrśsšsşsŝsșsṡsṣsʂsſsʃsʆsßsʅsťtţtṱtțtẗtṭtṯtʈtŧtʨtʧtþtðtʦtʇtʉuúuŭuǔuûuüuǘuǚuǜuǖuụuűuùuủuưuứuựuừuửuữuūuųuůuũuʊuʋvʌvẃwŵwẅwẁwʍwýyŷyÿyẏyỵyỳyƴyỷyȳyỹyʎyźzžzʑzżzẓzẕzʐzƶzǂ_ʭ_ʔ_ʡ_ʖ_ǁ_ʕ_ǃ_ʢ_";
// An odd or missing character would shift every later pair, turning replacements into letters to
// look up. The extra 1 is the terminating null.
static_assert(sizeof(kFoldTable) / sizeof(wchar_t) == 1062 + 1, "the folding table holds 531 pairs");

const std::unordered_map<wchar_t, wchar_t>& FoldMap()
{
    static const std::unordered_map<wchar_t, wchar_t> map = [] {
        std::unordered_map<wchar_t, wchar_t> m;
        // With 1063 elements the last pair starts at 1060; the bound keeps the terminating null
        // from being read as a letter.
        for (size_t i = 0; i + 1 < sizeof(kFoldTable) / sizeof(wchar_t); i += 2)
            m.emplace(kFoldTable[i], kFoldTable[i + 1]);  // emplace keeps the first pair
        return m;
    }();
    return map;
}

bool IsAsciiAlnum(wchar_t c)
{
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9');
}

bool StartsWithNoCase(const XStr& s, const wchar_t* prefix)
{
    const int n = int(std::wcslen(prefix));
    return s.Length() >= n && XStrEqual(s.p, prefix, n, true);
}

// Album key steps shared by both keys: separators to markers, leading "the "
// and trailing ", the" removed.
void MarkAndDropArticles(XStr& t)
{
    // Separators inside a title become markers too, so "A - B - C" has three parts and
    // JoinKeyParts then leaves its first part alone.
    t.Replace(kAlbumSeparator, kMarker, false);
    // Runs on the joined text: a leading "the " belongs to the artist, or to the album if there is
    // no artist, while a trailing ", the" is the album's whenever there is one. Positions count
    // from 1.
    if (StartsWithNoCase(t, L"tHe "))
        t.Remove(1, 4);
    if (t.EndsWith(L", tHe", true))
        t.DeleteRight(5);
}

// Drops a no-artist first part and puts "-" between the parts.
XStr JoinKeyParts(const XStr& t)
{
    XStrList parts;
    parts.Split(t.p, kMarker);
    XStr out = t;
    // Only a text of exactly two parts has an artist to judge: "various1acac2hits" becomes "hits",
    // and "elans1acac2ete" becomes "elans-ete".
    if (parts.Count() == 2) {
        XStr first = parts[0];
        for (const wchar_t* none : {L"various", L"variousartists", L"va", L"compilation"})
            if (XStrEqualNoCase(first.p, none))
                first.Empty();
        out = first;
        if (!first.IsEmpty())
            out.Append(kMarker);
        out.Append(parts[1].p);
    }
    out.Replace(kMarker, L"-", false);
    return out;
}

} // namespace

// Properties without the quality entry count as not lossless.
bool IsLosslessQuality(const NTag& properties)
{
    const int64_t i = properties.IndexOf(kQualityName);
    if (i < 0)
        return false;
    const XStr& value = properties.GetAt(i)->Value;
    return value.Find(L"peRfect", 1, true) > 0 || value.Find(L"lOssless", 1, true) > 0;
}

XStr CodecDisplayName(const XStr& extension)
{
    XStr key = extension.ToUpper();
    // The first character is dropped unseen, so the extension must come with its dot: ".ogg" gives
    // "OGG" and then "Ogg Vorbis", while ".flac" is not in the table and gives "FLAC".
    if (!key.IsEmpty())
        key.DeleteChar(1);
    static const struct {
        const wchar_t* key;
        const wchar_t* name;
    } kNames[] = {{L"WV", L"Wavpack"}, {L"OGG", L"Ogg Vorbis"}, {L"AIF", L"AIFF"},
                  {L"APE", L"Monkeys Audio"}, {L"MPC", L"Musepack"}, {L"WAV", L"Wave"},
                  {L"WMA", L"Windows Media Audio"}};
    for (const auto& n : kNames)
        if (XStrEqualExact(key.p, n.key))
            return XStr(n.name);
    return key;
}

XStr StripBracketedText(const XStr& text)
{
    std::wstring s(text.p, size_t(text.Length()));
    static const wchar_t kPairs[] = L"{}[]()";
    // Each pass removes at most one pair of each kind, and the loop ends after a pass that removes
    // none. "Album (Live) [2001]" loses both in the first pass and keeps its two spaces. An
    // opening bracket with no closing one after it stays.
    for (bool removed = true; removed;) {
        removed = false;
        for (int pair = 0; pair < 3; ++pair) {
            const size_t open = s.find(kPairs[2 * pair]);
            if (open == std::wstring::npos)
                continue;
            const size_t close = s.find(kPairs[2 * pair + 1], open + 1);
            if (close == std::wstring::npos)
                continue;
            s.erase(open, close - open + 1);
            removed = true;
        }
    }
    return XStr(s.c_str());
}

// Works in place and one letter for one, so the length never changes: "ß" becomes a single "s".
void FoldLatinLetters(XStr& text)
{
    const auto& map = FoldMap();
    for (int i = 0; i < text.Length(); ++i) {
        if (uint32_t(text.p[i]) < 0x80)
            continue;
        auto it = map.find(text.p[i]);
        if (it != map.end())
            text.p[i] = it->second;
    }
}

XStr FoldLatinLower(const XStr& text)
{
    XStr t = text;
    FoldLatinLetters(t);
    return t.ToLower();
}

XStr NormaliseAlbumKey(const XStr& artist, const XStr& album)
{
    XStr t = artist;
    if (!artist.IsEmpty() && !album.IsEmpty())
        t.Append(kAlbumSeparator);
    t.Append(album.p);
    MarkAndDropArticles(t);
    // Brackets must go before the filter below, which would drop the signs but keep the words
    // between them. "The Élans" with "Été (Live)" becomes "elans1acac2ete " here and ends as
    // "elans-ete". Letters that do not fold to ASCII add nothing to the key.
    t = FoldLatinLower(StripBracketedText(t.ToLower()));
    std::wstring kept;
    for (int i = 0; i < t.Length(); ++i)
        if (IsAsciiAlnum(t.p[i]))
            kept.push_back(t.p[i]);
    return JoinKeyParts(XStr(kept.c_str()));
}

// Unlike NormaliseAlbumKey, keeps accents, spaces and bracketed text, and gives an empty key when
// there is no album. "The Band", "Live (Late)", disc 2 and extra "x" give "band-live
// (late)-disc2-x".
XStr NormaliseAlbumKeyWithDisc(const XStr& artist, const XStr& album, int32_t disc, const wchar_t* extra1,
                               const wchar_t* extra2)
{
    if (album.IsEmpty())
        return XStr();
    XStr t = artist;
    if (!artist.IsEmpty())
        t.Append(kAlbumSeparator);
    t.Append(album.p);
    MarkAndDropArticles(t);
    XStr key = JoinKeyParts(t.ToLower());
    if (disc != 0)
        key.Append(XStrFormat(L"-disc%d", disc).p);
    // Null extras are skipped; an empty one still adds its "-". They are appended as given, after
    // the lower-casing.
    for (const wchar_t* extra : {extra1, extra2})
        if (extra) {
            key.Append(L"-");
            key.Append(extra);
        }
    return key;
}

// Does not depend on the order of the lengths, and wraps modulo 2^32. Lengths 2 and 3 give sum 5
// and squares 13, so 5 + (13 << 15) = 425989; an empty list gives 0.
uint32_t AlbumLengthsHash(const XList& lengths)
{
    uint32_t sum = 0, squares = 0;
    for (int64_t i = 0; i < lengths.Count(); ++i) {
        const uint32_t v = uint32_t(lengths.Items[i]);
        sum += v;
        squares += v * v;
    }
    return sum + (squares << 15);
}

XStr AlbumLengthsKey(const XList& lengths)
{
    // The lengths follow the hash in list order, so albums whose hashes collide still get
    // different keys: 2 and 3 give the hex of 425989, then ";2;3".
    XStr key = XStr::FromHex32(AlbumLengthsHash(lengths));
    for (int64_t i = 0; i < lengths.Count(); ++i) {
        key.Append(L";");
        key.Append(XStr::FromUInt32(uint32_t(lengths.Items[i])).p);
    }
    return key;
}

XStr NormaliseArtistForMatch(const XStr& artist)
{
    XStr t = artist;
    // A leading article is only moved to the end; this branch returns before guests are cut or
    // words reordered.
    if (StartsWithNoCase(t, L"the ")) {
        t.Remove(1, 4);
        t.Append(L", the");
        return t;
    }
    bool hadThe = false;
    if (t.EndsWith(L", the", true)) {
        t.DeleteRight(5);
        hadThe = true;
    } else if (t.EndsWith(L",the", true)) {
        t.DeleteRight(4);
        hadThe = true;
    }
    // Each joiner cuts what the earlier ones left, so the text ends before the first of them. The
    // spaces around "and" keep a name like "Brandy" whole. A joiner at the very start leaves an
    // empty text.
    for (const wchar_t* joiner : {L"[", L"(", L" ft. ", L" ft ", L" feat. ", L" feat ", L"&", L" and "}) {
        const int at = t.Find(joiner, 1, true);
        if (at > 0)
            t = t.Left(at - 1);
    }
    t.TrimLeft();
    t.TrimRight();
    XStrList words;
    words.Split(t.p, L" ");
    XStrList kept;
    for (int64_t i = 0; i < words.Count(); ++i)
        if (!words[i].IsEmpty())
            kept.Add(words[i]);
    // The last word moves to the front: "Blue Night Trio feat. Guest" is cut to "Blue Night Trio"
    // and becomes "Trio, Blue Night". A single word stays as it is.
    if (kept.Count() > 1) {
        XStr out = kept[kept.Count() - 1];
        out.Append(L", ");
        for (int64_t i = 0; i + 1 < kept.Count(); ++i) {
            if (i)
                out.Append(L" ");
            out.Append(kept[i].p);
        }
        out.TrimLeft();
        out.TrimRight();
        t = out;
    }
    if (hadThe) {
        // FindChar gives 0 for no comma. "Band, the" was cut to "Band" and gets its comma back
        // here; a reordered name already has one.
        if (t.FindChar(L',') == 0)
            t.Append(L",");
        t.Append(L" the");
    }
    return t;
}

XStr CDDiscBlackImagePath()
{
    return BundleResourcePath(L"cddisc-black.png");
}

XStr CDDiscWhiteImagePath()
{
    return BundleResourcePath(L"cddisc-white.png");
}

XStr ShortenDisplayPath(const XStr& path)
{
    XStr shown = path;
    // The slash lets the folder itself match its prefix, while "~/Musicals/" does not match
    // "~/Music/". "~/Music/Jazz" thus becomes "Music/Jazz/", and the slash goes again at the end.
    AddTrailingSlash(shown);
    AbbreviateHomeFolder(shown);
    static const struct {
        const wchar_t* prefix;
        const wchar_t* name;
    } kFolders[] = {{L"~/Music/", L"Music/"},     {L"~/Documents/", L"Documents/"}, {L"~/Downloads/", L"Downloads/"},
                    {L"~/Desktop/", L"Desktop/"}, {L"~/Movies/", L"Movies/"},       {L"~/Public/", L"Public/"},
                    {L"~/Pictures/", L"Pictures/"}};
    for (const auto& f : kFolders) {
        const int n = int(std::wcslen(f.prefix));
        if (shown.Length() >= n && XStrEqual(shown.p, f.prefix, n, false)) {
            shown = XStr(f.name, shown.p + n);
            break;
        }
    }
    RemoveTrailingSlashes(shown);
    return shown;
}

XStr LocalTimestampText()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    // Seconds and milliseconds come from one clock reading, so they belong together; the
    // milliseconds are cut off, not rounded.
    return XStrFormat(L"%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                      local.tm_hour, local.tm_min, local.tm_sec, int(now.tv_nsec / 1000000));
}

void GetGenreList(XStrList& out)
{
    out = KeptGenres();
}

// Counts UTF-8 bytes, not characters, without building the block. One entry "Title" = "Abc"
// without data takes 4 + 4 + 6 + 4 = 18 bytes.
uint64_t TagsRawUTF8Size(const NTag& tags)
{
    uint64_t total = 4;
    for (int64_t i = 0; i < tags.Count(); ++i) {
        const STInternalTag* e = tags.GetAt(i);
        total += 4 + std::strlen(e->Name.UTF8()) + 1 + std::strlen(e->Value.UTF8()) + 1 + e->Data.size;
    }
    return total;
}

bool TagsToRawUTF8(const NTag& tags, XMem& out)
{
    return tags.ToRawUTF8(out);
}

bool TagsFromRawUTF8(NTag& tags, const void* bytes, int64_t size)
{
    if (!tags.FromRawUTF8(bytes, size))
        return false;
    // An entry that carries binary data keeps no text value, whatever the bytes held for it.
    for (int64_t i = 0; i < tags.Count(); ++i)
        if (tags.GetAt(i)->Data.size > 0)
            tags.GetAt(i)->Value.Empty();
    return true;
}
