// Reading ID3v2 tags from memory: parsing plus the mapping of frames to
// fields (and the pictures' type, description and bytes), ours against
// TagLib's tag parser and property map in the same run, over a corpus of
// version 2.3 (UTF-16) and 2.4 (UTF-8) tags without and with a 500 KB
// picture, each side from tag bytes made before the clock runs. Prints the
// throughput ratio ours / TagLib and what differs.
#include "bench/BenchCompare.h"
#include "tags/id3v2/Id3Fields.h"
#include "tags/id3v2/Id3Text.h"

#include <benchmark/benchmark.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/tbytevectorstream.h>
#include <taglib/tfile.h>
#include <taglib/tpropertymap.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace id3parser;

// JPEG-like bytes: markers at the start (FF E0 calls for unsynchronisation
// in version 2.4), entropy-coded data after, where FF is always followed by 0.
std::vector<u8> FakeJpeg(size_t size, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<u8> b = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0};
    while (b.size() + 2 < size) {
        const u8 v = u8(rng());
        b.push_back(v);
        if (v == 0xFF)
            b.push_back(0);
    }
    b.push_back(0xFF);
    b.push_back(0xD9);
    return b;
}

std::vector<u8> MakeTag(int i, bool withPicture)
{
    const std::string n = std::to_string(i);
    fieldMap fields = {
        {"Title", {"Song number " + n + " (Remastered)"}},
        {"Artist", {"The Artist " + n, "Guest \xC3\x89lodie"}},
        {"Album Artist", {"The Artist " + n}},
        {"Album", {"An Album of Some Length " + std::to_string(i % 7)}},
        {"Year", {"2004-05-06"}},
        {"Track", {std::to_string(i % 12 + 1) + "/12"}},
        {"Disc", {"1/1"}},
        {"Genre", {"Rock", "Pop"}},
        {"Composer", {"Composer \xE2\x80\x93 " + n}},
        {"Comment", {"Ripped and checked, secure mode"}},
        {"Comment iTunNORM", {" 0000044E 00000061 000021F3 00001D64 0002E8A4"}},
        {"Lyrics", {"First line of the song\nSecond line of the song\nThird line"}},
        {"Rating", {"8"}},
        {"replaygain_track_gain", {"-6.54 dB"}},
        {"replaygain_track_peak", {"0.988525"}},
        {"MusicBrainz Album Id", {"4f1e4c0a-1b5b-4a8e-9f3d-2c1d5e6f7a8b"}},
        {"Official artist/performer webpage", {"http://artist.example/" + n}},
    };
    tag t;
    t.version = i % 2 ? 4 : 3;
    writeOptions options;
    options.encoding = t.version == 4 ? encUtf8 : encUtf16;
    fieldsToFrames(t, fields, options);
    if (withPicture) {
        const std::vector<u8> jpeg = FakeJpeg(500 * 1024, unsigned(i));
        frame picture;
        makePicture(picture, 3, "image/jpeg", "Cover", jpeg.data(), jpeg.size());
        t.frames.push_back(std::move(picture));
    }
    streamOutBuffer out;
    write(t, out, 0, 1024, 1);
    return out.buffer;
}

const std::vector<std::vector<u8>>& Corpus(bool withPicture)
{
    static const std::vector<std::vector<u8>> plain = [] {
        std::vector<std::vector<u8>> c;
        for (int i = 0; i < 64; ++i)
            c.push_back(MakeTag(i, false));
        return c;
    }();
    static const std::vector<std::vector<u8>> pictures = [] {
        std::vector<std::vector<u8>> c;
        for (int i = 0; i < 8; ++i)
            c.push_back(MakeTag(i, true));
        return c;
    }();
    return withPicture ? pictures : plain;
}

int64_t CorpusBytes(bool withPicture)
{
    int64_t n = 0;
    for (const auto& t : Corpus(withPicture))
        n += int64_t(t.size());
    return n;
}

void Read_Ours(benchmark::State& state, bool withPicture)
{
    const auto& corpus = Corpus(withPicture);
    parseCallback keepAll;
    for (auto _ : state) {
        for (const auto& bytes : corpus) {
            tag t;
            parseMemory(t, bytes.data(), bytes.size(), keepAll);
            fieldMap fields;
            framesToFields(t, fields);
            benchmark::DoNotOptimize(fields.size());
            for (const frame& f : t.frames) {
                if (!isPicture(f))
                    continue;
                u8 type;
                const u8* image;
                u64 size;
                pictureData(f, type, image, size);
                std::string description;
                getPictureDescription(f, description);
                benchmark::DoNotOptimize(image);
                benchmark::DoNotOptimize(description.size());
            }
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * CorpusBytes(withPicture));
}

// TagLib parses a tag only through a file; this one has no audio of its own.
class TagOnlyFile : public TagLib::File
{
public:
    explicit TagOnlyFile(TagLib::IOStream* stream) : TagLib::File(stream) {}
    TagLib::Tag* tag() const override { return nullptr; }
    TagLib::AudioProperties* audioProperties() const override { return nullptr; }
    bool save() override { return false; }
};

void Read_TagLib(benchmark::State& state, bool withPicture)
{
    // The tags as TagLib's byte vectors, made before the clock runs: ours
    // parses the bytes where they lie, so copying them for TagLib in the
    // loop would time work ours does not do. A stream takes its vector
    // shared, without a copy.
    std::vector<TagLib::ByteVector> corpus;
    for (const auto& bytes : Corpus(withPicture))
        corpus.emplace_back(reinterpret_cast<const char*>(bytes.data()), unsigned(bytes.size()));
    for (auto _ : state) {
        for (const TagLib::ByteVector& data : corpus) {
            TagLib::ByteVectorStream stream(data);
            TagOnlyFile file(&stream);
            TagLib::ID3v2::Tag tag(&file, 0);
            TagLib::PropertyMap fields = tag.properties();
            benchmark::DoNotOptimize(fields.size());
            for (TagLib::ID3v2::Frame* f : tag.frameListMap()["APIC"]) {
                auto* picture = static_cast<TagLib::ID3v2::AttachedPictureFrame*>(f);
                TagLib::ByteVector image = picture->picture();
                TagLib::String description = picture->description();
                benchmark::DoNotOptimize(image.data());
                benchmark::DoNotOptimize(description.size());
                benchmark::DoNotOptimize(picture->type());
            }
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * CorpusBytes(withPicture));
}

void Tags_Ours(benchmark::State& s) { Read_Ours(s, false); }
void Tags_TagLib(benchmark::State& s) { Read_TagLib(s, false); }
void TagsWithPicture_Ours(benchmark::State& s) { Read_Ours(s, true); }
void TagsWithPicture_TagLib(benchmark::State& s) { Read_TagLib(s, true); }

BENCHMARK(Tags_Ours);
BENCHMARK(Tags_TagLib);
BENCHMARK(TagsWithPicture_Ours);
BENCHMARK(TagsWithPicture_TagLib);

}  // namespace

int main(int argc, char** argv)
{
    bench::RatioReporter reporter;
    bench::RunBenchmarks(&argc, argv, reporter);
    for (const char* name : {"Tags", "TagsWithPicture"}) {
        // Both sides parse the same bytes per iteration: the ratio of the
        // median times of the repetitions (of the only run without them).
        double ours = 0, peer = 0, ratio = 0;
        if (reporter.Throughputs(name, "TagLib", ours, peer)) {
            if (!reporter.MedianRatio(std::string(name) + "_Ours", std::string(name) + "_TagLib", ratio))
                ratio = ours / peer;
            std::printf("%s: ours %.1f MB/s, TagLib %.1f MB/s (last runs), ratio ours/TagLib %.2f\n", name,
                        ours / 1e6, peer / 1e6, ratio);
        }
    }
    bench::PrintDifference("ours parses from the tag's bytes in memory, TagLib through a stream over a byte vector "
                           "made before the clock runs; ours maps frames to its field "
                           "names, TagLib to its property map (other names, no comment descriptions as keys); the "
                           "pictures: ours gets a pointer to the image inside the parsed frame, TagLib a byte "
                           "vector of it");
    return 0;
}
