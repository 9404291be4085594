#include "zapusk/glavnyy.h"
#include "zapusk/sborka.h"

#include "sloy/linux/sloy_linux.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>

#include "os/fayl.h"
#include "yadro/config.h"
#include "yadro/json_formy.h"
#include "yadro/nastroyki.h"
#include "zapusk/prilozhenie.h"
#include "set/servery.h"
#include "vhod/vhod.h"
#include "vhod/vhod_konsol.h"
#include "yazyki/yazyki.h"
#include "yadro/zhurnal.h"

namespace talvo {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- the command line

std::string Argumenty::adres_serverov() const {
    if (servery_url) return *servery_url;
    return ot_kabineta(accounts_url, platform).servery;
}

double period_serverov(const std::optional<std::string>& znachenie) {
    if (!znachenie || znachenie->empty()) return PERIOD_SERVEROV_S;
    const std::string& s = *znachenie;
    char* konec = nullptr;
    errno = 0;
    const double x = std::strtod(s.c_str(), &konec);
    const std::string ostatok(konec);
    const bool tolko_probely = std::all_of(ostatok.begin(), ostatok.end(), [](unsigned char c) { return std::isspace(c); });
    if (konec == s.c_str() || !tolko_probely || std::isnan(x)) return PERIOD_SERVEROV_S;
    return std::max(1.0, x);
}

std::string komanda_po_umolchaniyu(const Sreda& sreda) {
    if (na_windows()) return "app";
    auto est = [&](const char* imya) {
        auto v = sreda(imya);
        return v && !v->empty();
    };
    if (our_platform() == "linux" && (est("DISPLAY") || est("WAYLAND_DISPLAY"))) return "app";
    return "run";
}

std::string ispolzovanie() {
    return "использование: talvo-desktop [-h] [--version] [--home ПАПКА] [--batch-url URL] [--gateway-url URL]\n"
           "                     [--servery-url URL] [--accounts-url URL] [--platform ИМЯ] [--parallel N]\n"
           "                     [--wav ФАЙЛ] [--fail ФАЙЛ] [--until-empty С] [--self-test]\n"
           "                     [{vhod,run,app,obnovlenie,toggle}]\n"
           "\n"
           "Talvo: голосовой ввод в любое окно.\n"
           "\n"
           "команды:\n"
           "  app                  трей, горячая клавиша, окно (по умолчанию на рабочем столе)\n"
           "  run                  очередь и движок в консоли (по умолчанию без рабочего стола)\n"
           "  vhod                 получить токен (пароль — только без годного токена) и напечатать счётчики\n"
           "  obnovlenie           один раз спросить ленту обновлений\n"
           "  toggle               начать или закончить запись в работающем клиенте (Linux/Wayland)\n"
           "\n"
           "параметры:\n"
           "  -h, --help           эта справка\n"
           "  --version            версия клиента\n"
           "  --home ПАПКА         папка клиента (умолчание — TALVO_DESKTOP_HOME или папка данных)\n"
           "  --batch-url URL      батч-сервис расшифровки (TALVO_BATCH_URL)\n"
           "  --gateway-url URL    живой поток во время записи (TALVO_GATEWAY_URL); пустое значение — только батч,\n"
           "                       ручка адресов его не переопределяет\n"
           "  --servery-url URL    ручка адресов; умолчание — {кабинет}/api/servery\n"
           "  --accounts-url URL   кабинет (TALVO_ACCOUNTS_URL)\n"
           "  --platform ИМЯ       имя платформы для сервисов: windows, linux, macos, other\n"
           "  --parallel N         сколько записей отправлять одновременно (3)\n"
           "  --wav ФАЙЛ           WAV в очередь; можно несколько раз\n"
           "  --fail ФАЙЛ          заглушка: куда писать вставки (JSON-строки)\n"
           "  --until-empty С      run: ждать пустой очереди не дольше С секунд\n"
           "  --self-test          вход с диска, один --wav → текст в stdout\n";
}

namespace {

bool nachinaetsya(const std::string& s, const std::string& pref) { return s.rfind(pref, 0) == 0; }

int celoe(const std::string& flag, const std::string& s) {
    int x = 0;
    std::string t = s;
    if (!t.empty() && t[0] == '+') t.erase(0, 1);
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), x);
    if (t.empty() || ec != std::errc() || p != t.data() + t.size()) {
        throw PlohieArgumenty("аргумент " + flag + ": не целое число: '" + s + "'");
    }
    return x;
}

double drobnoe(const std::string& flag, const std::string& s) {
    char* konec = nullptr;
    const double x = std::strtod(s.c_str(), &konec);
    if (s.empty() || *konec != '\0' || std::isnan(x)) {
        throw PlohieArgumenty("аргумент " + flag + ": не число: '" + s + "'");
    }
    return x;
}

}  // namespace

Argumenty argumenty(const std::vector<std::string>& args, const Sreda& sreda) {
    Argumenty a;
    auto ne_pusto = [&](const char* imya) -> std::optional<std::string> {
        auto v = sreda(imya);
        if (v && !v->empty()) return v;
        return std::nullopt;
    };
    a.home = default_home(sreda);
    a.batch_url = ne_pusto("TALVO_BATCH_URL");
    a.gateway_url = sreda("TALVO_GATEWAY_URL");
    a.servery_url = ne_pusto("TALVO_SERVERY_URL");
    a.accounts_url = ne_pusto("TALVO_ACCOUNTS_URL").value_or(ACCOUNTS_URL);
    a.platform = our_platform();
    a.servery_s = period_serverov(sreda("TALVO_SERVERY_S"));

    static const std::vector<std::string> SO_ZNACHENIEM = {"--home",     "--batch-url", "--gateway-url",
                                                           "--servery-url", "--accounts-url", "--platform",
                                                           "--parallel", "--wav",       "--fail",
                                                           "--until-empty"};
    std::optional<std::string> komanda;
    bool tolko_pozicii = false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        if (tolko_pozicii || arg.empty() || arg[0] != '-' || arg == "-") {
            if (komanda) throw PlohieArgumenty("лишний аргумент: '" + arg + "'");
            if (std::find(std::begin(KOMANDY), std::end(KOMANDY), arg) == std::end(KOMANDY)) {
                throw PlohieArgumenty("неизвестная команда: '" + arg +
                                      "' (выберите из vhod, run, app, obnovlenie, toggle)");
            }
            komanda = arg;
            continue;
        }
        if (arg == "--") {
            tolko_pozicii = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            a.help = true;
            continue;
        }
        if (arg == "--version") {
            a.version = true;
            continue;
        }
        if (arg == "--self-test") {
            a.self_test = true;
            continue;
        }
        std::string flag = arg;
        std::optional<std::string> znachenie;
        if (auto ravno = arg.find('='); ravno != std::string::npos && nachinaetsya(arg, "--")) {
            flag = arg.substr(0, ravno);
            znachenie = arg.substr(ravno + 1);
        }
        if (std::find(SO_ZNACHENIEM.begin(), SO_ZNACHENIEM.end(), flag) == SO_ZNACHENIEM.end()) {
            throw PlohieArgumenty("неизвестный параметр: " + flag);
        }
        if (!znachenie) {
            if (i + 1 >= args.size()) throw PlohieArgumenty("аргумент " + flag + ": нужно значение");
            znachenie = args[++i];
        }
        const std::string& v = *znachenie;
        if (flag == "--home") {
            a.home = v;
        } else if (flag == "--batch-url") {
            a.batch_url = v.empty() ? std::nullopt : std::optional(v);
        } else if (flag == "--gateway-url") {
            a.gateway_url = v;
        } else if (flag == "--servery-url") {
            a.servery_url = v.empty() ? std::nullopt : std::optional(v);
        } else if (flag == "--accounts-url") {
            a.accounts_url = v;
        } else if (flag == "--platform") {
            a.platform = v;
        } else if (flag == "--parallel") {
            a.parallel = celoe(flag, v);
            // No recording would ever be sent with nothing allowed in flight.
            if (a.parallel < 1) throw PlohieArgumenty("аргумент --parallel: нужно не меньше 1, дано " + v);
        } else if (flag == "--wav") {
            a.wav.emplace_back(v);
        } else if (flag == "--fail") {
            a.fail = fs::path(v);
        } else if (flag == "--until-empty") {
            a.until_empty = drobnoe(flag, v);
        }
    }
    a.cmd = komanda.value_or(komanda_po_umolchaniyu(sreda));
    return a;
}

// ---------------------------------------------------------------- the console journal

namespace {
std::mutex zamok_konsoli;
std::optional<std::vector<std::string>> uderzhannye;  // console lines held back during a question
std::shared_ptr<Zhurnal> zhurnal_fayl;                // read and replaced atomically
}  // namespace

std::string shtamp_konsoli(double moment) {
    const std::time_t sek = static_cast<std::time_t>(std::floor(moment));
    const int ms = std::min(999, static_cast<int>((moment - std::floor(moment)) * 1000));
    std::tm mestnoe{};
    localtime_r(&sek, &mestnoe);
    char bufer[32];
    const size_t n = std::strftime(bufer, sizeof bufer, "%H:%M:%S", &mestnoe);
    std::snprintf(bufer + n, sizeof bufer - n, ".%03d", ms);
    return bufer;
}

void log(const std::string& syroy) {
    const std::string tekst = bezopasnaya_stroka(syroy);
    const std::string stroka = shtamp_konsoli(nastoyashchie_chasy().seychas()) + " " + tekst + "\n";
    {
        std::lock_guard<std::mutex> z(zamok_konsoli);
        if (uderzhannye) {
            uderzhannye->push_back(stroka);
        } else if (stdout != nullptr && ::fileno(stdout) >= 0) {
            std::fwrite(stroka.data(), 1, stroka.size(), stdout);
            std::fflush(stdout);
        }
    }
    if (auto z = std::atomic_load(&zhurnal_fayl)) (*z)(tekst);
}

UderzhatKonsol::UderzhatKonsol() {
    std::lock_guard<std::mutex> z(zamok_konsoli);
    uderzhannye.emplace();
}

UderzhatKonsol::~UderzhatKonsol() {
    std::lock_guard<std::mutex> z(zamok_konsoli);
    if (!uderzhannye) return;
    for (const auto& s : *uderzhannye) std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
    uderzhannye.reset();
}

std::shared_ptr<Zhurnal> vklyuchit_zhurnal(const fs::path& papka, const Nastroyki& nastroyki,
                                           const std::string& device_id, const std::string& kabinet,
                                           const std::string& platform) {
    auto z = std::make_shared<Zhurnal>(papka, nastroyki, device_id, "", ot_kabineta(kabinet, platform).hub_log_url,
                                       post_json, platform);
    std::atomic_store(&zhurnal_fayl, z);
    return z;
}

std::shared_ptr<Zhurnal> otkrytyy_zhurnal() { return std::atomic_load(&zhurnal_fayl); }

std::shared_ptr<Adresa> adresa(Argumenty& a) {
    if (!a.adresa) {
        a.adresa = std::make_shared<Adresa>(a.home, std::nullopt, a.batch_url, a.gateway_url, a.servery_s, log);
    }
    return a.adresa;
}

// ---------------------------------------------------------------- start-up

namespace {

int ne_vstroeno(const std::string& chto) {
    std::cerr << chto << ": в этой сборке ещё не работает\n";
    return 1;
}

// The window-display child process: exactly one loopback address of the window.
int okno(const std::vector<std::string>& args) {
    if (args.size() != 2 || !nachinaetsya(args[1], "http://127.0.0.1:")) {
        std::cerr << "okno: нужен адрес окна http://127.0.0.1:<порт>/<секрет>/\n";
        return 2;
    }
    return ne_vstroeno("okno");
}

bool sozdat_papku(const fs::path& papka) {
    std::error_code e;
    if (fs::is_directory(papka, e)) return true;
    if (papka.has_parent_path()) fs::create_directories(papka.parent_path(), e);
    if (const auto oshibka = sozdat_odnu_papku(papka, 0700); oshibka && oshibka != std::errc::file_exists) {
        std::cerr << "папка клиента " << papka.string() << " не создана: " << oshibka.message() << "\n";
        return false;
    }
    return true;
}

// The vhod command: a token (the password door only without a usable one on disk) and the counters.
int komanda_vhod(const Argumenty& a, const Sreda& sreda) {
    try {
        Vhod vhod(a.home, sprosit_parol_stola(a.platform, sreda), a.platform, IMYA_USTROYSTVA, a.accounts_url);
        vhod.token();
        const Json s = vhod.s();
        Json stroka = Json::object();
        stroka["device_id"] = vhod.device_id();
        stroka["platform"] = a.platform;
        stroka["tier"] = s.contains("tier") ? s["tier"] : Json(nullptr);
        stroka["door_calls"] = vhod.door_calls();
        stroka["refresh_calls"] = vhod.refresh_calls();
        const std::string tekst = json_stroka(stroka) + "\n";
        std::fwrite(tekst.data(), 1, tekst.size(), stdout);
        std::fflush(stdout);
        return 0;
    } catch (const VhodOtkaz& e) {
        std::cerr << "вход не удался: " << e.what() << "\n";
        return 3;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}

}  // namespace

int glavnyy(const std::vector<std::string>& args, const Sreda& sreda) {
    if (!args.empty() && args[0] == "okno") return okno(args);

    Argumenty a;
    try {
        a = argumenty(args, sreda);
    } catch (const PlohieArgumenty& e) {
        std::cerr << ispolzovanie() << "talvo-desktop: ошибка: " << e.what() << "\n";
        return 2;
    }
    if (a.version) {
        std::cout << CLIENT_NAME << " " << VERSION << "\n";
        return 0;
    }
    if (a.help) {
        std::cout << ispolzovanie();
        return 0;
    }
    // The address source: built now, started after the core is assembled.
    // The self-test's standard output holds its text alone: its lines go to standard error.
    Log zhurnal_adresov = a.self_test ? Log([](const std::string& s) { std::cerr << s << "\n"; }) : Log(log);
    a.adresa = std::make_shared<Adresa>(a.home, a.adres_serverov(), a.batch_url, a.gateway_url, a.servery_s,
                                        zhurnal_adresov);
    if (a.self_test) {
        int kod = 1;
        try {
            kod = samoproverka(a, sreda);
        } catch (const std::exception& e) {
            std::cerr << e.what() << "\n";
        }
        if (auto z = otkrytyy_zhurnal()) z->dozhdatsya(5);
        return kod;
    }
    if (a.cmd == "toggle") return komanda_toggle(a.home);

    if (!sozdat_papku(a.home)) return 1;
    auto nastroyki = zagruzit(a.home, log, a.accounts_url, a.platform, sreda);
    yazyk_pri_starte(*nastroyki, log, sreda);
    if (a.cmd == "vhod") return komanda_vhod(a, sreda);
    if (a.cmd == "run" || a.cmd == "app") {
        try {
            return komanda_run(a, nastroyki, sreda);
        } catch (const std::exception& e) {
            std::cerr << e.what() << "\n";
            return 1;
        }
    }
    return ne_vstroeno(a.cmd);
}

}  // namespace talvo
