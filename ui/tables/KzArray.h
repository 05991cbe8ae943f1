// Sub-sequence matching and item picking over lists: whether a pattern of
// items stands at a place, where it first stands, what follows it, how many
// leading items two lists share, and the odd or even items.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace kzarray {

constexpr size_t kNotFound = size_t(-1);

// True when the pattern's items equal the list's items from start on; false
// when the pattern would run past the end; true for an empty pattern.
template <class T>
bool matchPattern(const std::vector<T>& list, const std::vector<T>& pattern, size_t start) {
    if (start > list.size() || pattern.size() > list.size() - start)
        return false;
    for (size_t i = 0; i < pattern.size(); ++i)
        if (!(list[start + i] == pattern[i]))
            return false;
    return true;
}

// The first start at which the pattern matches; kNotFound when none.
template <class T>
size_t indexOfPattern(const std::vector<T>& list, const std::vector<T>& pattern) {
    if (pattern.size() > list.size())
        return kNotFound;
    for (size_t start = 0; start + pattern.size() <= list.size(); ++start)
        if (matchPattern(list, pattern, start))
            return start;
    return kNotFound;
}

// The item right after the first match; nothing when there is no match or
// the match ends the list.
template <class T>
std::optional<T> itemFollowingPattern(const std::vector<T>& list, const std::vector<T>& pattern) {
    const size_t at = indexOfPattern(list, pattern);
    if (at == kNotFound || at + pattern.size() >= list.size())
        return std::nullopt;
    return list[at + pattern.size()];
}

template <class T>
bool startsWithPattern(const std::vector<T>& list, const std::vector<T>& pattern) {
    return matchPattern(list, pattern, 0);
}

template <class T>
bool endsWithPattern(const std::vector<T>& list, const std::vector<T>& pattern) {
    return pattern.size() <= list.size() && matchPattern(list, pattern, list.size() - pattern.size());
}

// How many leading items of other equal the list's items from start on (0
// when start is at or past the end).
template <class T>
size_t partialMatch(const std::vector<T>& list, const std::vector<T>& other, size_t start = 0) {
    size_t n = 0;
    while (start + n < list.size() && n < other.size() && list[start + n] == other[n])
        ++n;
    return n;
}

// The first item that is a U (or derived from it); null when none.
template <class U, class T>
std::shared_ptr<U> firstItemOfClass(const std::vector<std::shared_ptr<T>>& list) {
    for (const auto& item : list)
        if (auto u = std::dynamic_pointer_cast<U>(item))
            return u;
    return nullptr;
}

// The items at 1, 3, 5 ... / at 0, 2, 4 ...
template <class T>
std::vector<T> oddItems(const std::vector<T>& list) {
    std::vector<T> out;
    for (size_t i = 1; i < list.size(); i += 2)
        out.push_back(list[i]);
    return out;
}

template <class T>
std::vector<T> evenItems(const std::vector<T>& list) {
    std::vector<T> out;
    for (size_t i = 0; i < list.size(); i += 2)
        out.push_back(list[i]);
    return out;
}

}  // namespace kzarray
