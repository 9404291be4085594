#include "stranicy.h"

#include "slova.h"

#include <cctype>
#include <ctime>
#include <sstream>

namespace stend {

namespace {

const char* const KUKI = "stend_sessiya";

std::string ekran(const std::string& s) {
    std::string v;
    for (char c : s) {
        switch (c) {
            case '&':
                v += "&amp;";
                break;
            case '<':
                v += "&lt;";
                break;
            case '>':
                v += "&gt;";
                break;
            case '"':
                v += "&quot;";
                break;
            case '\'':
                v += "&#39;";
                break;
            default:
                v += c;
        }
    }
    return v;
}

struct Tekst {
    const char* ru;
    const char* en;
};

// The page texts in both languages.
std::string tr(const std::string& lang, Tekst t) {
    return yazyk_iz(lang) == "ru" ? t.ru : t.en;
}

HttpOtvet html(int status, const std::string& lang, const std::string& zagolovok, const std::string& telo) {
    HttpOtvet o;
    o.status = status;
    o.tip = "text/html; charset=utf-8";
    o.telo =
        "<!doctype html>\n<html lang=\"" + yazyk_iz(lang) +
        "\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<title>" +
        ekran(zagolovok) +
        " — Talvo</title>"
        "<style>body{font-family:sans-serif;max-width:34em;margin:3em auto;padding:0 1em;color:#222}"
        "input{display:block;margin:.3em 0 1em;padding:.4em;width:100%;box-sizing:border-box}"
        "button{padding:.5em 1.2em;margin-right:.5em}.oshibka{color:#b00}"
        "table{border-collapse:collapse}td,th{padding:.3em .8em;border-bottom:1px solid #ddd;text-align:left}"
        "</style></head><body>\n<h1>" +
        ekran(zagolovok) + "</h1>\n" + telo + "\n</body></html>\n";
    o.zagolovki.emplace_back("Cache-Control", "no-store");
    o.zagolovki.emplace_back("X-Frame-Options", "DENY");
    return o;
}

HttpOtvet perenapravit(const std::string& kuda) {
    HttpOtvet o;
    o.status = 302;
    o.tip = "text/plain; charset=utf-8";
    o.zagolovki.emplace_back("Location", kuda);
    o.zagolovki.emplace_back("Cache-Control", "no-store");
    return o;
}

std::string kuki(const Zapros& z) {
    std::stringstream ss(z.zagolovok("cookie"));
    for (std::string c; std::getline(ss, c, ';');) {
        const auto a = c.find_first_not_of(' ');
        if (a == std::string::npos) continue;
        c = c.substr(a);
        const std::string pref = std::string(KUKI) + "=";
        if (c.rfind(pref, 0) == 0) return c.substr(pref.size());
    }
    return "";
}

std::string postavit_kuki(const std::string& id, bool udalit = false) {
    return std::string(KUKI) + "=" + id + "; Path=/; HttpOnly; SameSite=Lax" + (udalit ? "; Max-Age=0" : "");
}

// The loopback address a desktop client listens on: http, a loopback host, a port, a path.
bool petlya(const std::string& uri) {
    std::string ostatok;
    for (const char* h : {"http://127.0.0.1:", "http://localhost:", "http://[::1]:"}) {
        if (uri.rfind(h, 0) == 0) ostatok = uri.substr(std::string(h).size());
    }
    if (ostatok.empty()) return false;
    std::size_t i = 0;
    while (i < ostatok.size() && std::isdigit(static_cast<unsigned char>(ostatok[i]))) ++i;
    if (i == 0 || i > 5 || (i < ostatok.size() && ostatok[i] != '/')) return false;
    for (unsigned char c : ostatok)
        if (c <= ' ' || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '#') return false;
    return true;
}

bool base64url_stroka(const std::string& s) {
    if (s.size() < 43 || s.size() > 128) return false;
    for (unsigned char c : s)
        if (!std::isalnum(c) && c != '-' && c != '_') return false;
    return true;
}

const char* const POLYA_VHODA[] = {"redirect_uri", "code_challenge", "code_challenge_method", "state",
                                   "device_id"};

std::string skrytye(const std::map<std::string, std::string>& p) {
    std::string v;
    for (const char* k : POLYA_VHODA) {
        const auto it = p.find(k);
        v += "<input type=\"hidden\" name=\"" + std::string(k) + "\" value=\"" +
             ekran(it == p.end() ? "" : it->second) + "\">";
    }
    return v;
}

std::string s_parametrami(const std::string& uri, const std::string& zapros) {
    return uri + (uri.find('?') == std::string::npos ? "?" : "&") + zapros;
}

std::string forma_vhoda(const std::string& lang, const std::string& deystvie, const std::string& skryto,
                        const std::string& oshibka) {
    return (oshibka.empty() ? "" : "<p class=\"oshibka\">" + ekran(oshibka) + "</p>") +
           "<form method=\"post\" action=\"" + deystvie + "\">" + skryto + "<label>" +
           tr(lang, {"Почта", "E-mail"}) +
           "<input type=\"email\" name=\"email\" autocomplete=\"username\" required></label>"
           "<label>" +
           tr(lang, {"Пароль", "Password"}) +
           "<input type=\"password\" name=\"password\" autocomplete=\"current-password\" required></label>"
           "<button type=\"submit\" name=\"shag\" value=\"vhod\">" +
           tr(lang, {"Войти", "Sign in"}) + "</button></form>";
}

// /devices/computer: sign in, then connect this computer or decline.
HttpOtvet komputer(Server& server, const Zapros& z) {
    const std::string lang = z.lang();
    const auto p = z.metod == "POST" ? razobrat_formu(z.telo) : z.parametry;
    const auto pole = [&](const char* k) {
        const auto it = p.find(k);
        return it == p.end() ? std::string() : it->second;
    };
    const std::string redirect = pole("redirect_uri");
    if (!petlya(redirect) || !base64url_stroka(pole("code_challenge")) ||
        pole("code_challenge_method") != "S256")
        return html(400, lang, tr(lang, {"Ссылка входа неверна", "The login link is not valid"}),
                    "<p>" +
                        tr(lang, {"Запустите вход из программы Talvo ещё раз.",
                                  "Start the login from the Talvo program again."}) +
                        "</p>");
    const std::string state = pole("state");
    const std::string zagolovok = tr(lang, {"Подключить компьютер", "Connect this computer"});
    const std::string shag = z.metod == "POST" ? pole("shag") : "";

    if (shag == "net")
        return perenapravit(s_parametrami(redirect, "error=access_denied&state=" + zakodirovat(state)));
    std::string sessiya = shag == "da" ? pole("sessiya") : kuki(z);
    auto email = server.akkaunty().sessiya(sessiya);
    if (shag == "da") {
        if (!email)
            return html(
                403, lang, zagolovok,
                forma_vhoda(lang, "/devices/computer", skrytye(p),
                            tr(lang, {"Вход истёк — войдите снова", "The sign-in expired — sign in again"})));
        const std::string kod =
            server.akkaunty().vydat_kod(*email, pole("code_challenge"), redirect, pole("device_id"));
        return perenapravit(
            s_parametrami(redirect, "code=" + zakodirovat(kod) + "&state=" + zakodirovat(state)));
    }
    HttpOtvet o;
    if (shag == "vhod") {
        const auto nov = server.akkaunty().voyti_v_brauzere(pole("email"), pole("password"));
        if (!nov)
            return html(200, lang, zagolovok,
                        forma_vhoda(lang, "/devices/computer", skrytye(p), slovo(lang, "neverno")));
        sessiya = *nov;
        email = server.akkaunty().sessiya(sessiya);
        o.zagolovki.emplace_back("Set-Cookie", postavit_kuki(sessiya));
    }
    if (!email) {
        return html(200, lang, zagolovok,
                    "<p>" +
                        tr(lang, {"Войдите, чтобы подключить программу Talvo на этом компьютере.",
                                  "Sign in to connect the Talvo program on this computer."}) +
                        "</p>" + forma_vhoda(lang, "/devices/computer", skrytye(p), "") +
                        "<form method=\"post\" action=\"/devices/computer\">" + skrytye(p) +
                        "<button type=\"submit\" name=\"shag\" value=\"net\">" +
                        tr(lang, {"Отмена", "Cancel"}) + "</button></form>");
    }
    HttpOtvet s = html(
        200, lang, zagolovok,
        "<p>" + tr(lang, {"Вы вошли как ", "Signed in as "}) + "<b>" + ekran(*email) + "</b>.</p><p>" +
            tr(lang,
               {"Подключить этот компьютер к вашему аккаунту?", "Connect this computer to your account?"}) +
            "</p><form method=\"post\" action=\"/devices/computer\">" + skrytye(p) +
            "<input type=\"hidden\" name=\"sessiya\" value=\"" + ekran(sessiya) +
            "\">"
            "<button type=\"submit\" name=\"shag\" value=\"da\">" +
            tr(lang, {"Подключить", "Connect"}) +
            "</button><button type=\"submit\" name=\"shag\" value=\"net\">" +
            tr(lang, {"Отказаться", "Decline"}) + "</button></form>");
    s.zagolovki.insert(s.zagolovki.end(), o.zagolovki.begin(), o.zagolovki.end());
    return s;
}

HttpOtvet gotovo(const Zapros& z) {
    const std::string lang = z.lang();
    const std::string r = z.parametr("r");
    Tekst t{"Что-то пошло не так. Вернитесь в программу и попробуйте ещё раз.",
            "Something went wrong. Go back to the program and try again."};
    if (r == "ok")
        t = {"Компьютер подключён. Можно вернуться в программу.",
             "This computer is connected. You can go back to the program."};
    else if (r == "limit")
        t = {"Подключено предельное число устройств. Отключите одно в кабинете и попробуйте снова.",
             "The device limit is reached. Disconnect one in your account and try again."};
    else if (r == "cancel")
        t = {"Подключение отменено.", "The connection was cancelled."};
    return html(200, lang, tr(lang, {"Вход в Talvo", "Talvo login"}),
                "<p id=\"itog\" data-r=\"" + ekran(r) + "\">" + tr(lang, t) + "</p>" +
                    (r == "limit" ? "<p><a href=\"/cabinet/devices\">" +
                                        tr(lang, {"Мои устройства", "My devices"}) + "</a></p>"
                                  : ""));
}

std::string menyu(const std::string& lang, const std::string& sessiya) {
    return "<p><a href=\"/cabinet\">" + tr(lang, {"Кабинет", "Account"}) +
           "</a> · <a href=\"/cabinet/plan\">" + tr(lang, {"Тариф", "Plan"}) +
           "</a> · <a href=\"/cabinet/devices\">" + tr(lang, {"Устройства", "Devices"}) +
           "</a></p><form method=\"post\" action=\"/cabinet/vyyti\"><input type=\"hidden\" name=\"sessiya\" "
           "value=\"" +
           ekran(sessiya) + "\"><button type=\"submit\">" + tr(lang, {"Выйти", "Sign out"}) +
           "</button></form>";
}

std::string data(double t) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char b[32];
    std::strftime(b, sizeof b, "%Y-%m-%d %H:%M UTC", &tm);
    return b;
}

HttpOtvet kabinet(Server& server, const Zapros& z) {
    const std::string lang = z.lang();
    auto& akk = server.akkaunty();
    const std::string zag = tr(lang, {"Кабинет", "Your account"});
    if (z.put == "/cabinet/vhod" && z.metod == "POST") {
        const auto f = razobrat_formu(z.telo);
        const auto pole = [&](const char* k) {
            const auto it = f.find(k);
            return it == f.end() ? std::string() : it->second;
        };
        std::string dalee = pole("dalee");
        if (dalee != "/cabinet/plan" && dalee != "/cabinet/devices") dalee = "/cabinet";
        const auto s = akk.voyti_v_brauzere(pole("email"), pole("password"));
        if (!s)
            return html(200, lang, zag,
                        forma_vhoda(lang, "/cabinet/vhod",
                                    "<input type=\"hidden\" name=\"dalee\" value=\"" + ekran(dalee) + "\">",
                                    slovo(lang, "neverno")));
        HttpOtvet o = perenapravit(dalee);
        o.zagolovki.emplace_back("Set-Cookie", postavit_kuki(*s));
        return o;
    }
    const std::string sessiya = kuki(z);
    if (z.put == "/cabinet/vyyti" && z.metod == "POST") {
        const auto f = razobrat_formu(z.telo);
        const auto it = f.find("sessiya");
        if (it != f.end() && it->second == sessiya) akk.zakryt_sessiyu(sessiya);
        HttpOtvet o = perenapravit("/cabinet");
        o.zagolovki.emplace_back("Set-Cookie", postavit_kuki("", true));
        return o;
    }
    const auto email = akk.sessiya(sessiya);
    if (!email) {
        if (z.metod != "GET")
            return html(403, lang, zag, "<p>" + tr(lang, {"Войдите снова.", "Sign in again."}) + "</p>");
        return html(200, lang, zag,
                    forma_vhoda(lang, "/cabinet/vhod",
                                "<input type=\"hidden\" name=\"dalee\" value=\"" + ekran(z.put) + "\">", ""));
    }
    if (z.put == "/cabinet/devices/otozvat" && z.metod == "POST") {
        const auto f = razobrat_formu(z.telo);
        const auto pole = [&](const char* k) {
            const auto it = f.find(k);
            return it == f.end() ? std::string() : it->second;
        };
        if (pole("sessiya") != sessiya)  // the form must come from our own page
            return html(403, lang, zag,
                        "<p>" +
                            tr(lang, {"Форма устарела — откройте страницу снова.",
                                      "The form is stale — open the page again."}) +
                            "</p>");
        akk.otozvat(*email, pole("device_id"));
        return perenapravit("/cabinet/devices");
    }
    const Json s = akk.svodka(*email);
    std::ostringstream minut;
    minut << s["premium_minutes"].get<double>();
    if (z.put == "/cabinet" && z.metod == "GET")
        return html(200, lang, zag,
                    "<p>" + ekran(*email) + "</p><p>" + tr(lang, {"Тариф: ", "Plan: "}) +
                        ekran(s["tier"].get<std::string>()) + "</p>" + menyu(lang, sessiya));
    if (z.put == "/cabinet/plan" && z.metod == "GET")
        return html(200, lang, tr(lang, {"Тариф", "Plan"}),
                    "<p>" + tr(lang, {"Тариф: ", "Plan: "}) + "<b id=\"tier\">" +
                        ekran(s["tier"].get<std::string>()) + "</b></p><p>" +
                        tr(lang, {"Премиум-минут осталось: ", "Premium minutes left: "}) +
                        "<b id=\"minuty\">" + minut.str() + "</b></p>" + menyu(lang, sessiya));
    if (z.put == "/cabinet/devices" && z.metod == "GET") {
        std::string t = "<table><tr><th>" + tr(lang, {"Устройство", "Device"}) + "</th><th>" +
                        tr(lang, {"Система", "System"}) + "</th><th>" + tr(lang, {"Вход", "Signed in"}) +
                        "</th><th></th></tr>";
        const auto spisok = akk.ustroystva(*email);
        for (const auto& u : spisok)
            t += "<tr><td>" + ekran(u.name.empty() ? u.id : u.name) + "<br><small>" + ekran(u.id) +
                 "</small></td><td>" + ekran(u.platform) + "</td><td>" + data(u.t) +
                 "</td><td><form method=\"post\" action=\"/cabinet/devices/otozvat\">"
                 "<input type=\"hidden\" name=\"sessiya\" value=\"" +
                 ekran(sessiya) + "\"><input type=\"hidden\" name=\"device_id\" value=\"" + ekran(u.id) +
                 "\"><button type=\"submit\">" + tr(lang, {"Отключить", "Disconnect"}) +
                 "</button></form></td></tr>";
        t += "</table>";
        if (spisok.empty())
            t = "<p>" + tr(lang, {"Подключённых устройств нет.", "No devices are connected."}) + "</p>";
        return html(200, lang, tr(lang, {"Устройства", "Devices"}),
                    "<p>" + tr(lang, {"Можно подключить устройств: ", "Devices allowed: "}) +
                        std::to_string(akk.predel_ustroystv()) + "</p>" + t + menyu(lang, sessiya));
    }
    return html(404, lang, zag, "<p>" + slovo(lang, "ne_naydeno") + "</p>");
}

}  // namespace

std::optional<HttpOtvet> stranica(Server& server, const Zapros& z) {
    if (z.put == "/devices/computer" && (z.metod == "GET" || z.metod == "POST")) return komputer(server, z);
    if (z.put == "/devices/computer/done" && z.metod == "GET") return gotovo(z);
    if (z.put == "/cabinet" || z.put.rfind("/cabinet/", 0) == 0) return kabinet(server, z);
    return std::nullopt;
}

}  // namespace stend
