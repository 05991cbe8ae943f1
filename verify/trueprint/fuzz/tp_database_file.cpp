// A downloaded database file is whatever the server sent. Parsing never
// reads past the bytes, keeps every track's pairs unique with the highest
// confidence seen, and parsing the same bytes again changes nothing; it
// tells a whole file the same way each time, and a whole file cut by a
// byte is never whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "verify/trueprint/TrueprintDatabase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const size_t trackCount = size ? data[0] % 8 : 0;
    std::vector<STTPCheckTrack> tracks(trackCount);
    const bool whole = ParseTrueprintDatabase(data, size, 3, tracks);
    if (IsTrueprintDatabaseFile(data, size) != whole || (whole && IsTrueprintDatabaseFile(data, size - 1)))
        abort();
    std::vector<std::vector<STTPDatabaseEntry>> first;
    for (const STTPCheckTrack& t : tracks) {
        for (size_t i = 0; i < t.Entries.size(); ++i) {
            if (t.Entries[i].Confidence > 255 || t.Entries[i].FileIndex != 3)
                abort();
            for (size_t j = i + 1; j < t.Entries.size(); ++j)
                if (t.Entries[i].CRC == t.Entries[j].CRC && t.Entries[i].OffsetCRC == t.Entries[j].OffsetCRC)
                    abort();
        }
        first.push_back(t.Entries);
    }
    if (ParseTrueprintDatabase(data, size, 4, tracks) != whole)
        abort();
    for (size_t k = 0; k < trackCount; ++k) {
        if (tracks[k].Entries.size() != first[k].size())
            abort();
        for (size_t i = 0; i < first[k].size(); ++i)
            if (tracks[k].Entries[i].Confidence != first[k][i].Confidence || tracks[k].Entries[i].FileIndex != 3)
                abort();
    }
    return 0;
}
