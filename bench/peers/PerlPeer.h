// A peer written in Perl (exiftool's library, Image::ExifTool), called in
// this process through an embedded interpreter, so that both sides of a
// comparison do the same work without one paying a process start and the
// interpreter's start-up. Perl's headers stay in PerlPeer.cpp: their short
// macro names would clash with ours.
#pragma once

#include <string>

namespace bench {

class PerlPeer {
public:
    PerlPeer();
    ~PerlPeer();
    PerlPeer(const PerlPeer&) = delete;
    PerlPeer& operator=(const PerlPeer&) = delete;

    // `script` defines the subroutines later called by name; false (with
    // Perl's error printed) when it does not compile or run.
    bool Load(const char* script);

    // Calls `function(a)` of the script; false when it died.
    bool Call(const char* function, const std::string& a);

private:
    void* interpreter = nullptr;
};

}  // namespace bench
