// Helpers of the chunk-container tests: bytes built by hand, a report that
// can be read back, a descriptor over a file, and a child process that runs
// an edit under a file-size limit (a full disk) or is killed in the middle.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <vector>
#include <string>

#include "base/system/StdReport.h"
#include "tags/tests/TagsTestSupport.h"

namespace containertest {

inline std::string BE(uint64_t v, int bytes)
{
    std::string s;
    for (int i = bytes - 1; i >= 0; --i)
        s += char((v >> (8 * i)) & 0xFF);
    return s;
}

inline std::string LE(uint64_t v, int bytes)
{
    std::string s;
    for (int i = 0; i < bytes; ++i)
        s += char((v >> (8 * i)) & 0xFF);
    return s;
}

// A report whose lines land in a file that can be read back.
class CapturedReport {
public:
    explicit CapturedReport(const std::string& path) : path_(path)
    {
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        report = STNStdReport{fd_, fd_, fd_};
    }
    ~CapturedReport()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    CapturedReport(const CapturedReport&) = delete;
    CapturedReport& operator=(const CapturedReport&) = delete;
    std::string Text() const { return cztest::ReadFile(path_); }
    void Reset()
    {
        if (ftruncate(fd_, 0) == 0)
            lseek(fd_, 0, SEEK_SET);
    }
    bool Has(const std::string& s) const { return Text().find(s) != std::string::npos; }

    STNStdReport report;

private:
    std::string path_;
    int fd_ = -1;
};

// An open descriptor of a file for the time of a scope.
struct Fd {
    int fd;
    explicit Fd(const std::string& path, bool write = true)
        : fd(open(path.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC))
    {
    }
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Runs fn in a child whose files may not grow past limit bytes (the write
// that would pass it fails as on a full disk); the child's exit status: 0
// when fn returned true, 1 when false, -1 when it died or ran too long.
inline int RunWithFileSizeLimit(uint64_t limit, const std::function<bool()>& fn)
{
    return cztest::InChildOnFullDisk(limit, [&] { return fn() ? 0 : 1; });
}

} // namespace containertest

#include "base/text/Md5.h"
#include "decode/host/ModuleFile.h"
#include "decode/host/SnDecoder.h"

namespace containertest {

// What a module made of a file: the open's result, information, tags and
// properties, and the MD5 of every decoded byte.
struct Decoded {
    bool opened = false;
    bool decodedToEnd = false;
    STSnAudioInfo info{};
    NTag tags;
    NTag props;
    std::string md5;
    uint64_t bytes = 0;
    int blocks = 0;
    tWAVEFORMATEXTENSIBLE blockFormat{};
    std::vector<uint64_t> positions;   // PositionMsec of every block
};

inline std::string Hex(const unsigned char* p, int n)
{
    std::string s;
    char b[3];
    for (int i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// Opens through the host (flags as given; 1 decodes every block) with an
// optional decode range.
inline Decoded DecodeFile(const std::string& path, uint32_t flags, const STNStdReport* report,
                          uint64_t rangeStart = 0, uint64_t rangeEnd = UINT64_MAX, uint64_t seekFrame = UINT64_MAX)
{
    Decoded d;
    clSnDecoder host;
    const XStr wpath(path.c_str(), true);
    if (!host.LoadFor(wpath.p, report))
        return d;
    STDecoderQuery q{};
    q.RangeStart = rangeStart;
    q.RangeEnd = rangeEnd;
    host.Set(L"Set Decode Range", &q);
    STDecoderOpen open{};
    open.Path = wpath.p;
    open.Flags = flags;
    d.opened = host.Open(&open) != 0;
    d.info = open.Info;
    if (open.TagData)
        d.tags.FromRaw(open.TagData, open.TagSize);
    if (open.PropData)
        d.props.FromRaw(open.PropData, open.PropSize);
    if (d.opened && (flags & 1)) {
        if (seekFrame != UINT64_MAX && !host.SetPosition(seekFrame))
            return d;
        Md5Context ctx;
        Md5Init(&ctx);
        for (int guard = 0; guard < 100000; ++guard) {
            STDecodeBlock block{};
            if (!host.DecodeBlock(&block))
                break;
            if (block.Size) {
                Md5Update(&ctx, block.Data, block.Size);
                d.bytes += block.Size;
                ++d.blocks;
                d.positions.push_back(block.PositionMsec);
                d.blockFormat = block.WFXEx;
            }
            if (block.EndOfStream) {
                d.decodedToEnd = true;
                break;
            }
        }
        unsigned char digest[16];
        Md5Final(digest, &ctx);
        d.md5 = "MD5=" + Hex(digest, 16);
    }
    host.Close(nullptr);
    return d;
}

// MD5 of ffmpeg's decoding of a file into a raw sample format ("s16le",
// "f32le", "u8" ...), on the format's line as ffmpeg's md5 muxer prints it.
inline std::string FfmpegMd5(const std::string& file, const std::string& format, const std::string& extra = "")
{
    std::string out = tagtest::Shell("ffmpeg -v error -i " + tagtest::Q(file) + " " + extra + " -map 0:a -c:a pcm_" +
                                      format + " -f md5 -");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// The same for several files in one ffmpeg run: {file, format, extra
// filter options or ""} each; scratch names the files the sums go to.
struct Md5Job {
    std::string file, format, filter;
};

inline std::vector<std::string> FfmpegMd5s(const std::vector<Md5Job>& jobs, const std::string& scratch)
{
    std::string cmd = "ffmpeg -v error -y";
    for (const Md5Job& j : jobs)
        cmd += " -i " + tagtest::Q(j.file);
    for (size_t i = 0; i < jobs.size(); ++i)
        cmd += " -map " + std::to_string(i) + ":a" + (jobs[i].filter.empty() ? "" : " " + jobs[i].filter) +
               " -c:a pcm_" + jobs[i].format + " -f md5 " + tagtest::Q(scratch + std::to_string(i));
    tagtest::Shell(cmd);
    std::vector<std::string> out;
    for (size_t i = 0; i < jobs.size(); ++i) {
        std::string sum = cztest::ReadFile(scratch + std::to_string(i));
        while (!sum.empty() && (sum.back() == '\n' || sum.back() == '\r'))
            sum.pop_back();
        out.push_back(sum);
    }
    return out;
}

inline std::string Value(const NTag& t, const wchar_t* name)
{
    return const_cast<NTag&>(t).GetValue(name).UTF8();
}

// "name=value;" for every element, those whose names begin with skipPrefix
// left out.
inline std::string Fields(const NTag& t, const char* skipPrefix = nullptr)
{
    std::string s;
    for (int64_t i = 0; i < t.Count(); ++i)
        if (!skipPrefix || std::string(t.GetAt(i)->Name.UTF8()).rfind(skipPrefix, 0) != 0)
            s += std::string(t.GetAt(i)->Name.UTF8()) + "=" + t.GetAt(i)->Value.UTF8() + ";";
    return s;
}

// "IDTags" through the host, the module's other settings made first by
// configure; 99 when no module takes the file.
inline uint32_t HostWriteTags(const std::string& file, const NTag& tags, const STNStdReport* report = nullptr,
                              const std::function<void(clSnDecoder&)>& configure = {})
{
    XMem raw;
    EXPECT_TRUE(tags.ToRaw(raw));
    clSnDecoder host;
    const XStr path(file.c_str(), true);
    if (!host.LoadFor(path.p, report))
        return 99;
    if (configure)
        configure(host);
    STDecoderQuery q{};
    q.Text1 = path.p;
    q.Data = raw.ptr;
    q.Number = uint32_t(raw.size);
    return host.Set(L"IDTags", &q);
}

// DeleteATag through the host: the names each ended by a 0 character, the
// list by an empty one; no names removes every tag. 99 when no module takes
// the file.
inline uint32_t HostDeleteTags(const std::string& file, const std::vector<std::wstring>& names)
{
    clSnDecoder host;
    const XStr path(file.c_str(), true);
    if (!host.LoadFor(path.p, nullptr))
        return 99;
    std::wstring multi;
    for (const auto& n : names)
        multi += n + L'\0';
    multi += L'\0';
    return host.DeleteATag(path.p, names.empty() ? nullptr : multi.c_str());
}

// A change set through the file's module, as the tag editor's queue writes
// it: true when the module took the file and the edit.
inline bool ModuleEdit(const std::string& file, const STTagEdit& edit)
{
    ModuleFile m;
    return m.Load(XStr(file.c_str(), true).p) && m.Edit(edit);
}

} // namespace containertest
