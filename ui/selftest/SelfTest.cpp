/*
 * Checks decoders and tag writers against reference files. RunSelfTests walks a fixed table: a
 * decode test hashes the decoded audio and compares it with a manifest; a tag test writes, reads
 * back and compares six tag sets on a temporary copy, then decodes that copy against the same
 * manifest. Vectors and manifests come from a local store that is filled on demand from a base
 * location. Errors travel as strings, empty for success, and a stop event is polled between steps
 * so that a run can end early. Marker files in the profile folder decide whether the tests are
 * shown.
 */
#include "ui/selftest/SelfTest.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/files/XPath.h"
#include "base/process/CommandLine.h"
#include "base/process/Startup.h"
#include "base/process/XEvent.h"
#include "base/settings/XRegistry.h"
#include "base/text/Md5.h"
#include "decode/host/SnDecoder.h"
#include "decode/input/DecoderInputFile.h"
#include "tags/model/NTag.h"

namespace {

// Fills the first three %s from left to right and copies all else as it is, a lone % or a fourth
// %s included. Inserted text is not scanned again, so a path that contains %s stays whole.
std::string Format(const char* pattern, const std::string& a, const std::string& b = {}, const std::string& c = {})
{
    std::string out;
    const std::string* args[] = {&a, &b, &c};
    int next = 0;
    for (const char* p = pattern; *p; ++p) {
        if (p[0] == '%' && p[1] == 's' && next < 3) {
            out += *args[next++];
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

// An empty folder gives the bare name, since "/name" would point to the root. "/tmp" and "/tmp/"
// with "a" both give "/tmp/a".
std::string Join(const std::string& folder, const std::string& name)
{
    if (folder.empty() || folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

bool IsAddress(const std::string& s)
{
    return DecoderInputFile::IsURL(XStr(s));
}

bool Exists(const std::string& path)
{
    struct stat st{};
    // stat follows links, so a dangling link counts as absent, as does a path that cannot be
    // looked up.
    return ::stat(path.c_str(), &st) == 0;
}

// The extension with its dot ("" without one).
std::string ExtensionOf(const std::string& name)
{
    const size_t slash = name.find_last_of('/');
    const size_t dot = name.find_last_of('.');
    // A dot before the last slash belongs to a folder: "/a.b/file" has no extension, while
    // "/a.b/file.wav" gives ".wav".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return {};
    std::string ext = name.substr(dot);
    // An address's query is no part of its extension.
    const size_t query = ext.find_first_of("?#");
    return query == std::string::npos ? ext : ext.substr(0, query);
}

// Changes ASCII letters only, so the result does not depend on the locale and UTF-8 bytes pass
// unchanged.
std::string Upper(std::string s)
{
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return s;
}

// A new empty file with a unique name made by mkstemps in $TMPDIR (else
// /tmp), private to the user, removed when the object dies.
class UniqueTempFile {
public:
    explicit UniqueTempFile(const std::string& suffix)
    {
        const char* env = getenv("TMPDIR");
        std::string folder = env && *env ? env : "/tmp";
        std::string pattern = Join(folder, "cz-selftest-XXXXXX" + suffix);
        // mkstemps replaces the six X in place and needs the length of the suffix behind them. On
        // failure mPath stays empty, which callers have to test before they use the path.
        const int fd = ::mkstemps(pattern.data(), int(suffix.size()));
        if (fd >= 0) {
            ::close(fd);
            mPath = pattern;
        }
    }
    ~UniqueTempFile()
    {
        if (!mPath.empty())
            ::unlink(mPath.c_str());
    }
    // A copy would remove the file while the other object still uses it.
    UniqueTempFile(const UniqueTempFile&) = delete;
    UniqueTempFile& operator=(const UniqueTempFile&) = delete;
    const std::string& path() const { return mPath; }

private:
    std::string mPath;
};

// write may take fewer bytes than asked, so the rest is offered again until nothing is left. A
// call interrupted by a signal is repeated.
bool WriteAll(int fd, const uint8_t* p, size_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// An empty file gives true and an empty string; false means that opening or reading failed, and
// out may then hold the part read before the error. No more than limit bytes are read.
bool ReadWholeFile(const std::string& path, std::string& out, size_t limit = SIZE_MAX)
{
    out.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[65536];
    bool ok = true;
    while (out.size() < limit) {
        const ssize_t r = ::read(fd, buffer, std::min(sizeof buffer, limit - out.size()));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            ok = false;
        if (r <= 0)
            break;
        out.append(buffer, size_t(r));
    }
    ::close(fd);
    return ok;
}

// Two digits for each byte, the high half first: 0x3A becomes "3A".
std::string HexUpper(const unsigned char digest[16])
{
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (int i = 0; i < 16; ++i) {
        s += digits[digest[i] >> 4];
        s += digits[digest[i] & 15];
    }
    return s;
}

bool EqualIgnoringCase(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && Upper(a) == Upper(b);
}

const STNStdReport kSilent{0, 0, 0};

// A null event means that the run cannot be stopped.
bool Stopped(XEvent* stop)
{
    return stop && stop->IsSet();
}

// The answer of a test that the stop cut short (never shown: the run ends
// without reporting it).
const char* const kStoppedAnswer = "Stopped";

// The six tag sets of a tag test, pictures included unless the format
// keeps none.
std::string BuildTagSets(const SelfTestSources& sources, const std::string& name, std::vector<NTag>& sets)
{
    // Each set carries its own number, so text left over from the write before is noticed: "test
    // artist 1" does not match "test artist 2".
    sets.assign(6, NTag());
    for (int i = 0; i < 6; ++i) {
        const std::string n = std::to_string(i + 1);
        sets[size_t(i)].Set(L"artist", XStr("test artist " + n).p);
        sets[size_t(i)].Set(L"title", XStr("test title " + n).p);
    }
    const std::string ext = Upper(ExtensionOf(name));
    // These two formats are tested with text alone, so the picture files are not even fetched for
    // them.
    if (ext == ".W64" || ext == ".CAF")
        return {};
    const std::string jpegPath = FetchTestVector(sources, "JPEG.jpeg");
    const std::string pngPath = FetchTestVector(sources, "PNG.png");
    if (jpegPath.empty() || pngPath.empty())
        return "Could not acquire picture files";
    std::string jpeg, png;
    if (!ReadWholeFile(jpegPath, jpeg) || !ReadWholeFile(pngPath, png))
        return "Could not load picture files";
    // CompareTags looks a picture up by its name, so the name written has to be the one that
    // reading gives back; for M4A that is the name without a description.
    const bool m4a = ext == ".M4A";
    const wchar_t* first = m4a ? L"_albumart_1" : L"_albumart_1_Front Album Cover";
    const wchar_t* second = m4a ? L"_albumart_2" : L"_albumart_2_Back Album Cover";
    // Counted from one, set 3 has both pictures, set 5 the JPEG, set 6 the PNG, and sets 1, 2 and
    // 4 none. Written in this order they cover adding pictures, a set without them, and a change
    // from one picture to another.
    sets[2].AddBytes(first, jpeg.data(), int64_t(jpeg.size()));
    sets[2].AddBytes(second, png.data(), int64_t(png.size()));
    sets[4].AddBytes(first, jpeg.data(), int64_t(jpeg.size()));
    sets[5].AddBytes(first, png.data(), int64_t(png.size()));
    return {};
}

// Every element of `expected` in `got`, by name ignoring case.
std::string CompareTags(const NTag& expected, NTag& got)
{
    // Further tags in got, such as those the file had before, are not counted as a mismatch.
    for (int64_t i = 0; i < expected.Count(); ++i) {
        const STInternalTag* e = expected.GetAt(i);
        const std::string name = e->Name.UTF8();
        const STInternalTag* g = got.Find(e->Name.p);
        if (!g)
            return "Tag not found: " + name;
        // An element with Data is binary: its size and bytes are compared, and its text Value is
        // left out.
        if (e->Data.size > 0) {
            if (g->Data.size != e->Data.size)
                return "Binary data mismatch on " + name + ", " + std::to_string(e->Data.size) + " vs " +
                       std::to_string(g->Data.size) + " bytes";
            if (std::memcmp(g->Data.ptr, e->Data.ptr, size_t(e->Data.size)) != 0)
                return "Binary data content mismatch on " + name;
            continue;
        }
        const std::string want = e->Value.UTF8();
        const std::string have = g->Value.UTF8();
        if (want != have)
            return "Expected " + name + "=" + want + ", got " + (have.empty() ? std::string("[blank]") : have);
    }
    return {};
}

// The stop is looked at between the steps, never inside a tag write: each
// write is whole, and the copy goes with the run either way.
std::string RoundTrip(const std::string& vector, const std::string& name, const std::string& suffix,
                      const std::vector<NTag>& sets, const TestManifest& manifest, XEvent* stop)
{
    if (Stopped(stop))
        return kStoppedAnswer;
    // The work is done on a copy, so the stored vector stays intact for other tests and later
    // runs. The copy's suffix may differ from that of name, which is why name is passed along to
    // pick the decoder.
    UniqueTempFile temp(suffix);
    if (temp.path().empty() || !CopyFileWithAttributes(PathFromBytes(vector.c_str()),
                                                       PathFromBytes(temp.path().c_str()), false))
        return "Could not copy test vector to temp";
    // The sets go into the same file one after another, so from the second on a write has to
    // replace earlier tags.
    for (const NTag& set : sets) {
        if (Stopped(stop))
            return kStoppedAnswer;
        std::string error = SelfTestWriteTags(temp.path(), name, set);
        if (!error.empty())
            return error;
        NTag got;
        error = SelfTestReadTags(temp.path(), name, got);
        if (!error.empty())
            return error;
        error = CompareTags(set, got);
        if (!error.empty())
            return error;
    }
    // Writing tags must leave the audio bit for bit as it was.
    return SelfTestVerifyDecode(temp.path(), name, manifest, stop);
}

std::string MarkerPath(const std::string& profileFolder, const std::string& trigger, const std::string& suffix)
{
    return Join(profileFolder, trigger + suffix);
}

// The bundle name is part of the file name, so bundles that share a profile folder keep separate
// stamps. Trigger "t" and bundle "b" give "t.auto.version-b.txt".
std::string StampPath(const std::string& profileFolder, const std::string& trigger, const std::string& bundleName)
{
    return MarkerPath(profileFolder, trigger, ".auto.version-" + bundleName + ".txt");
}

}  // namespace

SelfTestSources SelfTestSources::Current()
{
    SelfTestSources s;
    XStr profile;
    GetProfileFolder(profile);
    s.store = Join(PathUtf8(profile), "TestVectors");
    XStr base;
    XRegistry::GetString(base, kBaseSetting);
    // The setting comes first; the bundled folder is used when it is empty.
    s.base = base.UTF8();
    if (s.base.empty())
        s.base = PathUtf8(BundleResourcePath(L"TestVectors"));
    // FetchTestVector appends names directly to the base, so it has to end in a slash. An empty
    // base stays empty, as that means there is nowhere to fetch from.
    if (!s.base.empty() && s.base.back() != '/')
        s.base += '/';
    return s;
}

const std::vector<SelfTestEntry>& SelfTestTable()
{
    // The order here is the order of the run. Every file of a tag test also has a decode test
    // further up, so a tag test normally finds its vector in the store already.
    static const std::vector<SelfTestEntry> table = {
        {"Decode Wave", "Wave.wav", false},
        {"Decode Wave64", "Wave64.w64", false},
        {"Decode AIFF", "AIFF.aiff", false},
        {"Decode WavPack", "WavPack.wv", false},
        {"Decode FLAC", "FLAC.flac", false},
        {"Decode ALAC", "ALAC.m4a", false},
        {"Decode MP3", "MP3.mp3", false},
        {"Decode Vorbis", "Vorbis.ogg", false},
        {"Decode Opus", "Opus.opus", false},
        {"Decode AAC (M4A)", "AAC.m4a", false},
        {"Decode HE-AAC (M4A)", "HE-AAC.m4a", false},
        {"Decode AAC (ADTS)", "AAC-ADTS.aac", false},
        {"Decode Musepack SV7", "Musepack-SV7.mpc", false},
        {"Decode Musepack SV8", "Musepack-SV8.mpc", false},
        {"Decode APE (1)", "ape-1.ape", false},
        {"Decode APE (2)", "ape-2.ape", false},
        {"Decode APE (3)", "ape-3.ape", false},
        {"Decode DSD", "DSD.dsf", false},
        {"Decode DSD512", "DSD512.dsf", false},
        {"Decode CAF", "CAF.caf", false},
        {"Tag M4A", "AAC.m4a", true},
        {"Tag Wave", "Wave.wav", true},
        {"Tag Wave64", "Wave64.w64", true},
        {"Tag FLAC", "FLAC.flac", true},
        {"Tag Vorbis", "Vorbis.ogg", true},
        {"Tag Opus", "Opus.opus", true},
        {"Tag WavPack", "WavPack.wv", true},
        {"Tag AIFF", "AIFF.aiff", true},
        {"Tag APE", "ape-2.ape", true},
        {"Tag MP3", "MP3.mp3", true},
        {"Tag DSD", "DSD.dsf", true},
        {"Tag CAF", "CAF.caf", true},
    };
    return table;
}

bool ParseTestManifest(const std::string& whole, TestManifest& out)
{
    out = TestManifest();
    // The same limit as ReadTestManifest uses when it reads the file; text beyond it is ignored.
    const std::string text = whole.substr(0, 1023);
    // One separator holds for the whole text: a single CRLF anywhere means that lines end at CRLF
    // only.
    const std::string separator = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    size_t start = 0;
    // On the last line end is the text's size, so start lands beyond it and the loop ends. Text
    // without a line break still gives its one line.
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + separator.size();
        // Spaces are trimmed at the ends of the line but not around the colon: " md5:AB " gives
        // the key "md5" and the value "AB", while "md5 :AB" has an unknown key and is ignored.
        const size_t first = line.find_first_not_of(' ');
        const size_t last = line.find_last_not_of(' ');
        line = first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string key = line.substr(0, colon);
        const std::string value = line.substr(colon + 1);
        if (key == "md5")
            out.md5 = value;
        else if (key == "numSamples")
            out.numSamples = XStr(value).ToInt64();
        else if (key == "lenMS")
            out.lenMS = XStr(value).ToInt64();
    }
    // A manifest has to state a length, in samples or milliseconds. With an md5 alone the answer
    // is false, though out then holds it.
    return out.numSamples > 0 || out.lenMS > 0;
}

bool ReadTestManifest(const std::string& pathOrAddress, TestManifest& out)
{
    out = TestManifest();
    std::string text;
    if (IsAddress(pathOrAddress)) {
        // The temporary is removed at the end of this block, so the text is read within it.
        UniqueTempFile temp(".txt");
        if (temp.path().empty() || !DownloadToFile(pathOrAddress, temp.path()) ||
            !ReadWholeFile(temp.path(), text, 1023))
            return false;
    } else if (!ReadWholeFile(pathOrAddress, text, 1023)) {
        return false;
    }
    return ParseTestManifest(text, out);
}

bool LoadTestManifest(const SelfTestSources& sources, const std::string& vectorName, TestManifest& out)
{
    out = TestManifest();
    // The manifest has the vector's name with another extension: AAC-ADTS.aac goes with
    // AAC-ADTS.txt.
    const size_t dot = vectorName.find_last_of('.');
    const std::string manifest = (dot == std::string::npos ? vectorName : vectorName.substr(0, dot)) + ".txt";
    const std::string local = FetchTestVector(sources, manifest);
    return !local.empty() && ReadTestManifest(local, out);
}

// The source may be a local path as well as an address, since the base can be a bundled folder.
// After a failure the destination may hold part of the data, so the caller has to discard it.
bool DownloadToFile(const std::string& source, const std::string& destination, XEvent* stop)
{
    if (Stopped(stop))
        return false;
    DecoderInputFile in;
    // The waits of a request and of every read end with the stop.
    in.abort = stop;
    if (!in.Open(XStr(source), 0))
        return false;
    bool unknown = false;
    const int64_t announced = in.Size(&unknown);
    // O_TRUNC also clears what a failed first attempt left, as FetchTestVector tries two addresses
    // with one temporary.
    const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    uint8_t block[1024];
    int64_t total = 0;
    bool ok = true;
    for (;;) {
        bool error = false;
        const uint32_t n = in.Read(block, sizeof block, 2, &error);
        // The stop is looked at after the read too, so that a read which it ended does not pass
        // for the end of the data.
        if (error || Stopped(stop)) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        if (!WriteAll(fd, block, n)) {
            ok = false;
            break;
        }
        total += n;
    }
    // A body that ends before its announced size was cut off.
    if (ok && !unknown && announced >= 0 && total != announced)
        ok = false;
    // fsync and close can report write errors that write did not, so both count. The sync also
    // puts the data on disk before FetchTestVector gives the file its final name.
    if (::fsync(fd) != 0)
        ok = false;
    if (::close(fd) != 0)
        ok = false;
    return ok;
}

std::string FetchTestVector(const SelfTestSources& sources, const std::string& name)
{
    // Vector names are fixed plain names; nothing else may reach a path.
    if (name.empty() || name.find('/') != std::string::npos || name[0] == '.')
        return {};
    const std::string local = Join(sources.store, name);
    // A vector in the store is used as it is, without asking the source again.
    if (Exists(local))
        return local;
    if (sources.base.empty())
        return {};
    if (!Exists(sources.store) && !CreateFolderTree(PathFromBytes(sources.store.c_str()), 0700))
        return {};
    // The transfer lands in a temporary of its own beside the vector, which
    // becomes the vector only once it arrived whole.
    std::string temp = local + ".XXXXXX.temp";
    // The 5 is the length of ".temp". Since the temporary lies in the store's folder, the later
    // rename stays within one file system and replaces the name in one step.
    const int fd = ::mkstemps(temp.data(), 5);
    if (fd < 0)
        return {};
    ::close(fd);
    const std::string address = sources.base + name;
    // When the plain name fails, the name with ".bin" added is tried, such as FLAC.flac.bin,
    // unless the stop is set. The file is stored under its plain name either way.
    const bool fetched = DownloadToFile(address, temp, sources.stop) ||
                         (!Stopped(sources.stop) && DownloadToFile(address + ".bin", temp, sources.stop));
    if (!fetched || ::rename(temp.c_str(), local.c_str()) != 0) {
        ::unlink(temp.c_str());
        return {};
    }
    return local;
}

// name picks the codec and location says where the bytes are, so a temporary with another
// extension can be decoded. The audio is not kept: each block is hashed and counted, then dropped.
// out is filled on success and otherwise stays reset.
std::string SelfTestDecodeFile(const std::string& location, const std::string& name, DecodeDigest& out, XEvent* stop)
{
    out = DecodeDigest();
    if (Stopped(stop))
        return kStoppedAnswer;
    clSnDecoder host;
    if (!host.LoadFor(XStr(name).p, &kSilent))
        return Format("Codec not found for '%s'", location);
    // Declared outside the branch so that the downloaded file lasts until decoding is over.
    std::unique_ptr<UniqueTempFile> download;
    std::string path = location;
    if (IsAddress(location)) {
        download = std::make_unique<UniqueTempFile>(ExtensionOf(location));
        if (download->path().empty() || !DownloadToFile(location, download->path(), stop))
            return Stopped(stop) ? kStoppedAnswer : Format("Could not download remote file: %s", location);
        path = download->path();
    }
    // The request holds a bare pointer into this string, so the string has to outlive the Open
    // call.
    const XStr wpath = PathFromBytes(path.c_str());
    STDecoderOpen request{};
    request.Path = wpath.p;
    request.Flags = kOpenDecode | kOpenInfo | kOpenTags | kOpenProperties;
    if (!host.Open(&request))
        return Format("Could not open file for decoding: '%s'", location);
    Md5Context md5;
    Md5Init(&md5);
    uint64_t frames = 0;
    uint32_t rate = 0;
    bool first = true;
    for (;;) {
        // Each return from this loop deletes the instance first, and the breaks lead to the same
        // call after it.
        if (Stopped(stop)) {
            host.DeleteInstance();
            return kStoppedAnswer;
        }
        STDecodeBlock block{};
        const bool decoded = host.DecodeBlock(&block) != 0;
        // The modules may hand the end mark in a block of its own, without
        // audio, after the last one that has some.
        if (decoded && block.EndOfStream && block.Size == 0 && !first)
            break;
        // An end mark with no audio before it also lands here, so a file that decodes to nothing
        // is a failure.
        if (!decoded || !block.Data || block.Size == 0) {
            host.DeleteInstance();
            return Format("Unable to decode file '%s', is corrupted?", location);
        }
        const uint32_t blockRate = block.WFXEx.Format.nSamplesPerSec;
        // The first block's rate stands for the whole file, because the length in milliseconds is
        // worked out from it.
        if (first) {
            rate = blockRate;
            first = false;
        } else if (blockRate != rate) {
            host.DeleteInstance();
            return "Sample rate changed in mid-file";
        }
        const uint32_t align = block.WFXEx.Format.nBlockAlign;
        if (align == 0) {
            host.DeleteInstance();
            return "Bad block align";
        }
        // A block has to hold whole frames or the count below would lose some. With 16-bit stereo
        // align is 4: 4096 bytes are 1024 frames, and 4098 bytes are refused.
        if (block.Size % align != 0) {
            host.DeleteInstance();
            return "Unaligned data returned";
        }
        Md5Update(&md5, block.Data, block.Size);
        frames += block.Size / align;
        if (block.EndOfStream)
            break;
    }
    host.DeleteInstance();
    unsigned char digest[16];
    Md5Final(digest, &md5);
    out.md5 = HexUpper(digest);
    // These are frames, not values of single channels: one second of stereo at 44100 Hz counts as
    // 44100.
    out.samples = frames;
    // Adding a half before floor rounds to the nearest millisecond: 66150 frames at 44100 Hz give
    // 1500, and 100 frames give 2. A rate of zero gives 0 instead of a division by zero.
    out.lenMS = rate ? int64_t(std::floor(double(frames) * 1000.0 / double(rate) + 0.5)) : 0;
    return {};
}

std::string SelfTestVerifyDecode(const std::string& location, const std::string& name, const TestManifest& manifest,
                                 XEvent* stop)
{
    DecodeDigest got;
    std::string error = SelfTestDecodeFile(location, name, got, stop);
    if (!error.empty())
        return error;
    // A value the manifest does not state is not checked. The lengths come before the hash, so
    // that audio cut short is told as a wrong length.
    if (manifest.numSamples > 0 && uint64_t(manifest.numSamples) != got.samples)
        return Format("Decoded length mismatch: expected %s samples, got %s", std::to_string(manifest.numSamples),
                      std::to_string(got.samples));
    // Up to 100 ms either way is accepted: with 5000 expected, 5100 passes and 5101 fails.
    if (manifest.lenMS > 0 && std::llabs(got.lenMS - manifest.lenMS) >= 101)
        return Format("Decoded length mismatch: expected %s ms, got %s", std::to_string(manifest.lenMS),
                      std::to_string(got.lenMS));
    // The digest made here is in capitals, while a manifest may have small letters.
    if (!manifest.md5.empty() && !EqualIgnoringCase(manifest.md5, got.md5))
        return Format("Decoded data mismatch: expected MD5 of %s, got %s", manifest.md5, got.md5);
    return {};
}

std::string SelfTestWriteTags(const std::string& path, const std::string& name, const NTag& tags)
{
    clSnDecoder host;
    if (!host.LoadFor(XStr(name).p, &kSilent))
        return "No matching decoder found";
    XMem raw;
    // The length is handed over as 32 bits below, so larger data is refused.
    if (!tags.ToRaw(raw) || raw.size > UINT32_MAX)
        return "Writing tags failed";
    const XStr wpath = PathFromBytes(path.c_str());
    STDecoderQuery q{};
    // The query points into wpath and raw, so both have to live until Set returns.
    q.Text1 = wpath.p;
    q.Data = raw.ptr;
    q.Number = uint32_t(raw.dataLength);
    if (host.Set(L"IDTags", &q) == 0)
        return "Writing tags failed";
    return {};
}

std::string SelfTestReadTags(const std::string& path, const std::string& name, NTag& out)
{
    out.Clear();
    clSnDecoder host;
    if (!host.LoadFor(XStr(name).p, &kSilent))
        return "No matching decoder found";
    const XStr wpath = PathFromBytes(path.c_str());
    STDecoderOpen request{};
    request.Path = wpath.p;
    request.Flags = kOpenTags;
    if (!host.Open(&request))
        return "SnDecoder.Open failed";
    // A file without tags is no error here: out stays empty, and CompareTags then names the first
    // missing tag. The data is taken before Close, while the file is still open.
    if (request.TagData && request.TagSize)
        out.FromRaw(request.TagData, request.TagSize);
    host.Close(nullptr);
    return {};
}

std::string SelfTestDecodeVector(const SelfTestSources& sources, const std::string& name)
{
    TestManifest manifest;
    // The manifest comes first, so no vector is transferred when there is nothing to compare it
    // with.
    if (!LoadTestManifest(sources, name, manifest))
        return "Could not read manifest";
    const std::string vector = FetchTestVector(sources, name);
    if (vector.empty())
        return "Could not download remote file";
    // The stored path also serves as the name, as it ends in the vector's own extension.
    return SelfTestVerifyDecode(vector, vector, manifest, sources.stop);
}

std::string SelfTestTagVector(const SelfTestSources& sources, const std::string& name)
{
    TestManifest manifest;
    if (!LoadTestManifest(sources, name, manifest))
        return "Could not load manifest";
    const std::string vector = FetchTestVector(sources, name);
    if (vector.empty())
        return "Could not acquire test vector";
    std::vector<NTag> sets;
    std::string error = BuildTagSets(sources, name, sets);
    if (!error.empty())
        return error;
    error = RoundTrip(vector, name, ExtensionOf(name), sets, manifest, sources.stop);
    // The second round uses a copy whose suffix does not show the format, so the codec has to be
    // found from name instead of the path.
    if (error.empty())
        error = RoundTrip(vector, name, "._", sets, manifest, sources.stop);
    return error;
}

bool RunSelfTests(const SelfTestSources& sources, const std::function<void(const std::vector<std::string>&)>& addLines)
{
    bool allPassed = true;
    for (const SelfTestEntry& test : SelfTestTable()) {
        if (Stopped(sources.stop))
            return false;
        const std::string error =
            test.tagTest ? SelfTestTagVector(sources, test.file) : SelfTestDecodeVector(sources, test.file);
        // Checked again because an error that the stop caused is not a result of the test. A
        // stopped run returns false without the closing lines.
        if (Stopped(sources.stop))
            return false;
        addLines({std::string(test.name) + ": " + (error.empty() ? "OK" : "FAIL")});
        if (error.empty())
            continue;
        allPassed = false;
        // An error may have several lines, and each is added by itself: "a\nb" gives "a" and then
        // "b".
        size_t start = 0;
        for (;;) {
            const size_t nl = error.find('\n', start);
            addLines({error.substr(start, nl == std::string::npos ? std::string::npos : nl - start)});
            if (nl == std::string::npos)
                break;
            start = nl + 1;
        }
    }
    addLines({""});
    addLines({allPassed ? "All OK." : "There were errors."});
    return allPassed;
}

// The markers are tried in the order .once, .force, .auto. The first is used up by this call, so
// asking twice can give two answers; .force shows the tests each time, and .auto only when the
// stamp differs from version.
bool SelfTestShouldShow(const std::string& profileFolder, const std::string& trigger, const std::string& bundleName,
                        const std::string& version)
{
    const std::string once = MarkerPath(profileFolder, trigger, ".once");
    if (Exists(once)) {
        ::unlink(once.c_str());
        return true;
    }
    if (Exists(MarkerPath(profileFolder, trigger, ".force")))
        return true;
    if (!Exists(MarkerPath(profileFolder, trigger, ".auto")))
        return false;
    const int fd = ::open(StampPath(profileFolder, trigger, bundleName).c_str(), O_RDONLY | O_CLOEXEC);
    // Without a stamp no version has been recorded yet, so the tests are shown; a read error below
    // has the same answer.
    if (fd < 0)
        return true;
    ::flock(fd, LOCK_SH);
    std::string text;
    char buffer[256];
    bool ok = true;
    for (;;) {
        const ssize_t r = ::read(fd, buffer, sizeof buffer);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            ok = false;
        if (r <= 0)
            break;
        text.append(buffer, size_t(r));
        // Only the first line counts, so reading ends at a line break, or past 4096 bytes if none
        // has come.
        if (text.find_first_of("\r\n") != std::string::npos || text.size() > 4096)
            break;
    }
    ::close(fd);
    if (!ok)
        return true;
    // Without a line break the search gives npos and substr takes the whole text, which is the
    // form SelfTestStampVersion writes.
    const std::string firstLine = text.substr(0, text.find_first_of("\r\n"));
    return firstLine != version;
}

// Once version is recorded, an .auto marker shows the tests again only after the version changes;
// .once and .force do not look at the stamp.
bool SelfTestStampVersion(const std::string& profileFolder, const std::string& trigger, const std::string& bundleName,
                          const std::string& version)
{
    const std::string path = StampPath(profileFolder, trigger, bundleName);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool ok = WriteAll(fd, reinterpret_cast<const uint8_t*>(version.data()), version.size());
    // close stands first so that it runs even when the write failed.
    return ::close(fd) == 0 && ok;
}
