// Linked into every test program.  The tests read what other programs print
// (metaflac, vorbiscomment, exiftool, ffprobe...), and those print text
// outside ASCII as '?' in the C locale, which a bare environment (env -i, a
// minimal Debian root) gives them.  So every test process, and every program
// it starts, runs in the UTF-8 locale that glibc always has, whatever the
// caller's environment: the same text every time, on any machine.
#include <cstdlib>

namespace {

struct Utf8Locale {
    Utf8Locale()
    {
        setenv("LC_ALL", "C.UTF-8", 1);
    }
};

// Set before main, so before any test starts a program.
const Utf8Locale utf8Locale;

} // namespace
