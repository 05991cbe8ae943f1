// The user interface's JSON values: the base library's JSON tree turned
// into plain values (null, booleans, numbers, texts, lists and keyed maps)
// and back, and JSON files read and written through the base library's
// reader and writer.  Nesting is bounded as the reader bounds it, so no
// document or value (however it was built) runs the conversions out of
// stack.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/settings/XJSON.h"

struct JSONValue;
using JSONArray = std::vector<JSONValue>;
using JSONObject = std::map<std::string, JSONValue>;

// Integers that JSON holds exactly (up to 64 bits) stay integers; other
// numbers are doubles.  Texts are UTF-8.
struct JSONValue {
    using Storage = std::variant<std::monostate, bool, int64_t, double, std::string, JSONArray, JSONObject>;
    Storage v;

    JSONValue() = default;
    JSONValue(std::monostate) {}
    JSONValue(bool value) : v(value) {}
    JSONValue(int value) : v(int64_t(value)) {}
    JSONValue(int64_t value) : v(value) {}
    JSONValue(double value) : v(value) {}
    JSONValue(const char* text) : v(std::string(text)) {}
    JSONValue(std::string text) : v(std::move(text)) {}
    JSONValue(JSONArray items) : v(std::move(items)) {}
    JSONValue(JSONObject members) : v(std::move(members)) {}

    bool operator==(const JSONValue& other) const { return v == other.v; }
};

class JSON {
public:
    // The deepest nesting converted: that of the base library's reader.
    static constexpr int kMaxDepth = XJSON::MaxParseDepth;

    // Nothing for a null pointer or a tree nested deeper than kMaxDepth.  A
    // key given twice keeps its later value.
    static std::optional<JSONValue> fromXJSON(const XJSON::AnyType* value);
    // A new tree owned by the caller; null for a value nested deeper than
    // kMaxDepth.
    static XJSON::AnyType* toXJSON(const JSONValue& value);

    // Nothing for a missing, unreadable, oversized (over 16 MB) or
    // malformed file.
    static std::optional<JSONValue> read(const std::string& path);
    // The file created anew; false when it could not be written or the
    // value nests too deeply (nothing is then written).
    static bool writeTo(const JSONValue& value, const std::string& path);
    // Through a temporary file beside the target that replaces it.
    static bool writeAtomicallyTo(const JSONValue& value, const std::string& path);

    static constexpr uint32_t kMaxFileSize = 0x1000000;
};
