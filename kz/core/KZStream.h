// Byte-stream interfaces of the KZ namespace. Every KZ source and sink
// implements one of them and is owned through std::shared_ptr created with
// std::make_shared of the concrete class, so the concrete destructor always
// runs; the interfaces' destructors are therefore protected and not virtual,
// and a stream can never be deleted through an interface pointer.
//
// Blocking operations return fewer bytes than asked only at end of data;
// non-blocking ones return what is available now (0 when nothing is).
#pragma once

#include "kz/core/KZSocketHandle.h"

#include <cstdint>
#include <functional>
#include <string>

namespace KZ {

class streamIn {
public:
    virtual std::uint64_t read(void* buf, std::uint64_t n) = 0;
    // Exactly n bytes or invalid_input; bytes read before the failure stay consumed.
    virtual std::uint64_t readExact(void* buf, std::uint64_t n);
    virtual std::uint64_t skip(std::uint64_t n);
    virtual std::uint64_t skipExact(std::uint64_t n);
    virtual std::uint64_t readNonBlocking(void* buf, std::uint64_t n);
    virtual std::uint64_t skipNonBlocking(std::uint64_t n);
    // Returns when readNonBlocking would deliver a byte or end of data is reached.
    virtual void waitReadable();
    virtual bool readyToRead();

protected:
    streamIn() = default;
    streamIn(const streamIn&) = default;
    streamIn& operator=(const streamIn&) = default;
    ~streamIn() = default;
};

class streamOut {
public:
    // Writes all n bytes or throws.
    virtual void write(const void* buf, std::uint64_t n) = 0;
    virtual std::uint64_t writeNonBlocking(const void* buf, std::uint64_t n);
    virtual void waitWritable();
    virtual bool readyToWrite();

protected:
    streamOut() = default;
    streamOut(const streamOut&) = default;
    streamOut& operator=(const streamOut&) = default;
    ~streamOut() = default;
};

class fileIn : public streamIn {
public:
    virtual bool isSeekable() = 0;
    virtual void seek(std::uint64_t position) = 0;
    virtual std::uint64_t tell() = 0;
    // invalid_input when the source knows no length.
    virtual std::uint64_t size() = 0;
    // A named property of the source; false when it has none.
    virtual bool queryProperty(std::string& value, const char* name) = 0;

protected:
    fileIn() = default;
    fileIn(const fileIn&) = default;
    fileIn& operator=(const fileIn&) = default;
    ~fileIn() = default;
};

// A seekable file that can also be written. Writing goes through the one
// write operation of the streamOut part, at the current position.
class fileInOut : public fileIn, public streamOut {
public:
    virtual void truncate(std::uint64_t length) = 0;

protected:
    fileInOut() = default;
    fileInOut(const fileInOut&) = default;
    fileInOut& operator=(const fileInOut&) = default;
    ~fileInOut() = default;
};

// A connectable socket stream, readable and writable.
class netStreamBase : public streamIn, public streamOut {
public:
    // Flag bit 0 of connect asks for TLS.
    static constexpr std::uint32_t connectTls = 1;

    virtual void connect(const char* host, const char* port, std::uint32_t flags) = 0;
    virtual KZ::socketHandle* socketHandle() = 0;
    virtual const KZ::socketHandle* socketHandle() const = 0;
    // Writes all n and returns n; a network stream may stop early, returning
    // the count written, as soon as the peer has sent something.
    virtual std::uint64_t writeUntilReadable(const void* buf, std::uint64_t n);
    // Time-out of every later wait on the stream; negative = no limit.
    virtual void setTimeout(double seconds);
    virtual bool isOpen();
    virtual void close() = 0;
    virtual void shutdown(int how);
    virtual void addConnectHook(std::function<void(KZ::socketHandle&, int)> hook);
    virtual void* extension();

protected:
    netStreamBase() = default;
    netStreamBase(const netStreamBase&) = default;
    netStreamBase& operator=(const netStreamBase&) = default;
    ~netStreamBase() = default;
};

// Blocking reads built on the non-blocking operations of a subclass.
class streamInAsync : public streamIn {
public:
    std::uint64_t read(void* buf, std::uint64_t n) override;
    std::uint64_t skip(std::uint64_t n) override;

protected:
    streamInAsync() = default;
    streamInAsync(const streamInAsync&) = default;
    streamInAsync& operator=(const streamInAsync&) = default;
    ~streamInAsync() = default;
};

// Blocking writes built on the non-blocking operations of a subclass.
class streamOutAsync : public streamOut {
public:
    // file_access_error when a non-blocking write after a successful wait
    // accepts nothing; what was written before stays written.
    void write(const void* buf, std::uint64_t n) override;

protected:
    streamOutAsync() = default;
    streamOutAsync(const streamOutAsync&) = default;
    streamOutAsync& operator=(const streamOutAsync&) = default;
    ~streamOutAsync() = default;
};

} // namespace KZ
