#include "zapusk/argumenty.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "set/servery.h"
#include "yadro/config.h"
#include "yadro/konsol.h"
#include "yadro/utf8.h"

namespace talvo {

namespace fs = std::filesystem;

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
    const bool tolko_probely =
        std::all_of(ostatok.begin(), ostatok.end(), [](unsigned char c) { return std::isspace(c); });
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
    return "использование: talvo-desktop [-h] [--version] [--home ПАПКА] [--batch-url URL] [--gateway-url "
           "URL]\n"
           "                     [--servery-url URL] [--accounts-url URL] [--platform ИМЯ] [--parallel N]\n"
           "                     [--wav ФАЙЛ] [--fail ФАЙЛ] [--until-empty С] [--self-test]\n"
           "                     [{vhod,run,app,obnovlenie,toggle}]\n"
           "\n"
           "Talvo: голосовой ввод в любое окно.\n"
           "\n"
           "команды:\n"
           "  app                  трей, горячая клавиша, окно (по умолчанию на рабочем столе)\n"
           "  run                  очередь и движок в консоли (по умолчанию без рабочего стола)\n"
           "  vhod                 получить токен (пароль — только без годного токена) и напечатать "
           "счётчики\n"
           "  obnovlenie           один раз спросить ленту обновлений\n"
           "  toggle               начать или закончить запись в работающем клиенте (Linux/Wayland)\n"
           "\n"
           "параметры:\n"
           "  -h, --help           эта справка\n"
           "  --version            версия клиента\n"
           "  --home ПАПКА         папка клиента (умолчание — TALVO_DESKTOP_HOME или папка данных)\n"
           "  --batch-url URL      батч-сервис расшифровки (TALVO_BATCH_URL)\n"
           "  --gateway-url URL    живой поток во время записи (TALVO_GATEWAY_URL); пустое значение — только "
           "батч,\n"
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

bool nachinaetsya(const std::string& s, const std::string& pref) {
    return s.rfind(pref, 0) == 0;
}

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

    static const std::vector<std::string> SO_ZNACHENIEM = {
        "--home",     "--batch-url", "--gateway-url", "--servery-url", "--accounts-url",
        "--platform", "--parallel",  "--wav",         "--fail",        "--until-empty"};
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
            a.home = utf8::v_put(v);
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
            a.wav.push_back(utf8::v_put(v));
        } else if (flag == "--fail") {
            a.fail = utf8::v_put(v);
        } else if (flag == "--until-empty") {
            a.until_empty = drobnoe(flag, v);
        }
    }
    a.cmd = komanda.value_or(komanda_po_umolchaniyu(sreda));
    return a;
}

std::shared_ptr<Adresa> adresa(Argumenty& a) {
    if (!a.adresa) {
        a.adresa =
            std::make_shared<Adresa>(a.home, std::nullopt, a.batch_url, a.gateway_url, a.servery_s, log);
    }
    return a.adresa;
}

}  // namespace talvo
