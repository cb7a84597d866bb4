#include <gtest/gtest.h>

#include "isolation.h"

// Every test binary that links this main runs in its own network and mount namespaces.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    vorn::test::isolate_process();
    return RUN_ALL_TESTS();
}
