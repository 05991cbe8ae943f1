// Writes a stereo DSF file of two sines (440 Hz left, 660 Hz right, at half
// of full scale) at a DSD rate, for the self test's vector set: no Debian
// tool encodes DSD.  Usage: make_dsf <rate in Hz> <milliseconds> <out.dsf>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "codecs/dsd/tests/DsdTestSupport.h"

namespace {

bool ParsePositive(const char* text, unsigned long& out)
{
    char* end = nullptr;
    errno = 0;
    out = strtoul(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && out > 0;
}

}  // namespace

int main(int argc, char** argv)
{
    unsigned long rate = 0, ms = 0;
    if (argc != 4 || !ParsePositive(argv[1], rate) || !ParsePositive(argv[2], ms) || rate % 8 != 0 ||
        rate > 100000000ul || ms > 60000) {
        fprintf(stderr, "usage: make_dsf <rate in Hz, a multiple of 8> <milliseconds> <out.dsf>\n");
        return 2;
    }
    const double seconds = double(ms) / 1000.0;
    const std::string file = dsdtest::Dsf({dsdtest::SigmaDelta(440, 0.5, uint32_t(rate), seconds),
                                           dsdtest::SigmaDelta(660, 0.5, uint32_t(rate), seconds)},
                                          uint32_t(rate));
    FILE* out = fopen(argv[3], "wb");
    if (!out) {
        fprintf(stderr, "make_dsf: %s: %s\n", argv[3], strerror(errno));
        return 1;
    }
    const bool written = fwrite(file.data(), 1, file.size(), out) == file.size();
    if (fclose(out) != 0 || !written) {
        fprintf(stderr, "make_dsf: %s: could not be written\n", argv[3]);
        return 1;
    }
    return 0;
}
