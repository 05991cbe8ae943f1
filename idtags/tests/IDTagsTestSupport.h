// Helpers of the ID tags tests: shell commands, and what two independent
// readers (mutagen and ffprobe) see of a music file.
#pragma once

#include <cstdio>
#include <map>
#include <string>

#include "library/tests/LibraryTestSupport.h"

namespace idtest {

using cztest::Q;

// What a command printed on its standard output.
inline std::string Shell(const std::string& command)
{
    return cztest::Output(command);
}

// mutagen's view: the common field names (title, artist, comment) with
// several values joined by '|', and "pics" = the MD5s of the pictures
// joined by ','.
inline const char* kMutagenDump = R"PY(
import sys, hashlib, mutagen
from mutagen.easyid3 import EasyID3
f = mutagen.File(sys.argv[1])
out = {}
t = f.tags or {}
def put(k, vals):
    vals = [str(v) for v in vals]
    if vals: out[k] = '|'.join(vals)
pics = []
name = type(f).__name__
if name == 'MP3':
    for k, fid in (('title', 'TIT2'), ('artist', 'TPE1')):
        if fid in t: put(k, t[fid].text)
    for c in t.getall('COMM'):
        put('comment', c.text)
    for p in t.getall('APIC'):
        pics.append(hashlib.md5(p.data).hexdigest())
elif name == 'MP4':
    for k, a in (('title', '\xa9nam'), ('artist', '\xa9ART'), ('comment', '\xa9cmt')):
        if a in t: put(k, t[a])
    for p in t.get('covr', []):
        pics.append(hashlib.md5(bytes(p)).hexdigest())
else:
    for k in ('title', 'artist', 'comment'):
        if k in t: put(k, t[k])
    if hasattr(f, 'pictures'):
        pics += [hashlib.md5(p.data).hexdigest() for p in f.pictures]
    import base64
    from mutagen.flac import Picture
    for b in t.get('metadata_block_picture', []) if name != 'FLAC' else []:
        pics.append(hashlib.md5(Picture(base64.b64decode(b)).data).hexdigest())
if pics: out['pics'] = ','.join(sorted(pics))
for k in sorted(out): print(k + '=' + out[k].replace('\n', '\\n'))
)PY";

inline std::map<std::string, std::string> Lines(const std::string& text)
{
    std::map<std::string, std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            out[line.substr(0, eq)] = line.substr(eq + 1);
        at = end + 1;
    }
    return out;
}

inline std::map<std::string, std::string> Mutagen(const std::string& script, const std::string& path)
{
    return Lines(Shell("/usr/bin/python3 " + Q(script) + " " + Q(path) + " 2>&1"));
}

// ffprobe's tags of the container and the audio stream, names lower-cased.
inline std::map<std::string, std::string> Ffprobe(const std::string& path)
{
    std::map<std::string, std::string> out = Lines(
        Shell("ffprobe -v error -show_entries format_tags:stream_tags -select_streams a -of default=nw=1 " + Q(path)));
    std::map<std::string, std::string> lower;
    for (auto& [k, v] : out) {
        std::string key = k.rfind("TAG:", 0) == 0 ? k.substr(4) : k;
        for (char& c : key)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        lower[key] = v;
    }
    return lower;
}

// The MD5 of the decoded audio, which no tag write may change.
inline std::string AudioMd5(const std::string& path)
{
    return Shell("ffmpeg -v error -i " + Q(path) + " -map 0:a -f md5 - 2>&1");
}

// Number of attached pictures ffprobe sees.
inline int FfprobePictures(const std::string& path)
{
    const std::string s = Shell("ffprobe -v error -show_entries stream_disposition=attached_pic -of csv=p=0 " + Q(path));
    int n = 0;
    for (size_t at = 0; (at = s.find('1', at)) != std::string::npos; ++at)
        ++n;
    return n;
}

}  // namespace idtest
