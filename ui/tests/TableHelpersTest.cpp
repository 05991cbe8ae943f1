// Sub-sequence matching and item picking of lists.
#include <gtest/gtest.h>

#include <string>

#include "ui/tables/KzArray.h"

using namespace kzarray;

// Checks the free functions of kzarray on short string lists whose results can be counted by hand.
// Two lists, one being the tail of the other, serve for a match, a missing match and a pattern
// longer than the list.
TEST(KzArray, PatternsAndPartialMatches) {
    using L = std::vector<std::string>;
    const L xab{"x", "a", "b"}, ab{"a", "b"};
    EXPECT_EQ(indexOfPattern(xab, ab), 1u);
    EXPECT_EQ(indexOfPattern(ab, ab), 0u);
    EXPECT_EQ(indexOfPattern(ab, xab), kNotFound);
    EXPECT_EQ(indexOfPattern(ab, L{"b", "a"}), kNotFound);
    // Start 2 is the size of the list, which leaves no items to compare.
    EXPECT_TRUE(matchPattern(ab, L{}, 2)) << "an empty pattern matches";
    EXPECT_FALSE(matchPattern(ab, L{"b", "c"}, 1)) << "runs past the end";
    EXPECT_EQ(itemFollowingPattern(L{"-i", "in", "-o", "out"}, L{"-o"}), "out");
    EXPECT_EQ(itemFollowingPattern(xab, ab), std::nullopt) << "the match ends the list";
    EXPECT_TRUE(startsWithPattern(xab, L{"x"}));
    EXPECT_TRUE(endsWithPattern(xab, ab));
    EXPECT_FALSE(endsWithPattern(ab, xab));
    // The count stops at the first difference: "x" and "a" agree, "c" against "b" ends it at 2.
    EXPECT_EQ(partialMatch(xab, L{"x", "a", "c"}), 2u);
    EXPECT_EQ(partialMatch(xab, L{"a", "b", "c"}, 1), 2u);
    EXPECT_EQ(partialMatch(xab, L{"a"}, 3), 0u);
    // Odd and even refer to the index; each text equals its own index.
    EXPECT_EQ(oddItems(L{"0", "1", "2", "3", "4"}), (L{"1", "3"}));
    EXPECT_EQ(evenItems(L{"0", "1", "2", "3", "4"}), (L{"0", "2", "4"}));
}

TEST(KzArray, FirstItemOfClass) {
    struct Base {
        virtual ~Base() = default;
    };
    struct A : Base {};
    struct B : Base {};
    struct BB : B {};
    const std::vector<std::shared_ptr<Base>> items{std::make_shared<A>(), std::make_shared<BB>(), std::make_shared<B>()};
    // items[2] is exactly a B, but the BB stands before it, so the class test must accept
    // subclasses to return items[1].
    EXPECT_EQ(firstItemOfClass<B>(items), items[1]) << "a subclass counts";
    EXPECT_EQ(firstItemOfClass<A>(items), items[0]);
    EXPECT_EQ(firstItemOfClass<A>(std::vector<std::shared_ptr<Base>>{std::make_shared<B>()}), nullptr);
}
