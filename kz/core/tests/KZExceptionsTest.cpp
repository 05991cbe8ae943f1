/*
 * Pins down the text and the base classes of the exceptions, because callers catch by base and
 * show what(). A table pairs a thrower with its text and a check that catches through one base
 * class; further tests make sure that unrelated families do not catch each other and that copies
 * keep their text.
 */
#include "kz/core/KZExceptions.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// Each thrower with its standard text, caught through the base callers rely on.
struct familyCase {
    const char* expected;
    std::function<void()> thrower;
    // Gets the thrower as its argument and runs it again, so a thrower must be repeatable.
    std::function<bool(const std::function<void()>&)> caughtByBase;
};

// True when f throws a Base or something derived from it. Other exceptions are swallowed and give
// false, and so does an f that returns normally, so false alone does not prove that something was
// thrown.
template <typename Base>
bool caughtAs(const std::function<void()>& f)
{
    try {
        f();
    } catch (const Base&) {
        return true;
    } catch (...) {
        return false;
    }
    return false;
}

TEST(KZExceptions, TextsAndBaseClasses)
{
    using namespace KZ;
    // Classes with several levels of bases appear once per level: the proxy URL error must be
    // caught as invalid_url and as invalid_input, and overflow as std::overflow_error and as
    // std::runtime_error.
    const familyCase cases[] = {
        {"invalid input", [] { throw invalid_input(text::invalidInput); }, caughtAs<std::runtime_error>},
        {"invalid URL", [] { throw invalid_url(text::invalidUrl); }, caughtAs<invalid_input>},
        {"invalid proxy URL", [] { throw invalid_proxy_url(text::invalidProxyUrl); }, caughtAs<invalid_url>},
        {"invalid proxy URL", [] { throw invalid_proxy_url(text::invalidProxyUrl); }, caughtAs<invalid_input>},
        {"overflow", [] { throwOverflow(); }, caughtAs<std::overflow_error>},
        {"overflow", [] { throwOverflow(); }, caughtAs<std::runtime_error>},
        {"bug check", [] { throwBugCheck(); }, caughtAs<std::runtime_error>},
        {"not implemented", [] { throw not_implemented(text::notImplemented); }, caughtAs<std::runtime_error>},
        {"file access error", [] { throw file_access_error(text::fileAccessError); }, caughtAs<std::runtime_error>},
        {"file not found", [] { throw file_not_found(text::fileNotFound); }, caughtAs<file_access_error>},
        {"file already exists", [] { throw file_already_exists(text::fileAlreadyExists); }, caughtAs<file_access_error>},
        {"directory not empty", [] { throw directory_not_empty(text::directoryNotEmpty); }, caughtAs<file_access_error>},
        {"network error", [] { throwNetworkError(); }, caughtAs<std::runtime_error>},
        {"could not connect", [] { throw network_error_connect(text::couldNotConnect); }, caughtAs<network_error>},
        {"network timeout", [] { throw network_error_timeout(text::networkTimeout); }, caughtAs<network_error>},
        {"Network authentication error",
         [] { throw exception_network_authentication(text::networkAuthentication); },
         caughtAs<std::runtime_error>},
        {"user abort", [] { throwUserAbort(); }, caughtAs<std::runtime_error>},
        {"function interrupted", [] { throw function_interrupted(text::functionInterrupted); },
         caughtAs<std::runtime_error>},
        {"ni", [] { throw denied(std::string("ni")); }, caughtAs<std::runtime_error>},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        try {
            c.thrower();
            ADD_FAILURE() << "nothing thrown";
        } catch (const std::exception& e) {
            EXPECT_STREQ(c.expected, e.what());
        }
        // A separate run from the one above, which looks only at the text and would accept an
        // exception of another class that carries it.
        EXPECT_TRUE(c.caughtByBase(c.thrower));
    }
}

TEST(KZExceptions, FamiliesStayApart)
{
    using namespace KZ;
    // Cancellation and interruption are not network errors, so retry loops
    // that catch network_error let them through.
    EXPECT_FALSE(caughtAs<network_error>([] { throwUserAbort(); }));
    EXPECT_FALSE(caughtAs<network_error>([] { throw function_interrupted(text::functionInterrupted); }));
    EXPECT_FALSE(caughtAs<file_access_error>([] { throwInvalidInput(); }));
}

TEST(KZExceptions, CopyKeepsClassAndText)
{
    KZ::network_error_timeout original(KZ::text::networkTimeout);
    // The copy has the static type network_error, so throwing it later reaches handlers for that
    // class but no longer those for the time-out.
    KZ::network_error kept = original; // sliced copy kept for a later rethrow
    EXPECT_STREQ("network timeout", kept.what());
    try {
        // Throws a copy of the original, whose full class and text must survive.
        throw KZ::network_error_timeout(original);
    } catch (const KZ::network_error_timeout& e) {
        EXPECT_STREQ("network timeout", e.what());
    }
}

} // namespace
