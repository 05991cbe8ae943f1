/*
 * Runs a replaceable fetch function and returns its suggestions as UTF-8 strings. Cancelling gives
 * no result at all, unlike a fetch that found nothing, which gives an empty list.
 */
#include "ui/controls/SNCAutoComplete.h"

#include "kz/server/CZServerActions.h"

SNCAutoComplete::SNCAutoComplete() : SNCAutoComplete(Fetcher(GetSuggestion)) {}

SNCAutoComplete::SNCAutoComplete(Fetcher fetcher) : mFetcher(std::move(fetcher)) {}

std::optional<std::vector<std::string>> SNCAutoComplete::readSuggestions(const std::string& field,
                                                                          const std::string& match) {
    if (m_cancel.IsSet())
        return std::nullopt;
    XStrList list;
    const XStr f(field), m(match);
    if (mFetcher)
        mFetcher(f.p, m.p, list, &m_cancel);
    // Tested again, as the flag may be set during the fetch; whatever was gathered is then
    // dropped.
    if (m_cancel.IsSet())
        return std::nullopt;
    std::vector<std::string> out;
    for (int64_t i = 0; i < list.Count(); ++i)
        out.emplace_back(list[i].UTF8());
    return out;
}
