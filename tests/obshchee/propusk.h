// A test that cannot run here (a program, a library or a sample is missing) skips with its reason. Where
// every dependency must be present, as on the CI machine, TALVO_BEZ_PROPUSKOV=1 turns the same skip into
// a failure that names what is missing, so a broken environment never passes as green.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace talvo::test {

inline bool propuski_zapreshcheny() {
    const char* z = std::getenv("TALVO_BEZ_PROPUSKOV");
    return z != nullptr && *z != '\0' && std::string(z) != "0";
}

}  // namespace talvo::test

// Skips the current test with the reason, or fails it when skips are forbidden. Returns from the test.
#define TALVO_PROPUSK(prichina)                                                               \
    do {                                                                                      \
        const std::string talvo_prichina_propuska_ = (prichina);                              \
        if (::talvo::test::propuski_zapreshcheny()) {                                         \
            FAIL() << "пропуск запрещён (TALVO_BEZ_PROPUSKOV): " << talvo_prichina_propuska_; \
        }                                                                                     \
        GTEST_SKIP() << "пропуск: " << talvo_prichina_propuska_;                              \
    } while (false)
