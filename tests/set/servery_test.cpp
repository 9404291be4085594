// Server addresses: the usable answer, the cache, the precedence and the refresh journal.
#include "set/servery.h"

#include <gtest/gtest.h>

#include "fixtury.h"
#include "lokalnyy_server.h"
#include "yadro/config.h"

namespace talvo {
namespace {

Json otvet(const std::string& batch = "https://batch.eu.example",
           const std::string& ws = "wss://live.eu.example") {
    return {{"schema", 1},
            {"gateway_ws", ws},
            {"gateway", "https://live.eu.example"},
            {"batch", batch},
            {"video", "https://video.example"},
            {"region", "eu"}};
}

TEST(Servery, Goden) {
    EXPECT_TRUE(goden(otvet()));
    Json petlya = {{"schema", 1},
                   {"gateway_ws", "ws://localhost:8080"},
                   {"gateway", "http://127.0.0.1:9000"},
                   {"batch", "http://127.0.0.1:9000"},
                   {"video", "http://127.0.0.1:9000"}};
    EXPECT_TRUE(goden(petlya));
    petlya["batch"] = "http://127.0.0.1:123456";
    EXPECT_FALSE(goden(petlya));
    for (const char* plohoy : {"https://Batch.example", "https://batch.example:443", "https://batch.example/",
                               "http://batch.example", "https://batch.example/v2"}) {
        EXPECT_FALSE(goden(otvet(plohoy))) << plohoy;
    }
    EXPECT_FALSE(goden(otvet("https://b.example", "ws://live.example:80")));
    Json bez_video = otvet();
    bez_video.erase("video");
    EXPECT_FALSE(goden(bez_video));
    Json schema2 = otvet();
    schema2["schema"] = 2;
    EXPECT_FALSE(goden(schema2));
    EXPECT_FALSE(goden(Json::array()));
}

TEST(Servery, KeshIVstroennye) {
    test::VremennayaPapka p;
    Adresa bez_vsego(p.put(), std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(bez_vsego.batch(), BATCH_URL);
    EXPECT_EQ(bez_vsego.gateway_ws(), GATEWAY_URL);
    EXPECT_EQ(bez_vsego.gateway().rfind("https://", 0), 0u);
    test::zapisat(p / "servery.json", "{испорчен");
    EXPECT_EQ(kesh(p.put()), std::nullopt);
    test::zapisat(p / "servery.json", otvet().dump());
    Adresa iz_kesha(p.put(), std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(iz_kesha.batch(), "https://batch.eu.example");
    EXPECT_EQ(iz_kesha.gateway(), "https://live.eu.example");
}

TEST(Servery, StarshinstvoIZhurnal) {
    test::VremennayaPapka p;
    test::ZapisannyyLog zh;
    std::optional<Json> sleduyushchiy = otvet();
    auto poluchit = [&](const std::filesystem::path&, const std::string&, double, const Log&) {
        return sleduyushchiy;
    };

    Adresa a(p.put(), "http://k/api/servery", std::nullopt, std::nullopt, PERIOD_S, zh.funkciya(), poluchit);
    EXPECT_TRUE(a.osvezhit());
    EXPECT_TRUE(a.osvezhit());  // the same answer: no second line
    EXPECT_EQ(zh.stroki(),
              (std::vector<std::string>{
                  "адреса: регион eu (ручка) — батч https://batch.eu.example, поток wss://live.eu.example"}));
    EXPECT_EQ(a.batch(), "https://batch.eu.example");
    sleduyushchiy = std::nullopt;  // endpoint down: the addresses stay
    EXPECT_FALSE(a.osvezhit());
    EXPECT_EQ(a.gateway_ws(), "wss://live.eu.example");

    // An explicit empty gateway is batch only for good; an explicit batch wins.
    test::ZapisannyyLog zh2;
    sleduyushchiy = otvet();
    Adresa b(p.put(), "http://k/api/servery", "http://127.0.0.1:1", std::string(), PERIOD_S, zh2.funkciya(),
             poluchit);
    sleduyushchiy = otvet("https://batch.us.example");
    EXPECT_TRUE(b.osvezhit());
    EXPECT_EQ(b.gateway_ws(), "");
    EXPECT_EQ(b.batch(), "http://127.0.0.1:1");
    EXPECT_EQ(b.gateway(), "https://live.eu.example");
    ASSERT_EQ(zh2.stroki().size(), 1u);
    EXPECT_NE(zh2.stroki()[0].find(" · явный флаг сильнее"), std::string::npos);

    Adresa c(p.put(), std::nullopt, std::nullopt, std::string("wss://my.example/"));
    EXPECT_EQ(c.gateway(), "https://my.example");
    EXPECT_FALSE(c.osvezhit());
}

TEST(Servery, ObnovitCherezSet) {
    test::LokalnyyServer s;
    Json telo = otvet();
    int status = 200;
    std::string syroe;
    s.server.Get("/api/servery", [&](const httplib::Request&, httplib::Response& r) {
        r.status = status;
        r.set_content(syroe.empty() ? telo.dump() : syroe, "application/json");
    });
    test::VremennayaPapka p;
    test::ZapisannyyLog zh;
    const std::string ruchka = s.baza() + "/api/servery";
    auto svezhiy = obnovit(p.put(), ruchka, 3, zh.funkciya());
    ASSERT_TRUE(svezhiy);
    EXPECT_EQ(*svezhiy, telo);
    EXPECT_EQ(test::prochitat(p / "servery.json"), json_szhato(telo));

    telo["schema"] = 7;
    EXPECT_FALSE(obnovit(p.put(), ruchka, 3, zh.funkciya()));
    EXPECT_TRUE(zh.est("адреса: ручка " + ruchka + ": ответ негоден (schema 7) — прежние"));
    syroe = "[1]";
    EXPECT_FALSE(obnovit(p.put(), ruchka, 3, zh.funkciya()));
    EXPECT_TRUE(zh.est("ответ негоден (schema ?)"));
    syroe = "{\"x\": \"" + std::string(70000, 'a') + "\"}";
    EXPECT_FALSE(obnovit(p.put(), ruchka, 3, zh.funkciya()));
    syroe.clear();
    status = 503;
    EXPECT_FALSE(obnovit(p.put(), ruchka, 3, zh.funkciya()));
    EXPECT_TRUE(zh.est("адреса: ручка " + ruchka + ": HTTPError: HTTP 503 — прежние"));
    EXPECT_EQ(kesh(p.put()), otvet());  // the last good answer stays in the cache
}

}  // namespace
}  // namespace talvo
