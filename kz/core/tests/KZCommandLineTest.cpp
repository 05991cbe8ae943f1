/*
 * Runs argument lists through the parser and compares program name, options and arguments with a
 * table, then checks the form and variety of random hex strings. The helper plants stale entries
 * first, so a parser that only added to the object would fail.
 */
#include "kz/core/KZCommandLine.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

KZ::commandLine parse(std::vector<const char*> argv)
{
    KZ::commandLine cl;
    cl.options["stale"] = "x"; // parse replaces everything
    cl.arguments.push_back("stale");
    cl.parse(static_cast<int>(argv.size()), argv.data());
    return cl;
}

TEST(KZCommandLine, OptionsTakeTheNextArgument)
{
    using opts = std::map<std::string, std::string>;
    using args = std::vector<std::string>;
    // A word of '-' and more takes the next word as its value, even one with a dash: -a -b gives a
    // = -b. A last -flag is dropped, a lone '-' is an argument, and a repeated option keeps its
    // last value.
    struct {
        std::vector<const char*> argv;
        const char* program;
        opts options;
        args arguments;
    } cases[] = {
        {{"prog", "-o", "out", "file1", "-v", "2", "file2"}, "prog", {{"o", "out"}, {"v", "2"}}, {"file1", "file2"}},
        {{"prog", "-flag"}, "prog", {}, {}},
        {{"prog", "-a", "-b"}, "prog", {{"a", "-b"}}, {}},
        {{"prog", "-", "x"}, "prog", {}, {"-", "x"}},
        {{"prog", "--long", "v", "-o", "1", "-o", "2"}, "prog", {{"-long", "v"}, {"o", "2"}}, {}},
        {{"prog"}, "prog", {}, {}},
        {{}, "", {}, {}},
    };
    for (const auto& c : cases) {
        const KZ::commandLine cl = parse(c.argv);
        EXPECT_EQ(c.program, cl.program);
        EXPECT_EQ(c.options, cl.options) << c.argv.size();
        EXPECT_EQ(c.arguments, cl.arguments) << c.argv.size();
    }
}

TEST(KZCommandLine, RandomHex)
{
    std::set<std::string> seen;
    for (int i = 0; i < 3; ++i) {
        const std::string h = KZ::randomHex();
        ASSERT_EQ(128u, h.size());
        EXPECT_EQ(std::string::npos, h.find_first_not_of("0123456789abcdef"));
        seen.insert(h);
    }
    EXPECT_EQ(3u, seen.size());
}

} // namespace
