/*
 * Converts between the base library's JSON tree and JSONValue by two recursive walks, FromTree and
 * ToTree, which carry the nesting depth and give up the whole document as soon as one part fails.
 * The public functions start those walks at depth 0 and settle who owns the tree. Reading parses
 * the file into a tree and then converts it; writing converts first and goes to the file only with
 * a complete tree.
 */
#include "ui/json/JSONBridge.h"

#include <memory>

namespace {

std::optional<JSONValue> FromTree(const XJSON::AnyType* value, int depth) {
    if (!value)
        return std::nullopt;
    switch (value->Type()) {
    case XJSON::TypeObject: {
        // The bound counts containers only: with the root at depth 0, kMaxDepth nested objects or
        // arrays convert and one more fails, while a plain value inside the innermost still
        // converts.
        if (depth >= JSON::kMaxDepth)
            return std::nullopt;
        const auto* object = static_cast<const XJSON::Object*>(value);
        JSONObject members;
        for (int i = 0; i < object->Count(); ++i) {
            std::optional<JSONValue> member = FromTree(object->MemberValue(i), depth + 1);
            if (!member)
                return std::nullopt;
            // The later of two equal keys wins.
            members[object->MemberName(i).UTF8()] = std::move(*member);
        }
        return std::optional<JSONValue>(std::in_place, std::move(members));
    }
    case XJSON::TypeArray: {
        if (depth >= JSON::kMaxDepth)
            return std::nullopt;
        const auto* array = static_cast<const XJSON::Array*>(value);
        JSONArray items;
        items.reserve(array->items.size());
        for (const XJSON::AnyType* item : array->items) {
            std::optional<JSONValue> converted = FromTree(item, depth + 1);
            if (!converted)
                return std::nullopt;
            items.push_back(std::move(*converted));
        }
        return std::optional<JSONValue>(std::in_place, std::move(items));
    }
    case XJSON::TypeString:
        return JSONValue(std::string(static_cast<const XJSON::String*>(value)->text.UTF8()));
    case XJSON::TypeNumber: {
        const auto* number = static_cast<const XJSON::Number*>(value);
        int64_t exact = 0;
        // A number that ExactInteger can deliver stays an int64_t; one such as 0.5 falls through
        // to the double.
        if (number->ExactInteger(&exact))
            return JSONValue(exact);
        return JSONValue(number->value);
    }
    case XJSON::TypeBoolean:
        return JSONValue(static_cast<const XJSON::Boolean*>(value)->value);
    default:
        // Null lands here, as does a type without a case: the result is a null value, which counts
        // as converted, unlike the nullopt of a failure.
        return JSONValue();
    }
}

std::unique_ptr<XJSON::AnyType> ToTree(const JSONValue& value, int depth) {
    struct Visit {
        int depth;
        std::unique_ptr<XJSON::AnyType> operator()(std::monostate) const { return std::make_unique<XJSON::Null>(); }
        std::unique_ptr<XJSON::AnyType> operator()(bool b) const { return std::make_unique<XJSON::Boolean>(b); }
        std::unique_ptr<XJSON::AnyType> operator()(int64_t n) const { return std::make_unique<XJSON::Number>(n); }
        std::unique_ptr<XJSON::AnyType> operator()(double n) const { return std::make_unique<XJSON::Number>(n); }
        std::unique_ptr<XJSON::AnyType> operator()(const std::string& s) const {
            return std::make_unique<XJSON::String>(XStr(s.c_str(), s.size()));
        }
        std::unique_ptr<XJSON::AnyType> operator()(const JSONArray& items) const {
            if (depth >= JSON::kMaxDepth)
                return nullptr;
            auto array = std::make_unique<XJSON::Array>();
            for (const JSONValue& item : items) {
                std::unique_ptr<XJSON::AnyType> converted = ToTree(item, depth + 1);
                // A failed item has to be caught before release(), so that no null pointer enters
                // the array.
                if (!converted)
                    return nullptr;
                array->Add(converted.release());
            }
            return array;
        }
        std::unique_ptr<XJSON::AnyType> operator()(const JSONObject& members) const {
            if (depth >= JSON::kMaxDepth)
                return nullptr;
            auto object = std::make_unique<XJSON::Object>();
            for (const auto& [key, member] : members) {
                std::unique_ptr<XJSON::AnyType> converted = ToTree(member, depth + 1);
                if (!converted)
                    return nullptr;
                // The map iterates in key order, so {"b":1,"a":2} once read comes out with a
                // before b. The temporary XStr lives until the end of this statement, which keeps
                // the key pointer valid during the call.
                object->Append(XStr(key.c_str(), key.size()).p, converted.release());
            }
            return object;
        }
    };
    return std::visit(Visit{depth}, value.v);
}

}  // namespace

std::optional<JSONValue> JSON::fromXJSON(const XJSON::AnyType* value) {
    return FromTree(value, 0);
}

XJSON::AnyType* JSON::toXJSON(const JSONValue& value) {
    return ToTree(value, 0).release();
}

std::optional<JSONValue> JSON::read(const std::string& path) {
    std::unique_ptr<XJSON::AnyType> tree(XJSON::ReadFile(XStr(path.c_str(), true).p, kMaxFileSize));
    if (!tree)
        return std::nullopt;
    // The result holds its own strings and containers, so the tree can be freed on return.
    return fromXJSON(tree.get());
}

bool JSON::writeTo(const JSONValue& value, const std::string& path) {
    std::unique_ptr<XJSON::AnyType> tree(toXJSON(value));
    // The && keeps a value that did not convert from reaching WriteFile, so an existing file stays
    // as it was.
    return tree && XJSON::WriteFile(XStr(path.c_str(), true).p, tree.get());
}

bool JSON::writeAtomicallyTo(const JSONValue& value, const std::string& path) {
    std::unique_ptr<XJSON::AnyType> tree(toXJSON(value));
    return tree && XJSON::WriteFileAtomically(XStr(path.c_str(), true).p, tree.get());
}
