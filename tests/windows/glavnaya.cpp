// The Windows unit tests' entry: GoogleTest's own, but the process ends at once after the last test.
// Workers that the tests leave finishing (detached threads past their last signal) must not meet the
// runtime's exit under Wine, which kills the process now and then after every test passed.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int kod = RUN_ALL_TESTS();
    std::fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(kod));
    return kod;
}
