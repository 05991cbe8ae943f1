// The self test: every decoder module decodes known files bit-exactly, and
// every tag writer writes and reads back tags and pictures without touching
// the audio.  Each test vector comes with a manifest of the expected decoded
// length and MD5; vectors and manifests are fetched once into the profile's
// "TestVectors" folder from the vector source (an address setting, or the
// vectors shipped with the program).  Tags are only ever written to private
// temporary copies: the self test never touches the user's files.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class NTag;
class XEvent;

struct TestManifest {
    int64_t numSamples = 0;  // expected sample frames; 0 = not checked
    int64_t lenMS = 0;       // expected length in ms; 0 = not checked
    std::string md5;         // expected MD5 of the decoded bytes, hex; empty = not checked
};

struct DecodeDigest {
    uint64_t samples = 0;
    int64_t lenMS = 0;
    std::string md5;  // 32 upper-case hex digits
};

// Where vectors come from and where they are kept.
struct SelfTestSources {
    // The setting naming the vector source: an http(s) address or a local
    // folder that the vector names are appended to.  Empty: the vectors
    // shipped with the program.
    static constexpr const wchar_t* kBaseSetting = L"SelfTestVectorBase";

    std::string store;  // the "TestVectors" folder
    std::string base;   // address or folder, ending with '/'
    // The run's end, set by whoever owns the run (not owned here): once
    // set, a transfer or a decode under way ends at once as a failed one, a
    // tag test ends after the tag write under way (each is whole), nothing
    // new begins, and RunSelfTests stops without reporting that test.
    XEvent* stop = nullptr;

    // The profile's "TestVectors" folder and the setting (or the shipped
    // vectors' folder when it is empty).
    static SelfTestSources Current();
};

// One test of the fixed table.
struct SelfTestEntry {
    const char* name;
    const char* file;
    bool tagTest;  // false: a decode test
};
const std::vector<SelfTestEntry>& SelfTestTable();

// The manifest's text (at most its first 1023 bytes count); true when
// numSamples or lenMS came out greater than 0.
bool ParseTestManifest(const std::string& text, TestManifest& out);
// A manifest file or address.
bool ReadTestManifest(const std::string& pathOrAddress, TestManifest& out);
// The manifest of a vector ("Wave.wav": "Wave.txt"), fetched like a vector.
bool LoadTestManifest(const SelfTestSources& sources, const std::string& vectorName, TestManifest& out);

// Copies a local file or an address into destination (created or emptied).
// True only when the whole source arrived: a transfer that breaks off or
// ends short of the announced size, or that `stop` ends, is a failure.
bool DownloadToFile(const std::string& source, const std::string& destination, XEvent* stop = nullptr);
// The local path of a vector, fetched into the store when missing; empty
// when it cannot be had.  A fetch goes to a temporary beside the vector and
// becomes the vector only after a complete transfer; "<name>.bin" is tried
// when "<name>" cannot be had.
std::string FetchTestVector(const SelfTestSources& sources, const std::string& name);

// The module is chosen by `name` (its extension); the file opened is
// `location`, which may be a copy under another name, or an address.  A
// stop, once set, ends the decode at the next block.
std::string SelfTestDecodeFile(const std::string& location, const std::string& name, DecodeDigest& out,
                               XEvent* stop = nullptr);
std::string SelfTestVerifyDecode(const std::string& location, const std::string& name, const TestManifest& manifest,
                                 XEvent* stop = nullptr);
std::string SelfTestWriteTags(const std::string& path, const std::string& name, const NTag& tags);
std::string SelfTestReadTags(const std::string& path, const std::string& name, NTag& out);

// The two kinds of test; an empty answer is a pass.
std::string SelfTestDecodeVector(const SelfTestSources& sources, const std::string& name);
std::string SelfTestTagVector(const SelfTestSources& sources, const std::string& name);

// Runs the table in order, handing every result line to addLines as soon as
// it is made; true when every test passed.  Once sources.stop is set the
// test under way ends (see SelfTestSources::stop) and the run with it; a
// test that the stop cut short is not reported (its failure would be the
// stop's).
bool RunSelfTests(const SelfTestSources& sources, const std::function<void(const std::vector<std::string>&)>& addLines);

// ---- start-up markers in the profile folder ----
// "<trigger>.once" (consumed), "<trigger>.force", "<trigger>.auto" with the
// stamp "<trigger>.auto.version-<bundleName>.txt" holding the version of
// the last run that passed completely.
bool SelfTestShouldShow(const std::string& profileFolder, const std::string& trigger, const std::string& bundleName,
                        const std::string& version);
// Rewrites the stamp with the version; false when it cannot be written.
bool SelfTestStampVersion(const std::string& profileFolder, const std::string& trigger, const std::string& bundleName,
                          const std::string& version);
