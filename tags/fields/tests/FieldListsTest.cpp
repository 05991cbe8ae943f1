// Genre and field lists: the list files of the profile folder, the custom
// tag-edit fields of the settings and the single-valued text fields.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/settings/XRegistry.h"
#include "tags/fields/FieldLists.h"
#include "tags/tests/TagsTestSupport.h"

namespace {

std::string ReadAll(const XStr& path)
{
    return tagtest::ReadFile(path.UTF8());
}

void WriteAll(const XStr& path, const std::string& bytes)
{
    tagtest::WriteFile(path.UTF8(), bytes);
}

std::vector<std::string> Items(const XStrList& list)
{
    std::vector<std::string> out;
    for (int64_t i = 0; i < list.Count(); ++i)
        out.emplace_back(list[i].UTF8());
    return out;
}

TEST(FieldLists, MissingGenresFileIsCreatedAndReadSorted)
{
    // Without the file, loading must first create it, so both the bytes written and the list read
    // back from them are under test.
    std::filesystem::remove(GenresFilePath().UTF8());
    XStrList genres;
    LoadGenresFile(genres);

    std::string file = ReadAll(GenresFilePath());
    std::string expected;
    for (const char* g : kBuiltInGenres)
        expected += std::string(g) + "\r\n";
    EXPECT_EQ(file, expected) << "126 lines in index order, CR LF";
    EXPECT_NE(file.find("\r\nAlternRock\r\n"), std::string::npos);
    EXPECT_EQ(std::string(kBuiltInGenres[40]), "AlternRock");
    EXPECT_EQ(std::string(kBuiltInGenres[67]), "Psychadelic");
    EXPECT_EQ(std::string(kBuiltInGenres[123]), "Acapella");

    std::vector<std::string> got = Items(genres);
    ASSERT_EQ(got.size(), 126u);
    auto pos = [&](const char* name) { return std::find(got.begin(), got.end(), name) - got.begin(); };
    // Acapella stands at index 123 in the file, so its place ahead of Acid shows that the list was
    // sorted.
    EXPECT_LT(pos("Acapella"), pos("Acid"));
    EXPECT_GT(pos("R&B"), pos("Punk Rock"));
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), [](const std::string& a, const std::string& b) {
        return XStrCompare(XStr(a).p, XStr(b).p, 0, true) < 0;
    }));

    // A user's edit is read as it stands, Windows-1252 decoded, duplicates kept.
    WriteAll(GenresFilePath(), "Zydeco\r\n\r\nCaf\xe9\nZydeco\r");
    // CR LF, a lone LF and a lone CR each end a line here, the blank line drops out, and byte E9
    // decodes to an accented e.
    LoadGenresFile(genres);
    EXPECT_EQ(Items(genres), (std::vector<std::string>{"Caf\u00e9", "Zydeco", "Zydeco"}));
    // The kept list depends on the file at its first reading in the process, so two calls are
    // compared with each other and not with this test's file.
    EXPECT_EQ(SNGlobalOptions::standardGenres(), SNGlobalOptions::standardGenres());
    EXPECT_EQ(SNGlobalOptions::hardcodedGenres().size(), 126u);
    // These names keep the index order of the table instead of being sorted: Rock is at 17, its
    // ID3v1 genre byte.
    EXPECT_EQ(SNGlobalOptions::hardcodedGenres()[17], "Rock");
}

TEST(FieldLists, TagEditFieldsFromFileAndSetting)
{
    // With neither file nor setting left, the nine default fields are all that can come back.
    std::filesystem::remove(DefaultTagEditFilePath().UTF8());
    XRegistry::DeleteValue(L"Tag-CustomTags");
    XStrList fields;
    LoadTagEditFields(fields);
    EXPECT_EQ(ReadAll(DefaultTagEditFilePath()),
              "Artist\r\nTitle\r\nAlbum\r\nTrack\r\nYear\r\nGenre\r\nDisc\r\nAlbum Artist\r\nComposer\r\n");
    EXPECT_EQ(Items(fields).size(), 9u);

    // A line of three spaces is not empty and stays a field; the bare line is dropped.
    WriteAll(DefaultTagEditFilePath(), "Title\r\n\r\n   \r\nArtist\r\n");
    // Against the file's three lines, MOOD is new, Mood repeats it in another case, the empty
    // piece is skipped, Artist is already listed, and Rating keeps its leading spaces: five fields
    // in all.
    ASSERT_TRUE(XRegistry::SetString(L"MOOD;Mood;;Artist;  Rating", L"Tag-CustomTags"));
    EXPECT_EQ(SNFixedFields::fields(), (std::vector<std::string>{"Title", "   ", "Artist", "MOOD", "  Rating"}));
    XRegistry::DeleteValue(L"Tag-CustomTags");

    EXPECT_TRUE(SNFixedFields::infoFields().empty());
    EXPECT_TRUE(SNFixedFields::readOnlyFields().empty());
    EXPECT_EQ(SNFixedFields::makeUserFriendly("a  B"), "a  B");
    EXPECT_EQ(SNFixedFields::importUserFriendly("a  B"), "a  B");
}

TEST(FieldLists, KnownTextFieldsAndOptions)
{
    // Case does not matter, and a longer name holding the word lyrics matches too, while Titles is
    // not accepted for containing Title.
    for (const wchar_t* yes : {L"Lyrics", L"UNSYNCED LYRICS", L"TITLE", L"title sort", L"Recording Dates",
                               L"cuesheet", L"EACLOG", L"My lYrIcS"})
        EXPECT_TRUE(IsKnownTextField(yes)) << XStr(yes).UTF8();
    for (const wchar_t* no : {L"Artist", L"Genre", L"Lyricist", L"Titles", L"", L"CUE SHEET"})
        EXPECT_FALSE(IsKnownTextField(no)) << XStr(no).UTF8();
    EXPECT_FALSE(IsKnownTextField(nullptr));

    std::vector<std::string> meta = SNGlobalOptions::standardMetaFields();
    ASSERT_EQ(meta.size(), 34u);
    EXPECT_EQ(meta.front(), "Album");
    EXPECT_LT(std::find(meta.begin(), meta.end(), "Album Artist"),
              std::find(meta.begin(), meta.end(), "Album Artist Sort"));

    // No setting at all means that access is allowed; a stored 1 turns it off.
    XRegistry::DeleteValue(L"NoInternetForSN");
    EXPECT_TRUE(SNGlobalOptions::allowInterentAccess());
    ASSERT_TRUE(XRegistry::SetDWORD(1, L"NoInternetForSN"));
    EXPECT_FALSE(SNGlobalOptions::allowInterentAccess());
    XRegistry::DeleteValue(L"NoInternetForSN");

    XStr profile;
    std::string inProfile = SNGlobalOptions::pathInProfile("/x.txt");
    // The slash that the name brings must not double the one after the profile folder.
    EXPECT_EQ(inProfile.find("//"), std::string::npos);
    EXPECT_NE(inProfile.find("/Cadenzio/x.txt"), std::string::npos);
    EXPECT_GE(SNGlobalOptions::numCPUs(), 1);
    EXPECT_EQ(SNGlobalOptions::numThreads(), SNGlobalOptions::numCPUs());
}

} // namespace
