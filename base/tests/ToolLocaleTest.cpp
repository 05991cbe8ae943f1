// The tools the tests start must print text outside ASCII as it is, even when
// the tests themselves were started with no locale at all (env -i).
#include "base/tests/TestSupport.h"

#include <gtest/gtest.h>

TEST(TestTools, RunInAUtf8LocaleWhateverTheCallersEnvironment)
{
    EXPECT_EQ(cztest::Output("locale charmap"), "UTF-8\n");
}
