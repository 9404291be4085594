// The window's routes over a running server and a live client: real loopback sockets, a layer of the
// test's own, a temporary client folder, the login's network given as functions.
#include "okno/server_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtury.h"
#include "http_klient.h"
#include "set/otpravka.h"
#include "sloy/sloy.h"
#include "ui/trey.h"
#include "vhod/sekrety.h"
#include "vhod/vhod.h"
#include "vhod/vhod_brauzer.h"
#include "yadro/json_formy.h"
#include "yadro/nastroyki.h"
#include "yazyki/yazyki.h"

namespace talvo {
namespace {

using okno::Api;
using okno::Klient;
using okno::Okno;
using test::dozhdatsya;

// A fixed offset from UTC, without daylight saving: the tests' computer clock.
struct PoyasSdvig : okno::Poyas {
    // Seconds added to UTC to get local time; the constructor takes hours, so 3 becomes 10800.
    double sdvig;
    explicit PoyasSdvig(double chasov) : sdvig(chasov * 3600) {}
    // Shifts the moment and then reads it as UTC, so the time zone of the machine that runs the
    // tests has no part in it. floor keeps a fraction of a second in the second it belongs to, for
    // negative times too.
    std::tm mestnoe(double t) const override {
        const auto tt = static_cast<std::time_t>(std::floor(t + sdvig));
        std::tm r{};
        gmtime_r(&tt, &r);
        return r;
    }
    // Moves to local time, cuts to whole days and moves back. For SEYCHAS: 1700000000 + 10800 =
    // 1700010800, cut to 1700006400, less 10800 gives 1699995600, which is 4400 s (1:13:20)
    // earlier.
    double polnoch(double t) const override { return std::floor((t + sdvig) / 86400) * 86400 - sdvig; }
};

// 2023-11-14 22:13:20 UTC is 2023-11-15 01:13:20 at UTC+3.
constexpr double SEYCHAS = 1'700'000'000.0;
// Must stay above POLNOCH, which calls it while the globals are being built in order of
// definition. The fixture also hands its address to the Api, so it has to live as long as the
// program.
const PoyasSdvig MSK(3);
// The local midnight that began the tests' today at UTC+3.
const double POLNOCH = MSK.polnoch(SEYCHAS);

// A layer whose abilities each test chooses, and which records what it was asked to do.
class TestovyySloy : public Sloy {
  public:
    void zapis_start() override {}
    std::string zapis_stop() override { return {}; }
    void klavisha(std::function<void()>, std::function<void()>) override {}
    void vstavit(const std::string&) override {}

    bool mozhno_perenaznachit() const override { return perenaznachaet; }
    // The refused name throws before anything is recorded, so perenaznacheno holds accepted
    // requests alone. An argument that was not given is written as "-": a change of key without a
    // mode becomes ("right alt", "-").
    void perenaznachit(const std::optional<std::string>& hotkey,
                       const std::optional<std::string>& rezhim) override {
        if (hotkey && *hotkey == "nety") throw std::invalid_argument("нет такой клавиши: nety");
        std::lock_guard<std::mutex> z(zamok);
        perenaznacheno.emplace_back(hotkey.value_or("-"), rezhim.value_or("-"));
    }
    // Knows the name in lower case only. A test posts "Esc", so the refusal also proves that the
    // name was normalised before the layer was asked.
    std::optional<std::string> klavisha_zanyata(const std::string& imya) override {
        if (imya == "esc") return std::string("служебная клавиша");
        return std::nullopt;
    }
    bool zadat_sposob(const std::string& s) override {
        std::lock_guard<std::mutex> z(zamok);
        sposob = s;
        return true;
    }
    // nullopt plays a clipboard that could not be opened, and the stored text is then left as it
    // was.
    std::optional<bool> v_bufer(const std::string& tekst) override {
        if (!est_bufer) return std::nullopt;
        std::lock_guard<std::mutex> z(zamok);
        bufer = tekst;
        return true;
    }
    bool mozhno_vstavit_v() const override { return vstavlyaet; }
    // Two texts play the two kinds of failure: NeSeychas carries one text for the journal and
    // another for the person, a plain runtime_error has a single one. Both are thrown before the
    // record, so vstavleno lists successful pastes only.
    void vstavit_v(const std::string& tekst, talvo::Okno okno) override {
        if (tekst == "сломается") throw NeSeychas("окно закрыто", std::string("Окно уже закрыто"));
        if (tekst == "упадёт") throw std::runtime_error("сбой");
        std::lock_guard<std::mutex> z(zamok);
        vstavleno.emplace_back(tekst, okno);
    }
    std::optional<std::string> posledniy_sposob() const override {
        std::lock_guard<std::mutex> z(zamok);
        return posledniy;
    }
    bool mozhno_zvuki() const override { return true; }
    void zadat_zvuki(bool vkl) override { zvuki = vkl; }
    bool mozhno_proigrat() const override { return igraet; }
    // Records the order of the sounds; the second flag is ignored.
    void proigrat(bool start, bool) override {
        std::lock_guard<std::mutex> z(zamok);
        sygrano.push_back(start ? "start" : "stop");
    }

    // Returns a copy under the lock, because a test polls this while the sounds may still be
    // arriving.
    std::vector<std::string> sygrannoe() {
        std::lock_guard<std::mutex> z(zamok);
        return sygrano;
    }

    // The switches are atomic because a test flips them on its own thread while the server is
    // running.
    std::atomic<bool> perenaznachaet{false};
    std::atomic<bool> est_bufer{true};
    std::atomic<bool> igraet{true};
    std::atomic<bool> vstavlyaet{false};
    // Written under zamok. The test reads it without the lock, but after the answers to the
    // requests that could have written it.
    std::vector<std::pair<std::string, talvo::Okno>> vstavleno;
    std::string posledniy = "bufer";
    std::atomic<bool> zvuki{true};
    // Mutable because posledniy_sposob is const and still has to lock it.
    mutable std::mutex zamok;
    std::vector<std::pair<std::string, std::string>> perenaznacheno;
    std::string sposob = "bufer";
    std::string bufer;
    std::vector<std::string> sygrano;
};

// An answer whose body is parsed as JSON. An exchange where the status alone matters, such as the
// login's redirect, goes through test::obmen directly.
struct Rezultat {
    int status = 0;
    Json telo;
};

// SetUp prepares the shared state and the settings file but starts nothing. A test first writes
// the login, history or settings it needs and then calls zapustit, which builds the client's parts
// and the server over them. The server's callbacks use members declared after api_, which would be
// destroyed before it, so TearDown has to stop the server first.
class OknoApi : public ::testing::Test {
  protected:
    // The language and the last limit are set through free functions and outlive a fixture object,
    // so they are put back here and again in TearDown; otherwise one test's choice would leak into
    // the next.
    void SetUp() override {
        yazyki::ustanovit(Json("ru"));
        zadat_posledniy_limit(std::nullopt);
        test::zapisat(papka_.put() / FAYL_NASTROEK, R"({"hotkey": "f9", "vstavka": "bufer"})"
                                                    "\n");
    }
    // Closes the server before the Api behind its routes goes, and drops the Api before the Okno
    // it was built on. It also has to work when nothing was started, because one test calls it by
    // hand to restart the client, the first time with okno_ still empty.
    void TearDown() override {
        if (okno_) okno_->zakryt();
        api_.reset();
        okno_.reset();
        zadat_posledniy_limit(std::nullopt);
        yazyki::ustanovit(Json("ru"));
    }

    // The login folder holds a fresh access token (logged in) or nothing.
    void voyti_v_fayle() {
        std::filesystem::create_directories(papka_.put());
        // access_exp lies 100 million seconds after SEYCHAS, so the token is fresh by the tests'
        // clock. The email and tier differ from those in svodka_, which lets a test tell which of
        // the two sources an answer came from.
        test::zapisat(papka_.put() / FILE_VHODA,
                      R"({"device_id": "d1", "access_token": "tok", "access_exp": 1800000000, )"
                      R"("email": "hranilishche@example.com", "tier": "free"})");
    }

    // Builds the login, settings and history before the Klient that refers to them, and the server
    // before the Api that is attached to it. The secret and the Host value come last, as they need
    // the server's address and port.
    void zapustit(const std::string& platforma = "linux") {
        vhod_ = std::make_unique<Vhod>(
            papka_.put(),
            [](const std::optional<std::string>&) {
                return Para{"a@example.com", "parol"};
            },
            platforma, "test", "http://kabinet.example/",
            [](const std::string&, const Json&, double, const Zagolovki&) {
                // The login's network always succeeds with the same tokens, so a test that logs in
                // depends on no outside service.
                talvo::Otvet o;
                o.status = 200;
                o.json = true;
                o.telo = Json{{"access_token", "novyy"}, {"refresh_token", "r1"}, {"email", "a@example.com"}};
                return o;
            },
            chasy_, std::make_shared<ZashchitaHranilishchem>(nullptr),
            [this](const std::string&, const std::string&, double) {
                // Counts the fetch and then copies the answer under zamok_, so a test can swap
                // svodka_ while the server is running and check how many fetches were made.
                ++svodok_;
                std::lock_guard<std::mutex> z(zamok_);
                return svodka_;
            });
        vhod_->posle_vhoda([this] { ++vhodov_; });
        // The live settings are read from the file at this moment; a settings file written after
        // zapustit would not be seen by them.
        nastr_ = std::make_unique<Nastroyki>(json_razobrat(test::prochitat(papka_.put() / FAYL_NASTROEK)));
        istoriya_ = std::make_unique<Istoriya>(papka_.put(), 10, log_.funkciya(), PREDEL_ISTORII, chasy_);
        // The server exists before the Api does, so its login callback checks api_ first and
        // answers "not logged in" until the Api is there.
        okno_ = std::make_unique<Okno>(
            papka_.put(), log_.funkciya(), [this] { return api_ && api_->voshel(); },
            [](const std::string&, bool) { return std::string("показано"); }, chasy_);
        // Several fields are bound to the fixture's own objects, so those must outlive api_.
        // TearDown resets api_ while they are still alive.
        Klient k{.dom = papka_.put(),
                 .nastr = *nastr_,
                 .vhod = *vhod_,
                 .sloy = sloy_,
                 .sost = sost_,
                 .istoriya = *istoriya_};
        k.platforma = platforma;
        k.zhurnal = log_.funkciya();
        k.gateway = [] { return std::string("http://shlyuz.example/"); };
        // The address is recorded before the failure is thrown, so a fetch that finds no service
        // still shows in adresa_.
        k.get = [this](const std::string& adres, double) {
            std::lock_guard<std::mutex> z(zamok_);
            adresa_.push_back(adres);
            if (!rezhimy_) throw std::runtime_error("нет связи");
            return *rezhimy_;
        };
        // Like the modes request, it records the address first: a browser that refuses to open
        // still leaves its address in otkryto_.
        k.brauzer = [this](const std::string& adres) {
            std::lock_guard<std::mutex> z(zamok_);
            otkryto_.push_back(adres);
            return brauzer_otkryvaet_;
        };
        k.poyas = &MSK;
        k.prezhnee = [this] { return prezhnee_; };
        k.svernut = [this] { ++svernuto_; };
        api_ = std::make_unique<Api>(*okno_, std::move(k), chasy_);
        const std::string url = okno_->url();
        // The url ends with the secret and one slash. Stepping back one character and then
        // DLINA_SEKRETA more gives the start of the secret, and the length leaves the slash out.
        sekret_ = url.substr(url.size() - 1 - okno::DLINA_SEKRETA, okno::DLINA_SEKRETA);
        host_ = "127.0.0.1:" + std::to_string(okno_->port());
    }

    Rezultat razobrat(const test::Otklik& o) { return {o.status, json_razobrat(o.telo)}; }
    // The path is given from "/api" on, and the secret goes in front: "/api/sost" is asked for as
    // "/", the secret, "/api/sost".
    Rezultat get(const std::string& put) {
        return razobrat(test::obmen(okno_->port(), test::get("/" + sekret_ + put, host_)));
    }
    // The extra header brings its own line end, because test::post puts Content-Length directly
    // after it.
    Rezultat post(const std::string& put, const Json& telo) {
        return razobrat(test::obmen(
            okno_->port(),
            test::post("/" + sekret_ + put, host_, "Content-Type: application/json\r\n", telo.dump())));
    }
    // Writes one JSON record to a line in the order given, and the history file runs from oldest
    // to newest. The tests call it before zapustit.
    void zapisat_istoriyu(const std::vector<Json>& zapisi) {
        std::string s;
        for (const Json& z : zapisi) s += json_stroka(z) + "\n";
        test::zapisat(papka_.put() / "istoriya.jsonl", s);
    }
    // The raw text, not parsed JSON, so that comparing it before and after an action also catches
    // a rewrite that keeps the values but changes the layout.
    std::string fayl_nastroek() { return test::prochitat(papka_.put() / FAYL_NASTROEK); }
    std::vector<std::string> otkryto() {
        std::lock_guard<std::mutex> z(zamok_);
        return otkryto_;
    }

    test::VremennayaPapka papka_;
    test::ZapisannyyLog log_;
    test::TestovyeChasy chasy_{SEYCHAS};
    TestovyySloy sloy_;
    Sostoyanie sost_;
    std::unique_ptr<Vhod> vhod_;
    std::unique_ptr<Nastroyki> nastr_;
    std::unique_ptr<Istoriya> istoriya_;
    std::unique_ptr<Okno> okno_;
    std::unique_ptr<Api> api_;
    std::string sekret_, host_;

    // Guards what the server's callbacks share with the test: svodka_, rezhimy_, adresa_, otkryto_
    // and brauzer_otkryvaet_. Change them under it once zapustit has run.
    std::mutex zamok_;
    talvo::Otvet svodka_{200, Json{{"email", "s@example.com"}, {"tier", "premium"}, {"premium_minutes", 42}},
                         true, ""};
    std::atomic<int> svodok_{0};
    std::atomic<int> vhodov_{0};
    // Empty means that the modes service cannot be reached, and the request callback then throws.
    std::optional<talvo::Otvet> rezhimy_;
    std::vector<std::string> adresa_;
    std::vector<std::string> otkryto_;
    bool brauzer_otkryvaet_ = true;
    std::optional<talvo::Okno> prezhnee_;
    std::atomic<int> svernuto_{0};
};

// ---------------------------------------------------------------- time and statistics

TEST(OknoVremya, KogdaIStatistikaPoMestnomuVremeni) {
    // One minute before the local midnight. It is less than two hours before SEYCHAS and still
    // counts as one day ago, because days are told apart by the calendar and not by 24 hours.
    const double vchera_2359 = POLNOCH - 60;
    const double nedelya_nazad = POLNOCH - 7 * 86400;
    const Json k = okno::kogda(vchera_2359, SEYCHAS, MSK);
    EXPECT_EQ(k, (Json{{"den", "2023-11-14"}, {"hm", "23:59"}, {"dney", 1}}));
    EXPECT_EQ(okno::kogda(POLNOCH, SEYCHAS, MSK)["dney"], 0);
    EXPECT_EQ(okno::kogda(POLNOCH + 86400 + 5, SEYCHAS, MSK)["dney"], -1);
    EXPECT_EQ(okno::kogda(nedelya_nazad, SEYCHAS, MSK)["dney"], 7);
    // Zero, null and a number far beyond any date give null, not a made-up day.
    EXPECT_TRUE(okno::kogda(0, SEYCHAS, MSK).is_null());
    EXPECT_TRUE(okno::kogda(Json(), SEYCHAS, MSK).is_null());
    EXPECT_TRUE(okno::kogda(1e300, SEYCHAS, MSK).is_null());

    // The word counts sit in different decimal places, so a wrong sum shows which record was let
    // in or left out. The last two must be missing from both totals: one lies exactly seven days
    // before today's midnight, the other has no time.
    const std::vector<Json> zapisi = {
        {{"t", POLNOCH + 10}, {"slov", 3}, {"dlit_s", 20}},
        {{"t", POLNOCH}, {"slov", 4}, {"dlit_s", 22}},
        {{"t", POLNOCH + 20}, {"slov", 5}, {"dlit_s", nullptr}},
        {{"t", vchera_2359}, {"slov", 100}, {"dlit_s", 60}},
        {{"t", POLNOCH - 6 * 86400}, {"slov", 1000}, {"dlit_s", 6}},
        {{"t", nedelya_nazad}, {"slov", 10000}, {"dlit_s", 600}},
        {{"t", 0}, {"slov", 100000}, {"dlit_s", 600}},
    };
    const Json s = okno::statistika(zapisi, SEYCHAS, MSK);
    // Words 3 + 4 + 5 = 12. Lengths 20 + 22 = 42 s make 0.7 min; the record with a null length
    // adds no time but is still counted as the third.
    EXPECT_EQ(s["segodnya"], (Json{{"slov", 12}, {"min", 0.7}, {"zapisey", 3}}));
    // Adds yesterday and the midnight six days back: 12 + 100 + 1000 = 1112 words and 42 + 60 + 6
    // = 108 s, which is 1.8 min.
    EXPECT_EQ(s["nedelya"], (Json{{"slov", 1112}, {"min", 1.8}, {"zapisey", 5}}));
}

TEST(OknoVremya, MestnoeVremyaKompyutera) {
    const okno::Poyas& p = okno::poyas_kompyutera();
    const double polnoch = p.polnoch(SEYCHAS);
    const std::tm d = p.mestnoe(polnoch);
    EXPECT_EQ(d.tm_hour, 0);
    EXPECT_EQ(d.tm_min, 0);
    EXPECT_LE(polnoch, SEYCHAS);
    // The computer's real zone is not known here, so the test checks bounds. The extra hour allows
    // for a day of 25 hours when the clocks go back.
    EXPECT_GT(polnoch, SEYCHAS - 86400 - 3600);
}

// ---------------------------------------------------------------- pure rules

TEST(OknoPravila, BedaPodKnopkoy) {
    // This test has no fixture to set the language, and the expected texts depend on it.
    yazyki::ustanovit(Json("ru"));
    const std::string nuzhen = vb_slova::NUZHEN.tekst();
    struct Sluchay {
        std::optional<std::string> beda;
        std::optional<std::string> pokazat;
    };
    // The plain call to log in is not shown as trouble, alone or behind its prefix, and it is cut
    // off when it ends a longer message. When something follows it, as in the last row, the whole
    // text stays.
    const std::vector<Sluchay> sluchai = {
        {std::nullopt, std::nullopt},
        {std::string(), std::nullopt},
        {nuzhen, std::nullopt},
        {yazyki::t("pref_vhod") + ": " + nuzhen, std::nullopt},
        {"Сервис недоступен — " + nuzhen, std::string("Сервис недоступен")},
        {"Пароль неверен", std::string("Пароль неверен")},
        {nuzhen + " — ещё", nuzhen + " — ещё"},
    };
    for (const auto& s : sluchai)
        EXPECT_EQ(okno::beda_pod_knopkoy(s.beda), s.pokazat) << s.beda.value_or("(нет)");
}

TEST(OknoPravila, ImyaKlavishi) {
    // Case is lowered for Cyrillic too, runs of blanks and hyphens become one space, the ends are
    // trimmed, and the result is cut to 32 characters, so 40 letters come back as 32. A null value
    // gives an empty name.
    const std::vector<std::pair<Json, std::string>> sluchai = {
        {"  F9 ", "f9"},
        {"Right-Alt", "right alt"},
        {"ctrl \t  -  shift", "ctrl shift"},
        {"", ""},
        {"   ", ""},
        {Json(), ""},
        {std::string(40, 'a'), std::string(32, 'a')},
        {"ПРАВЫЙ Alt", "правый alt"},
    };
    for (const auto& [vhod, imya] : sluchai) EXPECT_EQ(okno::klavisha_iz(vhod), imya) << vhod.dump();
}

// ---------------------------------------------------------------- the modes cache

TEST(OknoRezhimy, VozrastKeshaIZapasnoySpisok) {
    test::TestovyeChasy chasy;
    test::ZapisannyyLog log;
    std::vector<std::string> adresa;
    // What the service answers next; null makes the request throw, as if there were no connection.
    Json otvet;
    okno::KeshRezhimov kesh(
        chasy,
        [&](const std::string& adres, double taymaut) {
            EXPECT_EQ(taymaut, 5);
            adresa.push_back(adres);
            if (otvet.is_null()) throw std::runtime_error("нет связи");
            return talvo::Otvet{200, otvet, true, otvet.dump()};
        },
        log.funkciya());
    // The second mode has no name, and that spoils the whole list: the fallback is used instead of
    // the one good mode.
    const Json bez_imeni =
        Json{{"modes", Json::array({Json{{"id", "a"}, {"name", "A"}}, Json{{"id", "b"}}})}};
    otvet = bez_imeni;
    // The closing slashes of the address are dropped before the path is added. German has no
    // fallback list of its own, so the English one is expected.
    Json r = kesh.vzyat("de", "http://g.example//");
    EXPECT_EQ(adresa.back(), "http://g.example/v2/modes?lang=de");
    EXPECT_EQ(r["s_servera"], false);
    EXPECT_EQ(r["modes"], okno::zapasnye_rezhimy("en"));
    EXPECT_EQ(r["modes"][1]["name"], "Premium");
    EXPECT_TRUE(log.est("окно: режимы http://g.example/v2/modes?lang=de: "));
    EXPECT_TRUE(log.est("HTTP 200: нет modes — запасной список"));

    // A fallback list is asked again after 60 s, not before.
    otvet = json_razobrat(R"({"modes": [{"id": 7, "name": "Быстрый", "speed": "fast", "default": true,
        "examples": ["x"], "levels": [{"id": "l1"}, {"id": ""}, 5,
        {"id": "l2", "name": "Два", "desc": "d", "default": true}]}]})");
    // The age is now exactly 60 s and the entry still holds; one second more brings the second
    // request. The address is written without slashes this time and still finds the same entry.
    chasy.sdvinut(60);
    EXPECT_EQ(kesh.vzyat("de", "http://g.example")["s_servera"], false);
    EXPECT_EQ(adresa.size(), 1u);
    chasy.sdvinut(1);
    r = kesh.vzyat("de", "http://g.example");
    ASSERT_EQ(adresa.size(), 2u);
    EXPECT_EQ(r["s_servera"], true);
    // What is left of the answer above: the number 7 becomes the text "7", missing descriptions
    // become empty, and a level without a name takes its id. The level with an empty id and the
    // bare 5 are dropped without spoiling the mode, and examples are not passed on.
    EXPECT_EQ(r["modes"], json_razobrat(R"([{"id": "7", "name": "Быстрый", "desc": "", "speed": "fast",
        "default": true, "levels": [{"id": "l1", "name": "l1", "desc": "", "default": false},
        {"id": "l2", "name": "Два", "desc": "d", "default": true}], "levels_about": ""}])"));
    EXPECT_TRUE(log.est("окно: режимы lang=de: с сервера, 1"));

    // A list from the service is kept 600 s, even when the service would now fail.
    otvet = Json();
    // At 600 s the kept list is still given out. At 601 s the request fails, and the fallback
    // replaces the list although an older good one had been held.
    chasy.sdvinut(600);
    EXPECT_EQ(kesh.vzyat("de", "http://g.example")["s_servera"], true);
    EXPECT_EQ(adresa.size(), 2u);
    chasy.sdvinut(1);
    r = kesh.vzyat("de", "http://g.example");
    EXPECT_EQ(adresa.size(), 3u);
    EXPECT_EQ(r["s_servera"], false);

    // Each language has its own entry; Russian has its own fallback list.
    r = kesh.vzyat("ru", "http://g.example");
    EXPECT_EQ(adresa.size(), 4u);
    EXPECT_EQ(r["modes"][0]["name"], "Эконом");
}

// ---------------------------------------------------------------- read routes

TEST_F(OknoApi, SnimokSostoyaniya) {
    voyti_v_fayle();
    // The first record falls on yesterday and the second on today, so today's figures cover one
    // record and the week's cover two.
    zapisat_istoriyu({{{"t", POLNOCH - 60}, {"text", "старое"}, {"dlit_s", 60}, {"slov", 1}},
                      {{"t", POLNOCH + 5}, {"text", "новое слово"}, {"dlit_s", 20}, {"slov", 2}}});
    zapustit();
    // The show request made here is what the page later finds under zapros, with the counter at 1
    // and the section asked for.
    okno_->pokazat("istoriya");
    // The limit ends one second after today's midnight, so its day distance is 0.
    zadat_posledniy_limit(Limit{"лимит исчерпан", POLNOCH + 1});
    sost_.novaya(Json{{"version", "9.9.9"}, {"download_url", "https://d.example/x"}});

    const Rezultat o = get("/api/sost");
    ASSERT_EQ(o.status, 200);
    const Json& s = o.telo;
    EXPECT_EQ(s["versiya"], versiya("linux"));
    EXPECT_EQ(s["platforma"], "linux");
    EXPECT_EQ(s["vhod"]["voshel"], true);
    EXPECT_EQ(s["vhod"]["zhdem"], false);
    EXPECT_TRUE(s["vhod"]["oshibka"].is_null());
    // 20 s is a third of a minute, rounded to 0.3.
    EXPECT_EQ(s["stat"]["segodnya"], (Json{{"slov", 2}, {"min", 0.3}, {"zapisey", 1}}));
    EXPECT_EQ(s["stat"]["nedelya"]["zapisey"], 2);
    EXPECT_EQ(s["limit"]["tekst"], "лимит исчерпан");
    EXPECT_EQ(s["limit"]["kogda"]["dney"], 0);
    // The settings file names no mode for the key, so "derzhat" is the default. The stored name
    // and the one shown differ in case.
    EXPECT_EQ(s["klavisha"], (Json{{"hotkey", "f9"}, {"imya", "F9"}, {"rezhim", "derzhat"}}));
    EXPECT_EQ(s["sostoyanie"][0], "gotov");
    EXPECT_EQ(s["nastroyki"]["hotkey"], "f9");
    // The file says nothing about these three: the microphone comes as null, while the start with
    // the system and the sounds count as on.
    EXPECT_TRUE(s["nastroyki"]["mikrofon"].is_null());
    EXPECT_EQ(s["nastroyki"]["avtozapusk"], true);
    EXPECT_EQ(s["nastroyki"]["zvuki"], true);
    EXPECT_EQ(s["zapros"], (Json{{"n", 1}, {"razdel", "istoriya"}}));
    // These follow what the layer says it can do: perenaznachaet and vstavlyaet start as false,
    // while the sounds and their preview are available.
    EXPECT_EQ(s["mozhno"], (Json{{"perenaznachit", false},
                                 {"mikrofon", false},
                                 {"vstavit_snova", false},
                                 {"avtozapusk", false},
                                 {"zvuki", true},
                                 {"proslushat", true},
                                 {"udalit", false}}));
    EXPECT_EQ(s["znakomstvo"], false);
    EXPECT_EQ(s["posl"]["text"], "новое слово");
    EXPECT_EQ(s["posl"]["kogda"]["hm"], "00:00");
    EXPECT_EQ(s["obnovlenie"],
              (Json{{"versiya", "9.9.9"}, {"sam", false}, {"slova", nullptr}, {"idet", false}}));
    EXPECT_EQ(s["yazyk"], "ru");
    EXPECT_EQ(s["rtl"], false);
    ASSERT_EQ(s["yazyki"].size(), 19u);
    EXPECT_EQ(s["yazyki"][0][0], yazyki::YAZYKI[0].first);
    EXPECT_TRUE(okno_->stranica_zhiva());

    // Taking both notices away must bring the fields back to null, not leave the last value
    // standing.
    sost_.novaya(std::nullopt);
    zadat_posledniy_limit(std::nullopt);
    const Rezultat bez = get("/api/sost");
    EXPECT_TRUE(bez.telo["obnovlenie"].is_null());
    EXPECT_TRUE(bez.telo["limit"].is_null());

    const Rezultat stroki = get("/api/stroki");
    EXPECT_EQ(stroki.telo["yazyk"], "ru");
    EXPECT_EQ(stroki.telo["stroki"]["ok_pusto"], yazyki::t("ok_pusto"));
}

// A local program that opens hundreds of silent sockets, and one that sends its request a few bytes at a
// time, starve neither the page's state request nor the threads: the connections beyond the cap are
// dropped, and every connection thread ends once its socket goes.
TEST_F(OknoApi, PustyeSoedineniyaNeMeshayutSostoyaniyu) {
    voyti_v_fayle();
    zapustit();
    ASSERT_EQ(get("/api/sost").status, 200);
    // The baseline is taken after one full request, with the server already at work.
    const int do_ = test::potokov();
    std::vector<std::unique_ptr<os::Tcp>> pustye;
    for (int i = 0; i < 300; ++i) pustye.push_back(os::Tcp::soedinit("127.0.0.1", okno_->port(), 10));
    auto kapli = os::Tcp::soedinit("127.0.0.1", okno_->port(), 10);
    // The request stops in the middle of a header name and is never finished, so this connection
    // stays half read while the others are served.
    kapli->pisat("GET /" + sekret_, os::srok_cherez(10));
    kapli->pisat("/api/sost HTTP/1.1\r\nHo", os::srok_cherez(10));
    for (int i = 0; i < 5; ++i) {
        const Rezultat o = get("/api/sost");
        EXPECT_EQ(o.status, 200);
        EXPECT_TRUE(o.telo["vhod"]["voshel"].get<bool>());
    }
    // Without the cap, 300 open sockets could mean 300 threads. The 4 is room for threads that are
    // not tied to a held connection.
    EXPECT_LE(test::potokov(), do_ + static_cast<int>(okno::PREDEL_SOEDINENIY) + 4);
    pustye.clear();
    kapli.reset();
    // The threads notice a closed socket in their own time, so the count is polled and not
    // compared at once.
    EXPECT_TRUE(dozhdatsya([&] { return test::potokov() <= do_; })) << test::potokov() << " > " << do_;
}

TEST_F(OknoApi, SvodkaIEeVozrast) {
    voyti_v_fayle();
    zapustit();
    Json vhod;
    // The summary is fetched apart from the answer, so the first state may come without it. The
    // lambda stores each answer in vhod, and the checks below then look at the one that ended the
    // wait.
    ASSERT_TRUE(dozhdatsya([&] { return (vhod = get("/api/sost").telo["vhod"])["s_kabineta"] == true; }));
    EXPECT_EQ(vhod["email"], "s@example.com");
    EXPECT_EQ(vhod["tier"], "premium");
    EXPECT_EQ(vhod["premium_minutes"], 42);
    // However many times the wait above asked for the state, one fetch served them all.
    EXPECT_EQ(svodok_.load(), 1);

    // Within 60 s nothing is fetched again; after them the failure shows with the stored login.
    {
        // The server is running, and its summary callback reads svodka_ under the same lock.
        std::lock_guard<std::mutex> z(zamok_);
        svodka_ = talvo::Otvet{503, Json{{"error", "x"}}, true, ""};
    }
    chasy_.sdvinut(60);
    get("/api/sost");
    EXPECT_EQ(svodok_.load(), 1);
    // 61 s after the fetch the summary is too old and is asked for again. The new failure does not
    // leave the old summary in view: the email and tier come from the login file, and the minutes,
    // which that file lacks, become null.
    chasy_.sdvinut(1);
    ASSERT_TRUE(
        dozhdatsya([&] { return !(vhod = get("/api/sost").telo["vhod"])["oshibka_svodki"].is_null(); }));
    EXPECT_EQ(svodok_.load(), 2);
    EXPECT_EQ(vhod["s_kabineta"], false);
    EXPECT_EQ(vhod["email"], "hranilishche@example.com");
    EXPECT_EQ(vhod["tier"], "free");
    EXPECT_TRUE(vhod["premium_minutes"].is_null());
    EXPECT_TRUE(log_.est("окно: сводка: "));

    // Logging out empties the cache and no fetch starts while logged out.
    EXPECT_EQ(post("/api/vyyti", Json::object()).telo, (Json{{"ok", true}}));
    vhod = get("/api/sost").telo["vhod"];
    EXPECT_EQ(vhod["voshel"], false);
    EXPECT_TRUE(vhod["oshibka_svodki"].is_null());
    EXPECT_TRUE(vhod["email"].is_null());
    EXPECT_EQ(svodok_.load(), 2);
}

TEST_F(OknoApi, Istoriya) {
    // The file holds the oldest first.
    std::vector<Json> zapisi = {
        {{"t", POLNOCH - 60}, {"text", "до " + std::string(200, 'q') + " после"}, {"slov", 3}}};
    // Together with the long record above this makes 311, more than the 300 given by default. The
    // quarter second gives the times a fraction.
    for (int i = 0; i < 310; ++i)
        zapisi.push_back({{"t", POLNOCH + i + 0.25}, {"text", "запись " + std::to_string(i)}, {"slov", 2}});
    zapisat_istoriyu(zapisi);
    zapustit();
    struct Sluchay {
        std::string zapros;
        std::size_t skolko;
    };
    // A count that cannot be read or is negative falls back to 300, while 0 is taken at its word.
    // The long search would match nothing if it were not cut, since the record has 200 letters.
    // The last search is "запись 30" in percent form: it finds number 30 and 300 to 309, so 11.
    const std::vector<Sluchay> sluchai = {
        {"/api/istoriya", 300},
        {"/api/istoriya?n=abc", 300},
        {"/api/istoriya?n=-5", 300},
        {"/api/istoriya?n=7", 7},
        {"/api/istoriya?n=0", 0},
        {"/api/istoriya?q=" + std::string(500, 'Q'), 1},  // cut to 200 characters, compared without case
        {"/api/istoriya?q=%D0%B7%D0%B0%D0%BF%D0%B8%D1%81%D1%8C%2030", 11},
    };
    for (const auto& s : sluchai) {
        const Rezultat o = get(s.zapros);
        ASSERT_EQ(o.status, 200) << s.zapros;
        EXPECT_EQ(o.telo["zapisi"].size(), s.skolko) << s.zapros;
    }
    // A count above the default is honoured. The answer runs from newest to oldest, so the first
    // record of the file ends up at index 310.
    const Json vse = get("/api/istoriya?n=400").telo["zapisi"];
    ASSERT_EQ(vse.size(), 311u);
    EXPECT_EQ(vse[0]["text"], "запись 309");
    EXPECT_EQ(vse[0]["kogda"]["dney"], 0);
    EXPECT_EQ(vse[310]["kogda"], (Json{{"den", "2023-11-14"}, {"hm", "23:59"}, {"dney", 1}}));
}

TEST_F(OknoApi, RezhimyCherezShlyuz) {
    yazyki::ustanovit(Json("de"));
    rezhimy_ = talvo::Otvet{200, Json{{"modes", Json::array({Json{{"id", "m"}, {"name", "M"}}})}}, true, ""};
    zapustit();
    // A language that is not known falls back to the interface's own, German here, as the first
    // recorded address shows.
    Rezultat o = get("/api/rezhimy?lang=xx");
    EXPECT_EQ(o.telo["s_servera"], true);
    EXPECT_EQ(o.telo["modes"][0]["name"], "M");
    get("/api/rezhimy");  // "ru" by default
    // The address in the settings wins over the one from the gateway callback, and it is taken up
    // without a restart.
    nastr_->postavit("gateway_url", "http://svoy.example/");
    get("/api/rezhimy?lang=en");
    get("/api/rezhimy?lang=de");  // cached with the first request
    std::lock_guard<std::mutex> z(zamok_);
    // Four requests, three addresses: the last German one was answered from the cache even though
    // the gateway had changed in between.
    EXPECT_EQ(adresa_, (std::vector<std::string>{"http://shlyuz.example/v2/modes?lang=de",
                                                 "http://shlyuz.example/v2/modes?lang=ru",
                                                 "http://svoy.example/v2/modes?lang=en"}));
}

// ---------------------------------------------------------------- login rules

TEST_F(OknoApi, ZnakomstvoPriPervomVhode) {
    struct Sluchay {
        std::string platforma;
        std::string bylo;
        bool pokazat;
    };
    // The guidance is switched on by a login on Windows where no value was stored. "proydeno" is
    // never reopened, "pokazat" is already set and needs no write, and Linux stays without it.
    const std::vector<Sluchay> sluchai = {
        {"windows", "", true},
        {"windows", "proydeno", false},
        {"windows", "pokazat", true},
        {"linux", "", false},
    };
    const std::string stroka = "окно: вход на этой установке — покажу знакомство";
    std::size_t bylo_strok = 0;
    // The journal lives through all the rows, so the lines of earlier rows are taken off. After
    // the first row it returns 1; adding that to bylo_strok makes the next row start from 0.
    auto strok_znakomstva = [&] {
        std::size_t n = 0;
        for (const auto& l : log_.stroki()) n += l == stroka ? 1 : 0;
        return n - bylo_strok;
    };
    for (const auto& s : sluchai) {
        SCOPED_TRACE(s.platforma + " " + s.bylo);
        bylo_strok += strok_znakomstva();
        // Each row needs a client that starts anew: the old one is stopped, its login file removed
        // and the settings written before zapustit reads them.
        TearDown();
        std::filesystem::remove(papka_.put() / FILE_VHODA);
        test::zapisat(papka_.put() / FAYL_NASTROEK, Json{{"hotkey", "f9"}, {"znakomstvo", s.bylo}}.dump());
        const std::string do_ = fayl_nastroek();
        zapustit(s.platforma);
        // Before the login the guidance stays hidden, even in the row where the file already says
        // "pokazat".
        EXPECT_EQ(get("/api/sost").telo["znakomstvo"], false);
        vhod_->token();  // the password door logs in and runs the after-login hook
        EXPECT_EQ(vhodov_.load(), 1);
        vhodov_ = 0;
        const bool izmeneno = s.platforma == "windows" && s.bylo == "";
        EXPECT_EQ(strok_znakomstva(), izmeneno ? 1u : 0u);
        EXPECT_EQ(get("/api/sost").telo["znakomstvo"], s.pokazat);
        if (izmeneno)
            EXPECT_EQ(json_razobrat(fayl_nastroek())["znakomstvo"], "pokazat");
        else
            EXPECT_EQ(fayl_nastroek(), do_);
    }
}

TEST_F(OknoApi, VhodCherezBrauzerIzOkna) {
    zapustit("windows");
    // An old trouble is planted so that the check below can see the new login clear it.
    sost_.beda("vhod", "старая беда");
    EXPECT_EQ(post("/api/voyti", Json::object()).telo, (Json{{"ok", true}}));
    // The answer does not wait for the browser, so the opened address is polled for.
    ASSERT_TRUE(dozhdatsya([&] { return !otkryto().empty(); }));
    EXPECT_EQ(sost_.bedy().count("vhod"), 0u);
    Json s = get("/api/sost").telo;
    EXPECT_EQ(s["vhod"]["zhdem"], true);
    EXPECT_EQ(s["vhod"]["voshel"], false);

    // The browser comes back to the login's loopback with a code; the exchange logs in.
    const std::string adres = otkryto().front();
    // The redirect address stands percent-encoded inside the query. The port follows this mark at
    // once, and stoi stops at the first character that is not a digit.
    const std::string metka = "redirect_uri=http%3A%2F%2F127.0.0.1%3A";
    const auto p = adres.find(metka);
    ASSERT_NE(p, std::string::npos) << adres;
    const int port = std::stoi(adres.substr(p + metka.size()));
    // 7 is the length of "&state=". The value runs to the next ampersand, or to the end of the
    // address when there is none, because substr cuts an overlong count.
    const auto st = adres.find("&state=") + 7;
    const std::string state = adres.substr(st, adres.find('&', st) - st);
    // The login listens on a port of its own, so the Host header has to name that one and not
    // host_.
    const std::string host = "127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(test::obmen(port, test::get("/cb?code=kod&state=" + state, host)).status, 302);

    // The redirect may come before the exchange is finished, so the state is polled until the
    // login no longer waits.
    ASSERT_TRUE(dozhdatsya([&] { return (s = get("/api/sost").telo)["vhod"]["zhdem"] == false; }));
    EXPECT_EQ(s["vhod"]["voshel"], true);
    EXPECT_EQ(s["znakomstvo"], true);  // the first login on Windows starts the guidance
    EXPECT_EQ(json_razobrat(fayl_nastroek())["znakomstvo"], "pokazat");
    EXPECT_EQ(vhodov_.load(), 1);
}

TEST_F(OknoApi, BedaVhodaVSostoyanii) {
    zapustit();
    const std::string nuzhen = vb_slova::NUZHEN.tekst();
    // The call to log in is cut from the end of the message; in the second half, where it is the
    // whole message, nothing is shown.
    sost_.beda("vhod", "Почта не подтверждена — " + nuzhen);
    EXPECT_EQ(get("/api/sost").telo["vhod"]["oshibka"], "Почта не подтверждена");
    sost_.beda("vhod", nuzhen);
    EXPECT_TRUE(get("/api/sost").telo["vhod"]["oshibka"].is_null());
}

// ---------------------------------------------------------------- actions

TEST_F(OknoApi, NastroykiOtkazyNeTrogayutFayl) {
    zapustit();
    const std::string do_ = fayl_nastroek();
    // Kept beside the file's text, so that a refusal which spared the file but changed the live
    // settings would still be caught.
    const Json zhivye = nastr_->snimok();
    struct Sluchay {
        Json telo;
        std::string oshibka;
    };
    // One bad key refuses the whole request, even next to a good one. The message names the key
    // and its value, with texts in quotes and numbers without. The hotkey is refused here whatever
    // its value looks like; it is changed through /api/klavisha.
    const std::vector<Sluchay> sluchai = {
        {Json::object(), yazyki::t("ok_pusto")},
        {{{"zvuki", 1}}, "zvuki: нельзя 1"},
        {{{"vstavka", "bufer"}, {"foo", 1}}, "foo: нельзя 1"},
        {{{"uroven", "Best"}}, "uroven: нельзя 'Best'"},
        {{{"uroven", "abcdefghijklmnopq"}}, "uroven: нельзя 'abcdefghijklmnopq'"},
        {{{"mikrofon", std::string(129, 'm')}}, "mikrofon: нельзя '" + std::string(129, 'm') + "'"},
        {{{"rezhim_klavishi", "inogda"}}, "rezhim_klavishi: нельзя 'inogda'"},
        {{{"yazyk", "xx"}}, "yazyk: нельзя 'xx'"},
        {{{"podskazki", "true"}}, "podskazki: нельзя 'true'"},
        {{{"hotkey", "f8"}}, "hotkey: нельзя 'f8'"},
    };
    for (const auto& s : sluchai) {
        const Rezultat o = post("/api/nastroyki", s.telo);
        EXPECT_EQ(o.telo, (Json{{"ok", false}, {"oshibka", s.oshibka}})) << s.telo.dump();
        EXPECT_EQ(fayl_nastroek(), do_) << s.telo.dump();
        EXPECT_EQ(nastr_->snimok(), zhivye) << s.telo.dump();
    }
    EXPECT_EQ(sloy_.sposob, "bufer");
}

TEST_F(OknoApi, NastroykiPrinyaty) {
    zapustit();
    struct Sluchay {
        Json telo;
        bool posle_perezapuska;
    };
    // A change of the key's mode waits for a restart because the layer cannot reassign the key at
    // this point; the other settings take effect at once. The rows build on one another in the
    // same file.
    const std::vector<Sluchay> sluchai = {
        {{{"zvuki", false}}, false},
        {{{"uroven", ""}}, false},
        {{{"vstavka", "posimvolno"}, {"mikrofon", "USB"}, {"podskazki", false}}, false},
        {{{"rezhim_klavishi", "pereklyuchatel"}}, true},
        {{{"yazyk", "ar"}, {"znakomstvo", "proydeno"}, {"rezhim_obrabotki", "econom"}}, false},
    };
    for (const auto& s : sluchai) {
        const Rezultat o = post("/api/nastroyki", s.telo);
        EXPECT_EQ(o.telo, (Json{{"ok", true}, {"posle_perezapuska", s.posle_perezapuska}})) << s.telo.dump();
        const Json fayl = json_razobrat(fayl_nastroek());
        // A setting has to land in the file and in the live settings alike, or the two would part
        // until the next start.
        for (const auto& [k, v] : s.telo.items()) {
            EXPECT_EQ(fayl[k], v) << k;
            EXPECT_EQ(nastr_->poluchit(k), v) << k;
        }
        EXPECT_TRUE(log_.est("окно: настройки " + json_stroka(s.telo))) << s.telo.dump();
    }
    EXPECT_EQ(json_razobrat(fayl_nastroek())["hotkey"], "f9");  // the file's own keys stay
    EXPECT_FALSE(sloy_.zvuki.load());
    EXPECT_EQ(sloy_.sposob, "posimvolno");
    const Json s = get("/api/sost").telo;
    // The language changed by the last row shows at once, and Arabic also turns the page to
    // right-to-left.
    EXPECT_EQ(s["yazyk"], "ar");
    EXPECT_EQ(s["rtl"], true);
    EXPECT_EQ(s["nastroyki"]["zvuki"], false);
    EXPECT_EQ(s["nastroyki"]["podskazki"], false);
}

TEST_F(OknoApi, Klavisha) {
    zapustit();
    const std::string ne_raspoznana = yazyki::t("ok_klavisha_ne_raspoznana");
    struct Sluchay {
        bool perenaznachaet;
        Json imya;
        Json otvet;  // without the key object
        std::string v_fayle;
    };
    // An empty name is refused first, then a key the layer calls taken, then one it fails to
    // reassign. When the layer cannot reassign, a good name is still stored and waits for the
    // restart. Refusals leave "f9" in the file.
    const std::vector<Sluchay> sluchai = {
        {false, "", {{"ok", false}, {"prichina", ne_raspoznana}}, "f9"},
        {false, "   ", {{"ok", false}, {"prichina", ne_raspoznana}}, "f9"},
        {false, "Esc", {{"ok", false}, {"prichina", "служебная клавиша"}}, "f9"},
        {true, "nety", {{"ok", false}, {"prichina", "нет такой клавиши: nety"}}, "f9"},
        {false, "  F9 ", {{"ok", true}, {"posle_perezapuska", true}}, "f9"},
        {true, "Right-Alt", {{"ok", true}, {"posle_perezapuska", false}}, "right alt"},
    };
    for (const auto& s : sluchai) {
        sloy_.perenaznachaet = s.perenaznachaet;
        Json o = post("/api/klavisha", Json{{"imya", s.imya}}).telo;
        if (o["ok"] == true) {
            EXPECT_EQ(o["klavisha"]["hotkey"], s.v_fayle);
            // Checked above and then removed, because the expected answers leave the key object
            // out.
            o.erase("klavisha");
        }
        EXPECT_EQ(o, s.otvet) << s.imya.dump();
        EXPECT_EQ(json_razobrat(fayl_nastroek())["hotkey"], s.v_fayle) << s.imya.dump();
    }
    // One entry: "nety" was refused by the layer, and the other rows ran while it could not
    // reassign.
    EXPECT_EQ(sloy_.perenaznacheno, (std::vector<std::pair<std::string, std::string>>{{"right alt", "-"}}));
    EXPECT_TRUE(log_.est("окно: клавиша → right alt"));
}

TEST_F(OknoApi, KopirovatIVstavitPoTochnomuVremeni) {
    const double t = 1'699'999'999.123456789;
    // Doubles near 1.7e9 lie about 2.4e-7 apart, so a step of 1e-6 makes a second, distinct time
    // that would merge with the first if times were rounded to milliseconds.
    zapisat_istoriyu(
        {{{"t", t}, {"text", "точный текст"}, {"slov", 2}}, {{"t", t + 1e-6}, {"text", "другой"}}});
    zapustit();
    // The newest record comes first, so the earlier of the two is at index 1.
    const Json zapis = get("/api/istoriya").telo["zapisi"][1];
    ASSERT_EQ(zapis["text"], "точный текст");
    EXPECT_EQ(zapis["t"].get<double>(), t);  // written with every digit it needs

    struct Sluchay {
        std::string put;
        Json t;
        bool bufer;
        int status;
        Json otvet;
    };
    // The time is the key of a record and must match exactly: the very next double finds nothing,
    // and neither does a text with the same digits. With no earlier window to return to, pasting
    // ends up in the clipboard.
    const std::vector<Sluchay> sluchai = {
        {"/api/kopirovat", zapis["t"], true, 200, {{"ok", true}}},
        {"/api/kopirovat", zapis["t"], false, 200, {{"ok", false}}},
        {"/api/kopirovat", std::nextafter(t, 2e9), true, 404, {{"ok", false}, {"error", "net_zapisi"}}},
        {"/api/kopirovat", "1699999999.123456789", true, 404, {{"ok", false}, {"error", "net_zapisi"}}},
        {"/api/vstavit", zapis["t"], true, 200, {{"ok", true}, {"kak", "bufer"}}},
        {"/api/vstavit", 5, true, 404, {{"ok", false}, {"error", "net_zapisi"}}},
    };
    for (const auto& s : sluchai) {
        sloy_.est_bufer = s.bufer;
        // Emptied before each request, so the check below sees what this one wrote and not the
        // leftovers of the row before.
        sloy_.bufer.clear();
        const Rezultat o = post(s.put, Json{{"t", s.t}});
        EXPECT_EQ(o.status, s.status) << s.put << " " << s.t.dump();
        EXPECT_EQ(o.telo, s.otvet) << s.put << " " << s.t.dump();
        EXPECT_EQ(sloy_.bufer, s.status == 200 && s.bufer ? "точный текст" : "") << s.put;
    }
    EXPECT_TRUE(log_.est("окно: копировать — в буфере"));
    EXPECT_TRUE(log_.est("окно: копировать — буфер не открылся"));
}

TEST_F(OknoApi, VstavitVPrezhneeOkno) {
    zapisat_istoriyu({{{"t", 1.5}, {"text", "текст"}},
                      {{"t", 2.5}, {"text", "сломается"}},
                      {{"t", 3.5}, {"text", "упадёт"}}});
    zapustit();
    sloy_.vstavlyaet = true;
    struct Sluchay {
        std::optional<talvo::Okno> prezhnee;
        double t;
        std::string posledniy;
        Json otvet;
        int svernuto;
    };
    // Without an earlier window nothing is minimised and the text goes to the clipboard. With one,
    // our window is minimised even if the paste then fails. "tolko_bufer" reports that the text
    // got no further than the clipboard. The person sees the second text of NeSeychas, but the
    // plain message of any other error.
    const std::vector<Sluchay> sluchai = {
        {std::nullopt, 1.5, "bufer", {{"ok", true}, {"kak", "bufer"}}, 0},
        {talvo::Okno{7}, 1.5, "bufer", {{"ok", true}, {"kak", "vstavleno"}}, 1},
        {talvo::Okno{7}, 1.5, "tolko_bufer", {{"ok", true}, {"kak", "bufer"}}, 1},
        {talvo::Okno{7}, 2.5, "bufer", {{"ok", false}, {"oshibka", "Окно уже закрыто"}}, 1},
        {talvo::Okno{7}, 3.5, "bufer", {{"ok", false}, {"oshibka", "сбой"}}, 1},
    };
    for (const auto& s : sluchai) {
        prezhnee_ = s.prezhnee;
        svernuto_ = 0;
        {
            std::lock_guard<std::mutex> z(sloy_.zamok);
            sloy_.posledniy = s.posledniy;
        }
        EXPECT_EQ(post("/api/vstavit", Json{{"t", s.t}}).telo, s.otvet) << s.t << " " << s.posledniy;
        EXPECT_EQ(svernuto_.load(), s.svernuto) << s.t;
    }
    // Two entries from five rows: the first row used the clipboard, and the last two threw before
    // the record.
    EXPECT_EQ(sloy_.vstavleno,
              (std::vector<std::pair<std::string, talvo::Okno>>{{"текст", 7}, {"текст", 7}}));
    EXPECT_TRUE(log_.est("окно: вставить ещё раз: NeSeychas: окно закрыто"));
}

TEST_F(OknoApi, KabinetObnovlenieUdalenie) {
    zapustit();
    // The address has no section, because the failing row sends a number as its section and so
    // falls back to the plain cabinet.
    const std::string ne_otkryl = yazyki::t("brauzer_ne_otkryl", {{"url", "http://kabinet.example/cabinet"}});
    struct Sluchay {
        std::string put;
        Json telo;
        std::optional<Json> novaya;
        bool otkryvaet;
        Json otvet;
        std::vector<std::string> otkryto;
    };
    // A section that is unknown or not a text opens the plain cabinet. A download link of the file
    // scheme never reaches the browser, so its row expects no opened address, and the message has
    // a general word in place of the link.
    const std::vector<Sluchay> sluchai = {
        {"/api/kabinet",
         {{"kuda", "plan"}},
         {},
         true,
         {{"ok", true}},
         {"http://kabinet.example/cabinet/plan"}},
        {"/api/kabinet", Json::object(), {}, true, {{"ok", true}}, {"http://kabinet.example/cabinet"}},
        {"/api/kabinet", {{"kuda", "nechto"}}, {}, true, {{"ok", true}}, {"http://kabinet.example/cabinet"}},
        {"/api/kabinet",
         {{"kuda", 3}},
         {},
         false,
         {{"ok", false}, {"oshibka", ne_otkryl}},
         {"http://kabinet.example/cabinet"}},
        {"/api/obnovit",
         Json::object(),
         {},
         true,
         {{"ok", false}, {"oshibka", yazyki::t("ok_novoy_net")}},
         {}},
        {"/api/obnovit",
         Json::object(),
         Json{{"version", "2.0"}, {"download_url", "https://d.example/talvo"}},
         true,
         {{"ok", true}, {"kak", "brauzer"}},
         {"https://d.example/talvo"}},
        {"/api/obnovit",
         Json::object(),
         Json{{"version", "2.0"}, {"download_url", "file:///bin/sh"}},
         true,
         {{"ok", false}, {"oshibka", yazyki::t("brauzer_ne_otkryl", {{"url", yazyki::t("ssylku")}})}},
         {}},
        {"/api/udalit",
         Json::object(),
         {},
         true,
         {{"ok", false}, {"oshibka", yazyki::t("ok_ne_ustanovlen")}},
         {}},
    };
    for (const auto& s : sluchai) {
        {
            std::lock_guard<std::mutex> z(zamok_);
            otkryto_.clear();
            brauzer_otkryvaet_ = s.otkryvaet;
        }
        // Set for each row, with an empty value too, so that a release offered by one row does not
        // carry over into the next.
        sost_.novaya(s.novaya);
        EXPECT_EQ(post(s.put, s.telo).telo, s.otvet) << s.put << " " << s.telo.dump();
        EXPECT_EQ(otkryto(), s.otkryto) << s.put << " " << s.telo.dump();
    }
}

TEST_F(OknoApi, Proslushat) {
    zapustit();
    EXPECT_EQ(post("/api/proslushat", Json::object()).telo, (Json{{"ok", true}}));
    // The answer may come before the second sound, so the pair is waited for; the order is checked
    // afterwards.
    ASSERT_TRUE(dozhdatsya([&] { return sloy_.sygrannoe().size() == 2; }));
    EXPECT_EQ(sloy_.sygrannoe(), (std::vector<std::string>{"start", "stop"}));
    // A layer that cannot play makes the route answer false, not fail.
    sloy_.igraet = false;
    EXPECT_EQ(post("/api/proslushat", Json::object()).telo, (Json{{"ok", false}}));
}

}  // namespace
}  // namespace talvo
