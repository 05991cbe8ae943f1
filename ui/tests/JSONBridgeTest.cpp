// The JSON bridge: values through a file and back (texts of every script,
// integers beyond a double's precision, repeated keys), the nesting bound
// in both directions, and files that cannot be read or written.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>

#include "base/tests/TestSupport.h"
#include "ui/json/JSONBridge.h"

namespace {

// Wraps the inner value in depth containers, arrays and objects in turn, starting with an array:
// depth 3 gives [{"k": [inner]}]. Both kinds therefore count towards the nesting bound.
JSONValue Nested(int depth, JSONValue inner = JSONValue()) {
    JSONValue v = std::move(inner);
    for (int i = 0; i < depth; ++i)
        v = (i % 2) ? JSONValue(JSONObject{{"k", std::move(v)}}) : JSONValue(JSONArray{std::move(v)});
    return v;
}

// Arrays alone, the innermost one empty: depth 2 gives [[]].
std::string NestedText(int depth) {
    return std::string(size_t(depth), '[') + std::string(size_t(depth), ']');
}

}  // namespace

TEST(JSONBridge, RoundTrips) {
    cztest::ScratchDir dir;
    // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold, so it comes back
    // changed if integers pass through one. The text mixes characters of two, three and four bytes
    // with quotes, a backslash and control characters, which JSON has to escape.
    const struct {
        const char* what;
        JSONValue value;
    } cases[] = {
        {"null", JSONValue()},
        {"booleans stay booleans", JSONArray{true, false}},
        {"unicode", JSONValue("Bj\xc3\xb6rk \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xb5 \"quoted\"\\ \t\n\x01")},
        {"largest integers", JSONArray{int64_t(INT64_MAX), int64_t(INT64_MIN), int64_t(9007199254740993)}},
        {"fractions", JSONArray{0.5, -1.25, 1234.5678}},
        {"empty containers", JSONObject{{"a", JSONArray{}}, {"b", JSONObject{}}, {"", "empty key"}}},
        {"mixed", JSONObject{{"name", "x"}, {"list", JSONArray{1, "two", JSONValue(), JSONObject{{"n", 3}}}}}},
        {"nesting at the bound", Nested(JSON::kMaxDepth)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The caller owns the returned tree, hence the unique_ptr.
        std::unique_ptr<XJSON::AnyType> tree(JSON::toXJSON(c.value));
        ASSERT_NE(tree, nullptr);
        EXPECT_EQ(JSON::fromXJSON(tree.get()), c.value);
        ASSERT_TRUE(JSON::writeTo(c.value, dir / "plain.json"));
        EXPECT_EQ(JSON::read(dir / "plain.json"), c.value);
        ASSERT_TRUE(JSON::writeAtomicallyTo(c.value, dir / "atomic.json"));
        // Both writers must give the same bytes, so the atomic file needs no reading of its own.
        EXPECT_EQ(cztest::ReadFile(dir / "atomic.json"), cztest::ReadFile(dir / "plain.json"));
    }
}

TEST(JSONBridge, ReadingDocuments) {
    cztest::ScratchDir dir;
    const struct {
        const char* what;
        std::string text;
        std::optional<JSONValue> value;
    } cases[] = {
        {"a repeated key keeps the later value", "{\"a\": 1, \"b\": 2, \"a\": \"later\"}",
         JSONObject{{"a", "later"}, {"b", 2}}},
        {"escapes", "[\"\\u00e9\\ud83c\\udfb5\"]", JSONArray{"\xc3\xa9\xf0\x9f\x8e\xb5"}},
        {"an integer beyond 64 bits becomes a double", "[18446744073709551616]", JSONArray{1.8446744073709552e19}},
        {"malformed", "{\"a\": ", std::nullopt},
        {"nesting at the bound", NestedText(JSON::kMaxDepth), std::nullopt},  // its shape is checked below
        {"nesting past the bound", NestedText(JSON::kMaxDepth + 1), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cztest::WriteFile(dir / "in.json", c.text);
        const std::optional<JSONValue> read = JSON::read(dir / "in.json");
        // Matches the row at the bound but not the one past it, whose text begins with "nesting
        // past".
        if (std::string(c.what).rfind("nesting at", 0) == 0) {
            ASSERT_TRUE(read);
            int depth = 0;
            const JSONValue* v = &*read;
            // Goes down through the first elements and counts the arrays. The innermost one is
            // empty but is counted before the walk ends, so the total equals the number of opening
            // brackets.
            while (v) {
                const auto* a = std::get_if<JSONArray>(&v->v);
                if (!a)
                    break;
                ++depth;
                v = a->empty() ? nullptr : &a->front();
            }
            EXPECT_EQ(depth, JSON::kMaxDepth);
            continue;
        }
        EXPECT_EQ(read, c.value);
    }
    EXPECT_EQ(JSON::read(dir / "missing.json"), std::nullopt);
    // Valid JSON, an empty array with blanks inside, and two bytes over the limit because of the
    // brackets. The size is thus the one reason to refuse it.
    cztest::WriteFile(dir / "big.json", "[" + std::string(JSON::kMaxFileSize, ' ') + "]");
    EXPECT_EQ(JSON::read(dir / "big.json"), std::nullopt) << "files over 16 MB are refused";
}

TEST(JSONBridge, NestingPastTheBoundIsRefused) {
    cztest::ScratchDir dir;
    // One level more than the deepest value that passes the round trip above.
    const JSONValue deep = Nested(JSON::kMaxDepth + 1);
    EXPECT_EQ(JSON::toXJSON(deep), nullptr);
    EXPECT_FALSE(JSON::writeTo(deep, dir / "deep.json"));
    EXPECT_FALSE(std::filesystem::exists(dir / "deep.json")) << "nothing is written";
    cztest::WriteFile(dir / "kept.json", "[1]");
    EXPECT_FALSE(JSON::writeAtomicallyTo(deep, dir / "kept.json"));
    EXPECT_EQ(cztest::ReadFile(dir / "kept.json"), "[1]") << "the file there stays as it was";

    // A tree built deeper than any reader gives (by code) is refused too.
    std::unique_ptr<XJSON::AnyType> tree(new XJSON::Null);
    // Runs kMaxDepth + 1 times, one level too many, with the null innermost.
    for (int i = 0; i <= JSON::kMaxDepth; ++i) {
        auto* a = new XJSON::Array;
        // The tree gives up its pointer before the array takes it, so that the reset below does
        // not delete the child now inside the array.
        a->Add(tree.release());
        tree.reset(a);
    }
    EXPECT_EQ(JSON::fromXJSON(tree.get()), std::nullopt);
    EXPECT_EQ(JSON::fromXJSON(nullptr), std::nullopt);
    // A missing folder is not created; the write reports failure.
    EXPECT_FALSE(JSON::writeTo(JSONArray{1}, dir / "no-such-folder/x.json"));
}
