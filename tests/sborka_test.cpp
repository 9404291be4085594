#include "sborka.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fixtury.h"
#include "nastroyki.h"
#include "sloy_vstavka.h"

namespace talvo {
namespace {

// A layer that can start at login and answers as told.
class SloyAvtozapuska : public Zaglushka, public Avtozapusk {
public:
    bool avtozapusk(std::optional<bool> vkl) override {
        vyzovy.push_back(vkl);
        if (oshibka) throw OshibkaOS("нет папки");
        return vkl.value_or(false);
    }
    std::vector<std::optional<bool>> vyzovy;
    bool oshibka = false;
};

TEST(Sborka, AvtozapuskPosleVhodaPoNastroyke) {
    struct Sluchay {
        Json znachenie;  // null: the setting is absent
        bool vkl;
        const char* stroka;
    };
    for (const Sluchay& c : {Sluchay{nullptr, true, "автозапуск: включён"},
                             Sluchay{true, true, "автозапуск: включён"},
                             Sluchay{false, false, "автозапуск: выключен"}}) {
        SCOPED_TRACE(c.znachenie.dump());
        Nastroyki nastr;
        if (!c.znachenie.is_null()) nastr.postavit("avtozapusk", c.znachenie);
        SloyAvtozapuska sloy;
        test::ZapisannyyLog log;
        avtozapusk_posle_vhoda(sloy, nastr, log.funkciya());
        ASSERT_EQ(sloy.vyzovy.size(), 1u);
        EXPECT_EQ(sloy.vyzovy[0], std::optional<bool>(c.vkl));
        EXPECT_EQ(log.stroki(), std::vector<std::string>{c.stroka});
    }
}

TEST(Sborka, AvtozapuskOshibkaVZhurnale) {
    Nastroyki nastr;
    SloyAvtozapuska sloy;
    sloy.oshibka = true;
    test::ZapisannyyLog log;
    avtozapusk_posle_vhoda(sloy, nastr, log.funkciya());
    EXPECT_EQ(log.stroki(), std::vector<std::string>{"автозапуск: OSError: нет папки"});

    Zaglushka bez;  // a layer without start at login: nothing to do, nothing said
    test::ZapisannyyLog tiho;
    avtozapusk_posle_vhoda(bez, nastr, tiho.funkciya());
    EXPECT_TRUE(tiho.stroki().empty());
}

}  // namespace
}  // namespace talvo
