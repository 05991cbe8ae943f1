/*
 * Compares and copies tags and finds pictures; the comparisons read stored strings through
 * text_of, so a null pointer counts as empty text.
 */
#include "mp4/model/Mp4Tags.h"

#include "mp4/stream/Mp4Text.h"

namespace lib4pm {

namespace {

std::string_view text_of(const shared_string& s) { return s ? std::string_view(*s) : std::string_view(); }

} // namespace

bool tag_item::operator==(const tag_item& other) const
{
    if (multi != other.multi || values.size() != other.values.size())
        return false;
    // Order matters: "a", "b" differs from "b", "a".
    for (size_t i = 0; i < values.size(); i++)
        if (text_of(values[i]) != text_of(other.values[i]))
            return false;
    return true;
}

bool tag_key_order::operator()(const shared_string& a, const shared_string& b) const
{
    // Testing for above zero puts the larger key first, and keys that differ only in case come out
    // as equal.
    return compare_nocase(text_of(a), text_of(b)) > 0;
}

bool tag_key_order::operator()(const shared_string& a, std::string_view b) const
{
    return compare_nocase(text_of(a), b) > 0;
}

bool tag_key_order::operator()(std::string_view a, const shared_string& b) const
{
    return compare_nocase(a, text_of(b)) > 0;
}

tag_item single_value_item(std::string_view value)
{
    tag_item item;
    item.multi = 1;
    item.values.push_back(make_shared_string(value));
    return item;
}

void copy_tags(tag_map& destination, const tag_map& source)
{
    // insert_or_assign leaves an equal key as it was spelled: "TITLE" over "Title" replaces the
    // item, but the key stays "Title".
    for (const auto& [key, item] : source)
        destination.insert_or_assign(key, item);
}

bool picture_kind::operator==(const picture_kind& other) const
{
    return number == other.number && equal_nocase(text_of(name), text_of(other.name));
}

bool has_picture_kind(const cover_art_list& list, const picture_kind& kind) { return find_picture(list, kind) != nullptr; }

const cover_art* find_picture(const cover_art_list& list, const picture_kind& kind)
{
    for (const cover_art& art : list)
        if (art.kind == kind)
            return &art;
    return nullptr;
}

} // namespace lib4pm
