// Child processes of the KZ namespace: a program started with its standard
// streams on pipes, on the null device or on the parent's own streams, the
// pipes offered as KZ streams whose waits honour a time-out and the calling
// thread's aborter; around it the command-line splitter and quoter and small
// descriptor utilities.
#pragma once

#include "kz/core/KZStream.h"

#include <cstdint>
#include <list>
#include <string>
#include <sys/types.h>

namespace KZ {

// What a standard stream of the child is connected to.
using stdioMode = std::uint32_t;
inline constexpr stdioMode stdioNull = 0;    // "/dev/null"
inline constexpr stdioMode stdioInherit = 1; // the parent's own stream
inline constexpr stdioMode stdioPipe = 2;    // a pipe to the parent

struct processSpec {
    // Looked up along PATH when it holds no '/'.
    std::string executable;
    // argv of the child; the first is the name it sees as its own.
    std::list<std::string> arguments;
    stdioMode stdinMode = stdioNull;
    stdioMode stdoutMode = stdioPipe;
    stdioMode stderrMode = stdioNull;
    // Seconds the pipe streams wait at the most; -1 = no limit.
    double timeout = -1;

    // Splits the command line: the first word is the executable, all words
    // (the first included) the arguments. invalid_input when it holds no word.
    static void fromCommandLine(processSpec& spec, const char* commandLine);
};

// The descriptor (owned: closed with the stream) and the wait limit.
class _streamUnixBase {
public:
    _streamUnixBase() = default;
    ~_streamUnixBase();
    _streamUnixBase(const _streamUnixBase&) = delete;
    _streamUnixBase& operator=(const _streamUnixBase&) = delete;

    int descriptor = -1;
    double timeout = -1; // seconds; negative = no limit
};

// Reads from a pipe. A wait that runs out of time throws
// network_error_timeout, a fired aborter user_abort, an error on the pipe
// file_access_error. The end of the data is a read of 0 bytes.
class streamInUnix final : public streamInAsync, public _streamUnixBase {
public:
    streamInUnix() = default;
    ~streamInUnix() = default;
    std::uint64_t readNonBlocking(void* buf, std::uint64_t n) override;
    void waitReadable() override;
    bool readyToRead() override;
};

// Writes to a pipe; a reader that has gone gives file_access_error.
class streamOutUnix final : public streamOutAsync, public _streamUnixBase {
public:
    streamOutUnix() = default;
    ~streamOutUnix() = default;
    std::uint64_t writeNonBlocking(const void* buf, std::uint64_t n) override;
    void waitWritable() override;
    bool readyToWrite() override;
};

// One child at a time, driven by one thread. Only the three standard streams
// reach the child: no other descriptor of this process (the pipes of a child
// another thread starts at the same moment included) is inherited. A child
// that is let go is still reaped in the background, so none stays a zombie.
class childProcess {
public:
    streamInUnix stdoutReader;  // the child's stdout, when it is a pipe
    streamInUnix stderrReader;  // the child's stderr, when it is a pipe
    streamOutUnix stdinWriter;  // the child's stdin, when it is a pipe

    // arguments = [executable]; starts at once when asked.
    childProcess(const char* executable, bool start);
    childProcess(const processSpec& spec, bool start);
    // close(false): closes the pipes, gives the child 2 s, then kills it.
    ~childProcess();
    childProcess(const childProcess&) = delete;
    childProcess& operator=(const childProcess&) = delete;

    processSpec& spec() { return m_spec; }
    const processSpec& spec() const { return m_spec; }
    pid_t pid() const { return m_pid; }

    // Stops a previous child as close(false) does, then starts the program its processSpec describes.
    // file_not_found when the executable is not found, runtime_error "could
    // not start worker process" for any other failure.
    void start();
    // Lets go of the child without waiting (reaped in the background when it
    // ends) and keeps the pipes; then starts again when asked.
    void reset(bool start);
    // Closes the pipes. detach: the child runs on (reaped in the background);
    // otherwise it gets 2 s to end and is killed after that.
    void close(bool detach);
    bool hasChild() const { return m_pid != 0; }
    // True when there is no child or it has ended (and is now reaped).
    bool pollExited();
    // Waits for the end: true when it came within the time (negative = no
    // limit). Polls every 10 ms; user_abort when the aborter fires.
    bool waitFor(double seconds);
    void wait();
    // SIGKILL and reap.
    void kill();
    // Wait limit of the three pipe streams; 0 or less = no limit (-1).
    void setTimeout(double seconds);

private:
    processSpec m_spec;
    pid_t m_pid = 0;
};

// Splits at spaces outside double quotes; a backslash takes the next byte
// literally; quotes are dropped and empty words ('""') never appear.
std::list<std::string> parseCommandLine(const char* text);
// Unchanged when made only of ASCII letters, digits and + - . / _ (or
// empty); otherwise in double quotes with each inner double quote as \".
// Backslashes are not escaped.
std::string quoteArgument(const char* argument);

// Sets or clears FD_CLOEXEC.
void setInheritable(int fd, bool inherit);
// Closes unless -1, then sets -1.
void closeDescriptor(int& fd);
// Waits for the child to end and reaps it; the status is discarded.
void reapChild(pid_t pid);
// Reads until n bytes or the end of data, waiting up to `seconds` for each
// read; returns the count. network_error on an error condition,
// network_error_timeout when a wait runs out.
std::uint64_t readDescriptor(int fd, void* buf, std::uint64_t n, double seconds);
// Writes all n bytes, waiting up to `seconds` before each write.
// network_error on an error condition (the reader has gone).
void writeDescriptor(int fd, const void* buf, std::uint64_t n, double seconds);
// The target of a symbolic link, however long; file_access_error when the
// path is no link or cannot be read.
std::string readLink(const char* path);

// Ignores SIGPIPE for the whole process and returns value unchanged, so it
// can run from a static initialiser.
int ignoreSigPipe(int value);
bool ignoreSigPipe(bool value);
// Text to stderr as it is, or followed by a newline.
void printError(const char* text);
void printErrorLine(const char* text);

} // namespace KZ
