// Reading the 16-bit raw form of a tag without building an NTag: for readers
// of many tags at a time that only look at the texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// One element as DecodeRawTag leaves it: name and value point into the
// caller's unit buffer, each followed by a 0 unit; the element's bytes are
// not kept.
struct RawTagText {
    const wchar_t* Name = nullptr;
    size_t NameLength = 0;
    const wchar_t* Value = nullptr;
    size_t ValueLength = 0;
};

// Reads the form as NTag::FromRaw does, accepting and refusing the same
// bytes and giving the same texts, without an allocation per element: the
// texts are decoded into `units`, which `elements` views. Both keep their
// capacity from call to call (a build reads every track's tags this way).
// Nothing in elements on false.
bool DecodeRawTag(const void* data, int64_t size, std::vector<wchar_t>& units, std::vector<RawTagText>& elements);
