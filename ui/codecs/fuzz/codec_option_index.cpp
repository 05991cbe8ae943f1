// A codec option's chosen index lives in the settings file under the key a
// module names; the file may hold anything there (another type, a negative
// or huge number, a sub-key of the same name).  The input is the option's
// settings key, a NUL byte, then the settings file.  Whatever the file
// holds, the index read is the one the options panel writes back when the
// user confirms without a change, and it reads back unchanged; the value
// name never holds a "\".
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "base/settings/XJSON.h"
#include "base/settings/XRegistry.h"
#include "base/settings/XRegistryTransaction.h"
#include "ui/codecs/SNCCodecOptions.h"

namespace {

std::string gFolder;
std::string gSettings;

void RemoveFolder()
{
    std::error_code ec;
    std::filesystem::remove_all(gFolder, ec);
}

}  // namespace

// A private settings file for the run, in memory where the system has a
// memory file system: every input is written and committed.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::string folder = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    folder += "/cz-fuzz-codec-XXXXXX";
    if (!mkdtemp(folder.data()))
        abort();
    gFolder = folder;
    gSettings = folder + "/XRegistry";
    setenv("VORODO_XREGISTRY_LOCATION", gSettings.c_str(), 1);
    atexit(RemoveFolder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 8192)
        return 0;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const size_t nul = bytes.find('\0');
    const std::string internalName = bytes.substr(0, nul);
    std::string document = nul == std::string::npos ? std::string() : bytes.substr(nul + 1);
    // A file the store cannot read is kept aside at the first write; only
    // readable ones are used, so that the run leaves no copies behind.
    const std::unique_ptr<XJSON::AnyType> parsed(XJSON::ParseUTF8(document.data(), document.size()));
    if (!parsed || parsed->Type() != XJSON::TypeObject)
        document.clear();
    FILE* f = fopen(gSettings.c_str(), "wb");
    if (!f || fwrite(document.data(), 1, document.size(), f) != document.size() || fclose(f) != 0)
        abort();
    XRegistry::DropCache();

    const SNCCodecOptions::StoredAt at = SNCCodecOptions::storedAt(internalName);
    if (at.name.find(L'\\') != std::wstring::npos)
        abort();
    if (internalName.empty())
        return 0;
    const uint32_t index = SNCCodecOptions::storedIndex(internalName);
    SNCCodecOptions options;
    SNCCodecOptionRow row;
    row.kind = SNCCodecOptionRow::Kind::Combo;
    row.internalName = internalName;
    row.values = {"a", "b"};
    row.selectedIdx = index;
    options.rows().push_back(row);
    XRegistryTransaction transaction;
    options.apply(transaction);
    if (!transaction.Commit())
        abort();
    XRegistry::DropCache();
    if (SNCCodecOptions::storedIndex(internalName) != index)
        abort();
    return 0;
}
