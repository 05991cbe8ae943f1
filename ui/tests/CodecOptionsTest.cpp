// The codec options against the real modules: the rows each module
// describes, what a choice stores and where, the module honouring it on its
// next write (seen by mutagen), the all-or-nothing commit, and the codec
// list with its extensions and logo names.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/process/Startup.h"
#include "base/settings/XRegistry.h"
#include "base/settings/XRegistryTransaction.h"
#include "codecs/frame/CodecModules.h"
#include "decode/host/SnDecoder.h"
#include "tags/tests/TagsTestSupport.h"
#include "ui/codecs/SNCConfigPanelCodecs.h"

namespace {

using Kind = SNCCodecOptionRow::Kind;
// Options name their place as a path: "Tagging\Mp3TagDefault" is the value Mp3TagDefault under
// this key, and "CodecOptions\Mp3DecodeTo" lies under the next one. The tests read the registry
// through these constants to see what really arrived.
constexpr const wchar_t* kTagging = L"Software\\Velmora\\Sonalto\\Tagging";
constexpr const wchar_t* kCodecOptions = L"Software\\Velmora\\Sonalto\\CodecOptions";

// A module whose options have gaps and holes: option 0 has no values,
// option 1 two, option 2 stops at its missing third value although its
// fourth would answer, option 5 has one.
class GappyModule : public clDecoderInstance {
public:
    using clDecoderInstance::clDecoderInstance;
    // Index picks the option and Number the value within it. A return of 0 is how a module says
    // that there is no such value, so the caller finds the ends and the gaps by asking.
    uint32_t Get(const wchar_t* key, STDecoderQuery* q) override {
        // The last word of this description makes way for the tagging label: the rows are looked
        // up later as "Gappy ID Tagging", just as "mp3 Decoder" yields "mp3 ID Tagging".
        if (XStrEqualExact(key, L"Decoder Description"))
            return Answer(q, L"Gappy Decoder");
        if (!XStrEqualExact(key, L"ID Tag Options"))
            return 0;
        const uint32_t i = q->Index, v = q->Number;
        // Value 0 is "a" and value 1 is "b"; number 2 falls through to the final 0 and ends the
        // list.
        if (i == 1 && v < 2)
            return Answer(q, L"Second", L"Tagging\\GappySecond", v ? L"b" : L"a");
        // Number 2 gets 0 while 3 would answer "late". A reader that skipped holes instead of
        // stopping would show "x,y,late", where the test expects "x,y".
        if (i == 2 && v != 2 && v < 4)
            return Answer(q, L"Third", L"Tagging\\GappyThird", v == 0 ? L"x" : v == 1 ? L"y" : L"late");
        // Options 3 and 4 have no answer, so this one shows up only if the reader goes on past
        // empty options. Its path has no backslash, which is the case storedAt is asked about in a
        // later test.
        if (i == 5 && v == 0)
            return Answer(q, L"Sixth", L"NoPath", L"only");
        return 0;
    }
};
// The module is registered by its address, so it lives at namespace scope and outlasts the test
// that registers it.
const STDecoderModule kGappy = MakeDecoderModule<GappyModule>(L"Opus");

// The module table and the registry are shared by the tests of the process. The fixture clears
// both option keys before a test and registers the real modules again after it, so the tests do
// not depend on their order.
class CodecOptions : public tagtest::ToolFixture {
protected:
    static void SetUpTestSuite() { RegisterCodecModules(); }
    void SetUp() override {
        tagtest::ToolFixture::SetUp();
        // Stored numbers preselect the rows, and one test relies on options that were never set.
        // Both need the keys gone before a panel reads them.
        XRegistry::DeleteKey(L"HKCU", L"Software\\Velmora\\Sonalto", L"Tagging");
        XRegistry::DeleteKey(L"HKCU", L"Software\\Velmora\\Sonalto", L"CodecOptions");
    }
    // PassesAndGaps adds kGappy to the table. Registering again here also runs after a failed
    // assertion, so the next test meets the real modules.
    void TearDown() override { RegisterCodecModules(); }

    // Finds a combo row by the path it is stored under, not by its title, since several modules
    // may share a title. The pointer leads into the rows of o and must not outlive them; null
    // means that no module described the option.
    static const SNCCodecOptionRow* Combo(const SNCCodecOptions& o, const std::string& key) {
        for (const SNCCodecOptionRow& r : o.rows())
            if (r.kind == Kind::Combo && r.internalName == key)
                return &r;
        return nullptr;
    }
    // The cast is allowed because o itself is not const. Writing selectedIdx through the result
    // changes the very row that apply stores.
    static SNCCodecOptionRow* Combo(SNCCodecOptions& o, const std::string& key) {
        return const_cast<SNCCodecOptionRow*>(Combo(static_cast<const SNCCodecOptions&>(o), key));
    }
    // The rows as "H:title", "L:title", "-", "C:title=value,value".
    static std::vector<std::string> Outline(const SNCCodecOptions& o) {
        std::vector<std::string> out;
        for (const SNCCodecOptionRow& r : o.rows()) {
            switch (r.kind) {
            case Kind::Separator:
                out.push_back("-");
                break;
            case Kind::Header:
                out.push_back("H:" + r.title);
                break;
            case Kind::Label:
                out.push_back("L:" + r.title);
                break;
            case Kind::Combo: {
                std::string s = "C:" + r.title + "=";
                // The comma goes in front of every value but the first, so two values read
                // "C:Second=a,b".
                for (size_t i = 0; i < r.values.size(); ++i)
                    s += (i ? "," : "") + r.values[i];
                out.push_back(s);
                break;
            }
            }
        }
        return out;
    }
};

}  // namespace

TEST_F(CodecOptions, RowsOfTheRealModules) {
    SNCCodecOptions o;
    o.dataInit();
    const std::vector<std::string> rows = Outline(o);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0], "H:ID Tagging");
    // Each module's rows follow a separator and its label, in the order of
    // the module names ignoring case; a module without options has none.
    std::vector<std::string> labels;
    for (const std::string& r : rows)
        if (r.rfind("L:", 0) == 0)
            labels.push_back(r.substr(2));
    // A label that is absent gets labels.size(), as find then returns the end. Equal to the size
    // therefore means absent, and less than the size means present.
    const auto at = [&](const std::string& label) {
        return std::find(labels.begin(), labels.end(), label) - labels.begin();
    };
    EXPECT_LT(at("FLAC ID Tagging"), at("m4a / mp4 ID Tagging"));
    EXPECT_LT(at("m4a / mp4 ID Tagging"), at("mp3 ID Tagging"));
    EXPECT_LT(at("mp3 ID Tagging"), at("Wave ID Tagging")) << testing::PrintToString(labels);
    EXPECT_EQ(at("AIFF ID Tagging"), ptrdiff_t(labels.size())) << "AIFF has no tagging options";
    EXPECT_LT(at("mp3 Decoder"), ptrdiff_t(labels.size()));

    // The rows around the label are checked by position: the separator directly before it, its
    // first option directly after it and its third option at +3. Stepping back is valid because
    // rows[0] is the header.
    const auto mp3 = std::find(rows.begin(), rows.end(), "L:mp3 ID Tagging");
    ASSERT_NE(mp3, rows.end());
    EXPECT_EQ(*(mp3 - 1), "-");
    EXPECT_EQ(*(mp3 + 1), "C:Tag Creation=Ape2 & ID3v1,Ape2,ID3v1,ID3v2,ID3v2 & ID3v1");
    EXPECT_EQ(*(mp3 + 3), "C:ID3v2 Version=v2.3,v2.2,v2.21,v2.4");
    const auto decoding = std::find(rows.begin(), rows.end(), "H:Decoder Options");
    ASSERT_NE(decoding, rows.end());
    EXPECT_EQ(*(decoding - 1), "-") << "a separator after the tagging rows";
    // The search starts at the decoder header, so a row of the tagging pass cannot satisfy it.
    const auto mp3Decoding = std::find(decoding, rows.end(), "L:mp3 Decoder");
    ASSERT_NE(mp3Decoding, rows.end());
    EXPECT_EQ(*(mp3Decoding + 1), "C:Output=16 bit,24 bit,32 bit,32 bit IEEE Float,16 bit (dithered),24 bit (dithered)");
    EXPECT_EQ(std::count(rows.begin(), rows.end(), "H:Encoder Options"), 0) << "this program has no encoders";
    ASSERT_NE(Combo(o, "CodecOptions\\Mp3DecodeTo"), nullptr);
}

TEST_F(CodecOptions, PassesAndGaps) {
    RegisterDecoderModule(&kGappy);
    // The two switches select the passes on their own. With both off there is not even a header;
    // with one on, the other pass's header must not come first.
    const struct {
        bool tagging, decoding;
        std::vector<std::string> first;
        size_t count;
    } cases[] = {
        {false, false, {}, 0},
        {false, true, {"H:Decoder Options", "-"}, 0},
        {true, false, {"H:ID Tagging", "-"}, 0},
    };
    for (const auto& c : cases) {
        SNCCodecOptions o;
        o.showTaggingOptions = c.tagging;
        o.showDecodingOptions = c.decoding;
        o.dataInit();
        const std::vector<std::string> rows = Outline(o);
        // Guards the range below: begin() plus the expected length must not pass the end of a
        // shorter list.
        ASSERT_GE(rows.size(), c.first.size());
        EXPECT_EQ(std::vector<std::string>(rows.begin(), rows.begin() + c.first.size()), c.first);
        if (!c.tagging && !c.decoding)
            EXPECT_TRUE(rows.empty());
        if (c.tagging) {
            // Option 0 without values is left out, option 1 still shows; the
            // values end at the first missing one.
            const auto gappy = std::find(rows.begin(), rows.end(), "L:Gappy ID Tagging");
            // Three rows are read after the label. They show the gaps closed up: options 1, 2 and
            // 5 stand next to each other.
            ASSERT_NE(gappy, rows.end());
            EXPECT_EQ(std::vector<std::string>(gappy + 1, gappy + 4),
                      (std::vector<std::string>{"C:Second=a,b", "C:Third=x,y", "C:Sixth=only"}));
        }
    }
}

TEST_F(CodecOptions, StoredUnderTheModulesKeyInOneTransaction) {
    // An old key of the value's name under "Tagging" makes way for it.
    XRegistry::SetDWORD(7, L"inner", L"HKCU", L"Software\\Velmora\\Sonalto\\Tagging\\Mp3TagDefault");
    // A stored number beyond the values stays as it is.
    XRegistry::SetDWORD(9, L"Mp3ID3v2Version", L"HKCU", kTagging);
    // The three numbers go in before dataInit, because that is when the panel reads the stored
    // choices into its rows.
    XRegistry::SetDWORD(1, L"Mp3DecodeTo", L"HKCU", kCodecOptions);

    SNCConfigPanelCodecs panel;
    panel.showCodecList = false;
    panel.dataInit("1.0");
    // A reference, so the choice made below lands in the panel's own options and panel.apply()
    // stores it.
    SNCCodecOptions& o = panel.options();
    EXPECT_EQ(Combo(o, "CodecOptions\\Mp3DecodeTo")->selectedIdx, 1u) << "the stored choice is read";
    // The option has four values, 0 to 3, so 9 selects none of them. It is kept rather than
    // clamped and comes back unchanged after the commit.
    EXPECT_EQ(Combo(o, "Tagging\\Mp3ID3v2Version")->selectedIdx, 9u);
    Combo(o, "Tagging\\Mp3TagDefault")->selectedIdx = 3;  // "ID3v2"

    // This transaction is only filled and counted. It is not committed, which lets the test look
    // at the registry between collecting and writing.
    XRegistryTransaction t;
    o.apply(t);
    size_t combos = 0;
    // The comparison adds 1 or 0. Combos without an internal name have no place to be stored and
    // are left out of the count.
    for (const SNCCodecOptionRow& r : o.rows())
        combos += r.kind == Kind::Combo && !r.internalName.empty();
    // The removal is for a key that bears the value's name, like the one planted above. An option
    // such as Tagging\Mp3TagDefault thus adds two entries, and ten options would add twenty.
    EXPECT_EQ(t.PendingCount(), 2 * combos) << "every option, changed or not, as a removal and a value";
    // Starts as false so that a true afterwards can only come from the lookup. Further down the
    // same variable starts as true for the opposite check.
    bool missing = false;
    XRegistry::GetDWORD(L"Mp3TagDefault", L"HKCU", kTagging, &missing);
    EXPECT_TRUE(missing) << "nothing is written before the commit";

    ASSERT_TRUE(panel.apply());
    EXPECT_EQ(XRegistry::GetDWORD(L"Mp3TagDefault", L"HKCU", kTagging), 3u);
    // The planted key with its inner value is gone, and the number 3 now stands under the same
    // name as a value.
    EXPECT_FALSE(XRegistry::KeyExists(L"HKCU", L"Software\\Velmora\\Sonalto\\Tagging\\Mp3TagDefault"));
    EXPECT_EQ(XRegistry::GetDWORD(L"Mp3ID3v2Version", L"HKCU", kTagging), 9u);
    EXPECT_EQ(XRegistry::GetDWORD(L"Mp3DecodeTo", L"HKCU", kCodecOptions), 1u);
    // Options never set before are created with their first value.
    missing = true;
    EXPECT_EQ(XRegistry::GetDWORD(L"FLACRating", L"HKCU", kTagging, &missing), 0u);
    EXPECT_FALSE(missing);
    // Without a backslash there is no subkey: the value goes directly under the program's key,
    // with the whole path as its name.
    const SNCCodecOptions::StoredAt plain = SNCCodecOptions::storedAt("NoPath");
    EXPECT_EQ(plain.key, L"Software\\Velmora\\Sonalto");
    EXPECT_EQ(plain.name, L"NoPath");
}

TEST_F(CodecOptions, FailingCommitWritesNoValue) {
    SNCConfigPanelCodecs panel;
    panel.showCodecList = false;
    panel.dataInit("1.0");
    Combo(panel.options(), "Tagging\\Mp3TagDefault")->selectedIdx = 1;
    {
        // The settings file's place taken by a folder: nothing can be written.
        cztest::ScratchDir dir;
        // Declared after dir and so destroyed before it: the variable's scope ends while the
        // folder still exists. The second attempt below runs outside this block.
        cztest::EnvScope blocked("VORODO_XREGISTRY_LOCATION", dir.path);
        EXPECT_FALSE(panel.apply());
    }
    // Forces the following reads to come from the settings file instead of memory, where numbers
    // of the failed attempt could still answer.
    XRegistry::DropCache();
    XStrList values;
    XRegistry::EnumValues(L"HKCU", kTagging, values);
    // SetUp removed the key, so a count of 0 shows that not even one of the many options slipped
    // through.
    EXPECT_EQ(values.Count(), 0);
    // The same panel is applied again without a new dataInit, so the 1 read back is the choice
    // made before the failure.
    ASSERT_TRUE(panel.apply()) << "the choices are kept for another attempt";
    EXPECT_EQ(XRegistry::GetDWORD(L"Mp3TagDefault", L"HKCU", kTagging), 1u);
}

// The MP3 module writes the tag kind chosen in the table on its next write.
TEST_F(CodecOptions, Mp3ModuleHonoursTheTagCreationChoice) {
    const std::string dir = tagtest::FixtureDir("codec-options");
    // Half a second of a 440 Hz tone is encoded once, as an MP3 that serves as the untagged source
    // for both rounds.
    tagtest::Shell("cd " + tagtest::Q(dir) +
                   " && sox -n -r 44100 -c 2 -b 16 tone.wav synth 0.5 sine 440 && lame --quiet tone.wav plain.mp3");
    const struct {
        uint32_t choice;
        // Must match the script's output word for word: the ID3v2 finding first, then the APE
        // finding.
        const char* kinds;
    } cases[] = {{3, "id3v2 noape"}, {1, "noid3v2 ape"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.choice);
        // A new panel per round reads what the round before stored. The second round starts from 3
        // and has to replace it with 1.
        SNCConfigPanelCodecs panel;
        panel.showCodecList = false;
        panel.dataInit("1.0");
        Combo(panel.options(), "Tagging\\Mp3TagDefault")->selectedIdx = c.choice;
        ASSERT_TRUE(panel.apply());

        const std::string file = dir + "/tagged" + std::to_string(c.choice) + ".mp3";
        // Each choice gets its own copy, so a tag written in the first round cannot show up in the
        // second.
        tagtest::Shell("cp " + tagtest::Q(dir + "/plain.mp3") + " " + tagtest::Q(file));
        NTag tags;
        tags.Add(L"Title", L"Chosen");
        XMem raw;
        ASSERT_TRUE(tags.ToRaw(raw));
        clSnDecoder host;
        const XStr path(file.c_str(), true);
        ASSERT_TRUE(host.LoadFor(path.p, nullptr));
        // The query carries bare pointers to the path and the serialized tags, so path and raw
        // must stay alive until Set returns. Number holds the byte count here, not a value index
        // as in GappyModule.
        STDecoderQuery q{};
        q.Text1 = path.p;
        q.Data = raw.ptr;
        q.Number = uint32_t(raw.size);
        ASSERT_EQ(host.Set(L"IDTags", &q), 1u);

        // A separate Python process reads the file, so the result does not rest on the program's
        // own tag reader. load_v1=False keeps an ID3v1 tag from passing as ID3v2, any exception
        // counts as "not there", and end='' leaves out the newline that would spoil the exact
        // comparison.
        const std::string seen = tagtest::Shell(
            std::string(tagtest::Python()) + " -c " +
            tagtest::Q("import sys\nfrom mutagen.id3 import ID3\nfrom mutagen.apev2 import APEv2\nk = []\n"
                       "try:\n  ID3(sys.argv[1], load_v1=False); k.append('id3v2')\nexcept Exception: k.append('noid3v2')\n"
                       "try:\n  APEv2(sys.argv[1]); k.append('ape')\nexcept Exception: k.append('noape')\n"
                       "print(' '.join(k), end='')\n") +
            " " + tagtest::Q(file));
        EXPECT_EQ(seen, c.kinds);
    }
}

TEST_F(CodecOptions, CodecListAndLogos) {
    SNCCodecsList list;
    list.prepareData("2.5");
    EXPECT_TRUE(list.encoders().empty());
    EXPECT_EQ(list.headerTitle(0), "Installed Decoders") << "no encoders: the decoders' header comes first";
    ASSERT_EQ(list.decoders().size(), size_t(kDecoderModuleCount));
    // The extra row is the header. It takes row 0, so the decoders start at row 1.
    EXPECT_EQ(list.numberOfRows(), size_t(kDecoderModuleCount) + 1);
    EXPECT_EQ(list.decoderRange().location, 1u);
    // In the module table's order, with the program's version.
    EXPECT_EQ(list.decoders()[0].name, "AIFF");
    // Position 3 follows the module table, unlike the option rows, which are sorted by name.
    EXPECT_EQ(list.decoders()[3].name, "MP3-mpeg123");
    EXPECT_EQ(list.decoders()[3].description, "mp3 Decoder");
    EXPECT_EQ(list.decoders()[3].version, "2.5");
    EXPECT_EQ(list.decoders()[3].extensions, ".m2a, .mp1, .mp2, .mp3, .mpa, .mpeg, .mpg, .mpga, .mpx");
    for (const STDecoderItem& d : list.decoders())
        EXPECT_EQ(d.extensions.find("IGNORE"), std::string::npos) << d.name;

    // Several codecs can share one logo, as "m4b" takes that of M4A. A name without an entry comes
    // back unchanged: "mp3 " with its trailing space is not matched to "MP3".
    const struct {
        const char* codec;
        const char* logo;
    } logos[] = {
        {"MP3-mpeg123", "MP3"}, {"FLAC", "FLAC"},    {"Ogg Vorbis", "Xiph"}, {"Wave64", "Wave"},
        {"m4b", "M4A"},         {"AIFF", "Apple"},   {"DSD-sacd", "DSD"},    {"Monkey's Audio", "Monkey"},
        {"Wavpack", "WavPack"}, {"mp3 ", "mp3 "},    {"MP3", "MP3"},
    };
    for (const auto& l : logos)
        EXPECT_EQ(CodecLogoName(l.codec), l.logo) << l.codec;
}
