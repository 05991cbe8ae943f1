// Test main of the ID tags module: the compressed-format modules are
// registered before the first file is read or written.
#include <gtest/gtest.h>

#include "codecs/frame/CodecModules.h"

int main(int argc, char** argv)
{
    RegisterCodecModules();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
