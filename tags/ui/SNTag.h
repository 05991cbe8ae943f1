// Tag objects of the user interface: reference-counted holders of an NTag
// (read-only SNTag, changeable SNMutableTag), the display conventions for
// several values in one field, the combination of several files' tags for
// one edit, and option lists of name/value pairs (SNElemValueList).
//
// Text crosses as UTF-8 (std::string); a text or data object that may be
// absent is a std::optional. Bytes are held in std::string.
#pragma once

#include "base/text/XList.h"
#include "tags/model/NTag.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

class SNTag;
class SNMutableTag;
class SNArtworkElem;
using SNTagRef = std::shared_ptr<SNTag>;
using SNMutableTagRef = std::shared_ptr<SNMutableTag>;
using SNArtworkElemRef = std::shared_ptr<SNArtworkElem>;

class SNTag
{
public:
    SNTag() = default;
    // A copy of the NTag (initWithNTag:); null gives an empty tag.
    explicit SNTag(const NTag* tag);
    // The tag read from its raw form (initWithRawData:size:); a form that
    // does not parse gives an empty tag.
    SNTag(const void* raw, size_t size);
    virtual ~SNTag() = default;
    SNTag(const SNTag&) = delete;
    SNTag& operator=(const SNTag&) = delete;

    // ---- making objects ----
    static SNTagRef tagWithTag(const SNTagRef& other);      // a copy; null gives an empty tag
    static SNTagRef wrapNTag(const NTag* tag);               // a copy of the NTag
    static SNTagRef withRawData(std::string_view raw);      // initWithRawData:

    // ---- conventions ----
    // The lower-cased name begins with "_albumart_".
    static bool elemIsAlbumArt(std::string_view name);
    static std::string strDifferent();                      // "<different>"
    // Several files' tags as one: fields present and equal everywhere keep
    // their value, the others show the marker. Null for no tags; one tag is
    // returned itself.
    static SNTagRef combineTags(const std::vector<SNTagRef>& tags);
    static SNTagRef combineTags(const std::vector<SNTagRef>& tags, const std::string& marker);
    // Whether the editor offers several values for the field.
    static bool isFieldMultiVal(std::string_view name);
    // CR LF, CR and LF become "; " ...
    static std::string multiValToDisplay(std::string_view text);
    // ... and back: "; " and ";" become CR.
    static std::string multiValFromDisplay(std::string_view text);
    // "unknown artist", "unknown title", "unknown album"; none for other names.
    static std::optional<std::string> unknownValFor(std::string_view name);

    // ---- reading ----
    // A new SNTag (of this class) holding a copy of the tag.
    virtual SNTagRef copy() const;
    NTag* tag() { return &mTag; }
    const NTag* tag() const { return &mTag; }
    std::string debug() const;
    std::string toRawData() const;
    int64_t tagCount() const { return mTag.Count(); }
    // The element at a 0-based index; empty texts out of range.
    std::string tagNameAt(int64_t index) const;
    std::string tagValueAt(int64_t index) const;
    std::string tagDataAt(int64_t index) const;
    bool isTagBinary(int64_t index) const;
    // The value of the first element with the name (ASCII letters folded).
    std::optional<std::string> getTagString(std::string_view name,
                                            std::optional<std::string> defaultValue = std::nullopt) const;
    // That value split at every CR; none when the field is absent.
    std::optional<std::vector<std::string>> getTagStrings(std::string_view name) const;
    // A copy of this tag with the other's names that this one lacks added.
    SNTagRef tagCombinedWith(const SNTagRef& other) const;
    SNTagRef subsetTextOnly() const;
    SNTagRef subsetAlbumArtOnly() const;
    std::set<std::string> elemNameSet() const;

    // ---- pictures ----
    bool isTagArtwork(int64_t index) const;
    // A display description not yet in `used` (which receives it).
    static std::string makeArtDescription(const std::string& description, std::set<std::string>& used);
    // The picture element at the index as an artwork element; null for others.
    SNArtworkElemRef artworkElemForTag(int64_t index, std::set<std::string>& used) const;
    std::vector<SNArtworkElemRef> artWorkElems() const;

protected:
    NTag mTag;
};

class SNMutableTag : public SNTag
{
public:
    using SNTag::SNTag;

    static SNMutableTagRef mutableTagWithTag(const SNTagRef& other);
    static SNMutableTagRef tagWithTag(const SNTagRef& other) { return mutableTagWithTag(other); }
    static SNMutableTagRef wrapNTag(const NTag* tag);
    static SNMutableTagRef withRawData(std::string_view raw);

    // A new SNMutableTag holding a copy of the tag.
    SNTagRef copy() const override;

    void addTag(std::string_view name, std::string_view value);
    void addTagBytes(std::string_view name, const void* bytes, size_t size);
    void addTagData(std::string_view name, std::string_view data);
    void fromRawData(std::string_view raw);
    void fromRawData(const void* raw, size_t size);
    // The first element of the name takes the value, or one is appended.
    void setTagValue(std::string_view value, std::string_view name);
    // The element at the index loses its data and takes the value.
    void setTagValueAt(std::string_view value, int64_t index);
    // The element at the index takes an empty value and the bytes.
    void setTagDataAt(std::string_view data, int64_t index);
    void setTagBytesAt(const void* bytes, size_t size, int64_t index);
    void mergeFromTag(const SNTagRef& other);
    void overwriteFromTag(const SNTagRef& other);
    void removeAllTags();
    void removeTagByName(std::string_view name);

    // ---- pictures ----
    // The description stored for a display description ("Artwork 3" and
    // "Front Album Cover (#1)" go back to "" and "Front Album Cover").
    static std::string importArtDescription(const std::string& description);
    void setArtwork(const SNArtworkElem& art, int index);
    // Every picture replaced by the elements that have content, in order.
    void setArtworks(const std::vector<SNArtworkElemRef>& arts);
};

class SNElemValue
{
public:
    SNElemValue() = default;
    SNElemValue(std::string element, std::string value) : element_(std::move(element)), value_(std::move(value)) {}
    const std::string& element() const { return element_; }
    void setElement(std::string element) { element_ = std::move(element); }
    const std::string& value() const { return value_; }
    void setValue(std::string value) { value_ = std::move(value); }

private:
    std::string element_;
    std::string value_;
};
using SNElemValueRef = std::shared_ptr<SNElemValue>;

class SNElemValueList;
using SNElemValueListRef = std::shared_ptr<SNElemValueList>;

// An option text's number: an integer, or a double when the text has a ".".
using SNNumber = std::variant<int64_t, double>;

// Name/value pairs in insertion order (duplicates allowed), with their
// command-line option texts. Names compare with ASCII letters folded.
class SNElemValueList
{
public:
    SNElemValueList() = default;
    // Parsed from an option text (initWithString:).
    explicit SNElemValueList(std::string_view options);

    static SNElemValueListRef withString(std::string_view options);
    static SNElemValueListRef withCLIVal(std::string_view commandLine);

    int64_t count() const { return mList.Count(); }
    SNElemValueRef valueAtIndex(int64_t index) const;
    std::optional<std::string> findValue(std::string_view name,
                                         std::optional<std::string> defaultValue = std::nullopt) const;
    bool containsElem(std::string_view name) const;
    void addElem(std::string_view name, std::string_view value = {});
    void addElemInt(std::string_view name, int value);
    void addElemDouble(std::string_view name, double value, int precision);
    void addElemBin(std::string_view name, std::string_view bytes);
    void addElemMS(std::string_view name, int milliseconds);
    void clearElem(std::string_view name);
    // -name or -name="value", separated by spaces.
    std::string mergeToString() const;
    // -name value, the value quoted when it holds a space.
    std::string mergeToString_alternate() const;
    std::string ffmerge() const { return mergeToString_alternate(); }
    int64_t findIntValue(std::string_view name, int64_t defaultValue = 0) const;
    double findDoubleValue(std::string_view name, double defaultValue = 0.0) const;
    int32_t findMSValue(std::string_view name) const;
    std::optional<SNNumber> findNumber(std::string_view name,
                                       std::optional<SNNumber> defaultValue = std::nullopt) const;
    std::optional<std::string> findBinValue(std::string_view name) const;
    // Every pair of this list has a pair of its name in the other with the
    // very same value.
    bool isSubsetOf(const SNElemValueList* other) const;
    void addElemsFromString(std::string_view options);
    void addElems(const SNElemValueList& other);
    // A whole command line kept as the value of "cli_cmd" (quotes as "{qt}").
    void addCLIVal(std::string_view commandLine);
    std::optional<std::string> getCLIVal() const;
    XListElementValue* lstElementValue() { return &mList; }

private:
    // Built from an empty text: the default constructor reads the process's own options.
    XListElementValue mList{L"", 1};
};
