// Our library scan as the program runs it, for bench_library_scan: a
// scanning process of its own (its peak memory is the scan's alone), whose
// executable the scan starts again as its worker processes.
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
#include "library/database/DatabaseFiles.h"
#include "library/scan/FingerPrintWorker.h"
#include "library/scan/ScanEngine.h"
#include "library/watch/WatchedFolderList.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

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
    std::fprintf(stderr, "usage: library_driver scan PROFILE FOLDER | tags PROFILE FOLDER | index PROFILE FOLDER\n");
    return 64;
}
