#pragma once
// JSON value tree with a lenient reader and a writer with a fixed layout:
// four-space indentation, no space around ':', short arrays on one line.
//
// Lookups never return null: a missing member or a value of another type
// yields one of the shared static values (never to be modified or deleted),
// so chained lookups on missing members are safe.

#include <cstdint>
#include <string>
#include <vector>

#include "base/text/XStr.h"

class XFile;

namespace XJSON {

enum { TypeObject = 0, TypeArray = 1, TypeString = 2, TypeNumber = 3, TypeBoolean = 4, TypeNull = 5 };

// Deeper input is refused by the reader (web replies are parsed with it).
constexpr int MaxParseDepth = 512;

class AnyType {
public:
    virtual int Type() const = 0;
    virtual XStr ToText() const;
    virtual AnyType* Clone() const = 0;
    virtual ~AnyType() = default;

    // Appends the text form at nesting level 0 (its inner lines carry their
    // own indentation; the caller indents continuation lines by `indent`).
    virtual void AppendText(std::wstring& out, int indent) const = 0;
};

class Null : public AnyType {
public:
    int Type() const override { return TypeNull; }
    AnyType* Clone() const override { return new Null(); }
    void AppendText(std::wstring& out, int indent) const override;
};

class String : public AnyType {
public:
    String() = default;
    explicit String(const wchar_t* t) : text(t) {}
    explicit String(const XStr& t) : text(t) {}
    int Type() const override { return TypeString; }
    AnyType* Clone() const override { return new String(text); }
    void AppendText(std::wstring& out, int indent) const override;

    XStr text;
};

class Number : public AnyType {
public:
    Number() = default;
    explicit Number(double v) : value(v) {}
    // Integers keep their exact value beside the double, so 64-bit numbers
    // survive a write and a read unchanged.
    explicit Number(int64_t v) : value(static_cast<double>(v)), exact(v), hasExact(true) {}
    explicit Number(int v) : Number(static_cast<int64_t>(v)) {}
    explicit Number(uint32_t v) : Number(static_cast<int64_t>(v)) {}

    int Type() const override { return TypeNumber; }
    AnyType* Clone() const override;
    void AppendText(std::wstring& out, int indent) const override;

    // Nearest integer (halves upwards), saturated to the 64-bit range; NaN gives 0.
    int64_t ToInt() const;
    // The exact integer when the number was written or read as one.
    bool ExactInteger(int64_t* out) const;
    void SetValue(double v) { value = v; hasExact = false; }
    void SetInteger(int64_t v) { value = static_cast<double>(v); exact = v; hasExact = true; }

    double value = 0;

private:
    int64_t exact = 0;
    bool hasExact = false;
};

class Boolean : public AnyType {
public:
    Boolean() = default;
    explicit Boolean(bool v) : value(v) {}
    int Type() const override { return TypeBoolean; }
    AnyType* Clone() const override { return new Boolean(value); }
    void AppendText(std::wstring& out, int indent) const override;

    bool value = false;
};

class Array;

class Object : public AnyType {
public:
    Object() = default;
    ~Object() override;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    int Type() const override { return TypeObject; }
    AnyType* Clone() const override;
    void AppendText(std::wstring& out, int indent) const override;

    int Count() const { return static_cast<int>(members.size()); }
    XStr KeyAt(int index) const;
    AnyType* ValueAt(int index);
    AnyType* Get(const wchar_t* name) const;
    // The value cell of the first member with exactly that name, or null.
    // Valid until members are added or removed.
    AnyType** Find(const wchar_t* name);
    AnyType* GetNoCase(const wchar_t* name) const;
    bool Has(const wchar_t* name) const;
    void Set(const wchar_t* name, AnyType* value);
    void SetNoCase(const wchar_t* name, AnyType* value);
    void SetAt(int index, AnyType* value);
    void Remove(const wchar_t* name);
    void RemoveNoCase(const wchar_t* name);
    void RemoveAt(int index);
    Object* AddObject(const wchar_t* name);
    Array* AddArray(const wchar_t* name);
    // Appends a member (takes the value over), even when the name exists.
    void Append(const wchar_t* name, AnyType* value);
    // Inserts a member before an index (-1 or beyond the end appends).
    void InsertAt(int index, const wchar_t* name, AnyType* value);
    // Removes the member without deleting its value; returns the value.
    AnyType* DetachAt(int index);
    const wchar_t* NameAt(int index) const { return members[static_cast<size_t>(index)].name.p; }
    const XStr& MemberName(int index) const { return members[static_cast<size_t>(index)].name; }
    AnyType* MemberValue(int index) const { return members[static_cast<size_t>(index)].value; }

    // The member touched last (-1 for none).
    int ActiveObj = -1;

private:
    struct Member {
        XStr name;
        AnyType* value;
    };
    std::vector<Member> members;
};

class Array : public AnyType {
public:
    Array() = default;
    ~Array() override;
    Array(const Array&) = delete;
    Array& operator=(const Array&) = delete;

    int Type() const override { return TypeArray; }
    AnyType* Clone() const override;
    void AppendText(std::wstring& out, int indent) const override;

    int Count() const { return static_cast<int>(items.size()); }
    AnyType* GetAt(int index) const;
    Object* AddObject();
    Array* AddArray();
    void AddString(const wchar_t* text);
    // Appends a value (taken over).
    void Add(AnyType* value) { items.push_back(value); }

    std::vector<AnyType*> items;
};

// The shared static values.
extern Object EmptyObject;
extern Array EmptyArray;
extern String EmptyString;
extern Number ZeroNumber;
extern Boolean FalseBoolean;
extern Null NullValue;

Object* AsObject(AnyType* v);
Array* AsArray(AnyType* v);
String* AsString(AnyType* v);
Number* AsNumber(AnyType* v);
Boolean* AsBoolean(AnyType* v);

// Reading: null for malformed text; text after the first value is ignored.
AnyType* Parse(const XStr& text);
AnyType* Parse(const wchar_t* text, size_t length);
// `pos` is 1-based and advanced past the value.
AnyType* ParseValue(const XStr& text, int& pos);
// UTF-8 bytes; a leading byte-order mark is skipped.
AnyType* ParseUTF8(const char* bytes, size_t length);

// UTF-8 text of a value (no byte-order mark).
std::string ToUTF8(const AnyType* v);

AnyType* ReadFromFile(XFile& file, uint32_t sizeLimit);
AnyType* ReadFile(const wchar_t* path, uint32_t sizeLimit);
bool WriteToFile(XFile& file, const AnyType* value);
bool WriteFile(const wchar_t* path, const AnyType* value);
bool WriteFileAtomically(const wchar_t* path, const AnyType* value);

} // namespace XJSON

bool JSONNeedsEscape(wchar_t c);
bool JSONIsSpace(wchar_t c);
bool JSONIsDigit(wchar_t c);
XStr JSONEscapeString(const wchar_t* text);
XStr JSONUnescapeString(const wchar_t* text);
XStr JSONQuoteString(const wchar_t* text);
bool JSONUnquoteString(const XStr& text, XStr& out);
XStr JSONIndentText(const wchar_t* text, const wchar_t* indent);
void JSONSkipSpace(const XStr& text, int& pos);
bool JSONMatchWord(const XStr& text, int& pos, const wchar_t* word);
void SetDoubleToNaN(double& d);
