// Our side of the library benchmarks whose peers are command-line tools
// (fpcalc, find): one process per run, so that both sides pay start-up.
//   library_driver fingerprint FILE   decodes FILE through the decoder host,
//                                     fingerprints it, prints the record in hex
//   library_driver walk FOLDER        walks FOLDER as the library's walker does,
//                                     prints every file with its two times
//   library_driver scan PROFILE FOLDER
//                                     one fingerprint scan of FOLDER into the
//                                     library database in PROFILE (the
//                                     application-data root), with the scan's
//                                     worker processes; prints the counts
//   library_driver tags PROFILE FOLDER
//                                     the same scan reading tags and audio
//                                     properties only (no fingerprints);
//                                     prints the counts and the peak memory
//                                     of the scanning process
//   library_driver index PROFILE FOLDER
//                                     lists FOLDER into PROFILE and gives every
//                                     file a processed record with a
//                                     fingerprint, so that the next scan finds
//                                     the whole library unchanged
#include "base/files/XPath.h"
#include "base/process/Startup.h"
#include "codecs/frame/CodecModules.h"
#include "decode/host/SnDecoder.h"
#include "library/database/DatabaseFiles.h"
#include "library/fingerprint/FingerPrint.h"
#include "library/scan/FingerPrintWorker.h"
#include "library/scan/ScanEngine.h"
#include "library/watch/WatchedFolderList.h"

#include <sys/resource.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int Fingerprint(const char* file)
{
    const XStr path = PathFromBytes(file);
    const STNStdReport silent{0, 0, 0};
    clSnDecoder host;
    if (!host.LoadFor(path.p, &silent, 0, 0))
        return 2;
    STDecoderOpen request{};
    request.Path = path.p;
    request.Flags = kOpenDecode | kOpenInfo;
    if (!host.Open(&request))
        return 3;
    const tWAVEFORMATEX& f = request.Info.WFXEx.Format;
    if (f.wBitsPerSample != 16 || f.nChannels == 0)
        return 4;
    FingerPrintState* state = FingerPrintCreate(int32_t(f.nSamplesPerSec), 1);
    if (!state)
        return 5;
    // Each decoded block is mixed to mono and fed at once, so no copy of the
    // whole track is ever made; decoding stops when the fingerprint has all
    // it keeps.
    std::vector<float> mono;
    for (int fed = 1; fed == 1;) {
        STDecodeBlock b{};
        if (!host.DecodeBlock(&b))
            return 6;
        const int16_t* s = reinterpret_cast<const int16_t*>(b.Data);
        const size_t frames = b.Size / (2u * f.nChannels);
        mono.resize(frames);
        for (size_t i = 0; i < frames; ++i) {
            float sum = 0;
            for (unsigned c = 0; c < f.nChannels; ++c)
                sum += float(s[i * f.nChannels + c]);
            mono[i] = sum / (32768.0f * float(f.nChannels));
        }
        fed = FingerPrintFeed(state, mono.data(), int32_t(frames));
        if (fed < 0)
            return 7;
        if (b.EndOfStream)
            break;
    }
    FingerPrint4InOne record{};
    const int32_t seconds = int32_t(request.Info.Lengthmsec / 1000);
    if (FingerPrintFinish(state, seconds * 100, &record) != 0)
        return 8;
    FingerPrintDestroy(state);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&record);
    std::string hex;
    char two[3];
    for (size_t i = 0; i < sizeof record; ++i) {
        std::snprintf(two, sizeof two, "%02X", bytes[i]);
        hex += two;
    }
    std::printf("FINGERPRINT=%s\n", hex.c_str());
    return 0;
}

int Walk(const char* folder)
{
    std::vector<WalkedFile> found;
    const bool done = WatchedFolderList::WalkFolder(PathFromBytes(folder), ReadableExtensions(), found,
                                                    [] { return false; });
    std::string out;
    out.reserve(found.size() * 96);
    char number[24];
    for (const WalkedFile& f : found) {
        out += f.Path;
        for (uint64_t v : {f.ModTime, f.CreateTime}) {
            out += ' ';
            out.append(number, std::to_chars(number, number + sizeof number, v).ptr);
        }
        out += '\n';
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return done ? 0 : 1;
}

CZWorkerProcess_FPGen gWorker;

void UseProfile(const char* root, const char* folder)
{
    setenv("_APPDATA_OVERRIDE", root, 1);
    setenv("VORODO_XREGISTRY_LOCATION", (std::string(root) + "/XRegistry").c_str(), 1);
    WatchedFolderList folders(false);
    XStrList list;
    list.Add(PathFromBytes(folder));
    folders.SetFolders(list);
}

int Scan(const char* root, const char* folder, bool onlyIndex, bool onlyTags = false)
{
    UseProfile(root, folder);
    clsFingerPrintDatabase engine;
    engine.FinalPauseMs = 0;
    engine.OnlyIndexTracks = onlyIndex;
    engine.OnlyReadTags = onlyTags;
    engine.StartScan();
    engine.WaitForScanEnd(-1);
    uint32_t current, total, submitted, toProcess;
    bool waiting;
    engine.GetProgress(current, total, submitted, toProcess, waiting);
    engine.Stop();
    FileIndexList records;
    ArtIndexList arts;
    LoadFileAndArtIndex(records, arts);
    int64_t prints = 0;
    for (int64_t i = 0; i < records.Count(); ++i)
        prints += records.GetAt(i)->FingerPrintPos != kNoFingerPrint;
    rusage self{}, workers{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &workers);
    std::printf("RECORDS=%lld FINGERPRINTS=%lld SUBMITTED=%u MAXRSS_KB=%ld WORKER_MAXRSS_KB=%ld\n",
                (long long)records.Count(), (long long)prints, submitted, self.ru_maxrss, workers.ru_maxrss);
    return 0;
}

// A database in which every listed file was processed: one shared
// fingerprint, no information block.
int Index(const char* root, const char* folder)
{
    Scan(root, folder, true);
    FileNameEntryList names;
    LoadFileNameList(names);
    std::string index;
    index.reserve(size_t(names.Count()) * sizeof(FileIndexRecord));
    for (int64_t i = 0; i < names.Count(); ++i) {
        FileIndexRecord r{};
        r.FileKey = names.GetAt(i)->FileKey;
        r.FileStamp = names.GetAt(i)->FileModTime;
        r.FingerPrintPos = 0;
        index.append(reinterpret_cast<const char*>(&r), sizeof r);
    }
    FingerPrint4InOne print{};
    const uint32_t revision = kDatabaseRevision;
    FILE* f = std::fopen(PathUtf8(FileIndexPath()).c_str(), "wb");
    FILE* p = std::fopen(PathUtf8(FingerPrintsPath()).c_str(), "wb");
    FILE* v = std::fopen(PathUtf8(DataBaseRevisionPath()).c_str(), "wb");
    if (!f || !p || !v)
        return 1;
    std::fwrite(index.data(), 1, index.size(), f);
    std::fwrite(&print, 1, sizeof print, p);
    std::fwrite(&revision, 1, sizeof revision, v);
    std::fclose(f);
    std::fclose(p);
    std::fclose(v);
    std::printf("RECORDS=%lld\n", (long long)names.Count());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "--czworker") == 0) {
        RegisterCodecModules();
        RunStartup(argc, argv);
    }
    RegisterCodecModules();
    if (argc == 4 && std::strcmp(argv[1], "scan") == 0)
        return Scan(argv[2], argv[3], false);
    if (argc == 4 && std::strcmp(argv[1], "tags") == 0)
        return Scan(argv[2], argv[3], false, true);
    if (argc == 4 && std::strcmp(argv[1], "index") == 0)
        return Index(argv[2], argv[3]);
    if (argc == 3 && std::strcmp(argv[1], "fingerprint") == 0)
        return Fingerprint(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "walk") == 0)
        return Walk(argv[2]);
    std::fprintf(stderr, "usage: library_driver fingerprint FILE | walk FOLDER | scan PROFILE FOLDER | "
                         "tags PROFILE FOLDER | index PROFILE FOLDER\n");
    return 64;
}
