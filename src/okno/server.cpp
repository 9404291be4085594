/*
 * Answers one HTTP request per connection and hands requests to show the window to whoever waits
 * for them. A connection's bytes pass through razobrat_golovu, dopustit, razobrat_telo and the
 * dispatcher to zapisat_otvet; otvetit_na_bayty walks the same steps over a ready buffer, so a
 * change of their order belongs both there and in obsluzhit. The shared state sits in Yadro behind
 * four mutexes: routes, show request, page mark and connections. pokazat raises a counter that
 * zhdat_zaprosa sleeps on, and runs the display callback on a thread of its own. Closing wakes the
 * waiters, stops the accepting thread and only then closes the connections and waits for them.
 */
#include "okno/server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "okno/stranica.h"
#include "os/atomarno.h"
#include "os/imya_potoka.h"
#include "os/sistema.h"
#include "os/tcp.h"
#include "yadro/kripto.h"
#include "yadro/oshibki.h"

namespace talvo::okno {

namespace {

const char* SERVER = "talvo-okno";
// Everything is denied first, then only what a single self-contained page needs is opened: inline
// script and style, data: images and requests back to this server. A page that starts loading a
// separate script, font or remote image needs a change here.
const char* CSP =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:; "
    "connect-src 'self'; frame-ancestors 'none'";
const char* JSON_TIP = "application/json; charset=utf-8";

// A status missing from this list still goes out, with the reason "Unknown"; a route that answers
// a new status should get its line here.
const char* prichina(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 302:
            return "Found";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 413:
            return "Payload Too Large";
        case 415:
            return "Unsupported Media Type";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        default:
            return "Unknown";
    }
}

// Accepts the characters HTTP allows in a method or header name. An empty name fails, and so does
// a space, which is how razobrat_golovu turns away "Host : x".
bool token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        const bool bukva = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!bukva &&
            std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos)
            return false;
    }
    return true;
}

bool ravny_ascii(std::string_view a, std::string_view b) {
    return a.size() == b.size() && malenkimi_ascii(std::string(a)) == malenkimi_ascii(std::string(b));
}

// Returns a narrower view of the same characters, so the result lives only as long as the text
// passed in.
std::string_view obrezat_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The secret is compared over its whole length whatever the path holds, so that the time of the
// answer tells nothing about how much of it was right.
bool sekret_veren(std::string_view put, std::string_view sekret, std::string_view& ostatok) {
    // A path too short to hold the secret leaves this buffer full of zero bytes, and the
    // comparison still runs over the full length; dlinnyy then refuses the path whatever the
    // comparison said.
    std::string kandidat(sekret.size(), '\0');
    const bool dlinnyy = put.size() >= 1 + sekret.size();
    if (dlinnyy) kandidat.assign(put.substr(1, sekret.size()));
    const bool sovpal = ravny_bez_utechki(kandidat, sekret);
    if (!dlinnyy || !sovpal || put.front() != '/') return false;
    ostatok = put.substr(1 + sekret.size());
    // The secret must be a whole path segment. With the secret "abc", "/abc" leaves "", "/abc/api"
    // leaves "/api", and "/abcd" is refused. ostatok is a view into put and has meaning only when
    // the result is true.
    return ostatok.empty() || ostatok.front() == '/';
}

// `n` of the long wait: an optional "-" followed by digits; anything else is -1.
long long schetchik(const std::map<std::string, std::string>& p) {
    auto it = p.find("n");
    if (it == p.end()) return -1;
    std::string_view s = it->second;
    const bool minus = !s.empty() && s.front() == '-';
    if (minus) s.remove_prefix(1);
    // Eighteen digits always fit a long long, so the conversion below cannot overflow or throw.
    // "12" gives 12, while "", "-" and "12a" give -1, which no counter value equals, so such a
    // waiter is answered at once.
    if (s.empty() || s.size() > 18 ||
        !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return -1;
    const long long v = std::stoll(std::string(s));
    return minus ? -v : v;
}

// An unknown section becomes none instead of an error, so only names from RAZDELY reach the show
// request and the fragment of the page address.
std::optional<std::string> razdel_ili_net(std::optional<std::string> razdel) {
    if (razdel && std::find(RAZDELY.begin(), RAZDELY.end(), *razdel) != RAZDELY.end()) return razdel;
    return std::nullopt;
}

}  // namespace

Otvet oshibka(int status, const char* kod) {
    Otvet o;
    o.status = status;
    o.telo = Json{{"error", kod}};
    return o;
}

// Gives the first match in the order received. For the four names that razobrat_golovu refuses to
// see twice it is also the only one.
std::optional<std::string> Zapros::zagolovok(std::string_view imya) const {
    for (const auto& [k, v] : zagolovki)
        if (ravny_ascii(k, imya)) return v;
    return std::nullopt;
}

// Checks run from the whole text to its parts, and the first failure answers 400. The views point
// into golova, while the Zapros returned holds its own copies, so the caller's buffer may go
// afterwards.
std::variant<Zapros, Otvet> razobrat_golovu(std::string_view golova) {
    const Otvet ploho = oshibka(400, "bad_request");
    if (golova.find('\0') != std::string_view::npos) return ploho;
    std::vector<std::string_view> stroki;
    for (;;) {
        const auto k = golova.find("\r\n");
        stroki.push_back(golova.substr(0, k));
        if (k == std::string_view::npos) break;
        golova.remove_prefix(k + 2);
    }
    // Splitting was done on CR LF pairs only, so a lone CR or LF is still inside a line here.
    // Letting it through would leave a header that another reader could see as two.
    for (auto s : stroki)
        if (s.find_first_of("\r\n") != std::string_view::npos) return ploho;
    Zapros z;
    const std::string_view pervaya = stroki.front();
    const auto p1 = pervaya.find(' ');
    // Exactly two spaces are required. In "GET / HTTP/1.1" p1 is 3 and p2 is 5, so the target is
    // the one character at 4; a third space or a missing version is refused.
    const auto p2 = p1 == std::string_view::npos ? p1 : pervaya.find(' ', p1 + 1);
    if (p2 == std::string_view::npos || pervaya.find(' ', p2 + 1) != std::string_view::npos) return ploho;
    const std::string_view metod = pervaya.substr(0, p1);
    const std::string_view tsel = pervaya.substr(p1 + 1, p2 - p1 - 1);
    const std::string_view versiya = pervaya.substr(p2 + 1);
    if (!token(metod) || (versiya != "HTTP/1.1" && versiya != "HTTP/1.0")) return ploho;
    if (tsel.empty() || tsel.front() != '/') return ploho;
    for (unsigned char c : tsel)
        if (c <= ' ' || c >= 0x7f) return ploho;
    for (std::size_t i = 1; i < stroki.size(); ++i) {
        const std::string_view s = stroki[i];
        const auto d = s.find(':');
        // Requiring a proper name before the colon also refuses continuation lines, since they
        // begin with a space or tab.
        if (d == std::string_view::npos || !token(s.substr(0, d))) return ploho;
        z.zagolovki.emplace_back(std::string(s.substr(0, d)), std::string(obrezat_ows(s.substr(d + 1))));
    }
    // Headers whose second copy would make the request mean two things are refused; a body we would
    // have to un-chunk is not one the page ever sends.
    for (const char* odin : {"Host", "Content-Length", "Content-Type", "Origin"}) {
        std::size_t skolko = 0;
        for (const auto& [k, v] : z.zagolovki) skolko += ravny_ascii(k, odin) ? 1 : 0;
        if (skolko > 1) return ploho;
    }
    if (z.zagolovok("Transfer-Encoding")) return ploho;
    if (const auto dl = z.zagolovok("Content-Length")) {
        if (dl->empty() || !std::all_of(dl->begin(), dl->end(), [](char c) { return c >= '0' && c <= '9'; }))
            return ploho;
        // Leading zeros are dropped before the digits are counted, so "00042" is 42 and not a long
        // number. "000" leaves nothing, and the "0" put in front below makes that 0. More than 12
        // digits becomes SIZE_MAX without conversion, so a huge length cannot overflow and fails
        // the size check for a POST.
        const std::string_view cifry =
            std::string_view(*dl).substr(std::min(dl->find_first_not_of('0'), dl->size()));
        z.dlina =
            cifry.size() > 12 ? SIZE_MAX : static_cast<std::size_t>(std::stoull("0" + std::string(cifry)));
    }
    // Tested after the syntax, so a malformed request with an unusual method gets 400 and only a
    // well-formed one gets 501.
    if (metod != "GET" && metod != "POST") return oshibka(501, "not_implemented");
    z.metod = std::string(metod);
    const auto vopros = tsel.find('?');
    z.put = std::string(tsel.substr(0, vopros));
    if (vopros != std::string_view::npos) z.stroka = std::string(tsel.substr(vopros + 1));
    return z;
}

// Until the secret has matched, the answers are the same for every route, so a caller without it
// cannot learn which routes exist. A missing Host reads as empty and is refused.
std::variant<Dopusk, Otvet> dopustit(const Zapros& z, int port, std::string_view sekret) {
    const std::string p = std::to_string(port);
    const std::string host = z.zagolovok("Host").value_or("");
    if (host != "127.0.0.1:" + p && host != "localhost:" + p) return oshibka(403, "host");
    std::string_view ostatok;
    if (!sekret_veren(z.put, sekret, ostatok)) return oshibka(404, "not_found");
    // The page's address ends in a slash, so a GET of "/secret" is sent on to "/secret/". A POST
    // to the bare secret is not redirected and gets the route "/".
    if (z.metod == "GET" && ostatok.empty()) {
        Otvet o;
        o.status = 302;
        o.location = "/" + std::string(sekret) + "/";
        return o;
    }
    Dopusk d;
    d.marshrut = ostatok.empty() ? "/" : std::string(ostatok);
    // The media type, Origin and length are not looked at for a GET; its dlina stays 0, so any
    // body it declares is left unread.
    if (z.metod == "GET") return d;
    const std::string tip = z.zagolovok("Content-Type").value_or("");
    // Parameters after ";" are cut off, so "Application/JSON; charset=utf-8" passes. A missing
    // type is refused.
    if (malenkimi_ascii(obrezat(tip.substr(0, tip.find(';')))) != "application/json")
        return oshibka(415, "json_only");
    // A missing Origin is accepted, because programs other than browsers do not send one; when it
    // is present it must match exactly.
    if (const auto origin = z.zagolovok("Origin")) {
        if (*origin != "http://127.0.0.1:" + p && *origin != "http://localhost:" + p)
            return oshibka(403, "origin");
    }
    // No Content-Length means an empty body. A length of 65536 passes and 65537 answers 413.
    d.dlina = z.dlina.value_or(0);
    if (d.dlina > PREDEL_TELA) return oshibka(413, "too_large");
    return d;
}

std::variant<Json, Otvet> razobrat_telo(std::string_view telo) {
    if (telo.empty()) return Json::object();
    try {
        Json j = json_razobrat(std::string(telo));
        // Valid JSON that is not an object, such as "[1]", falls through to the same 400 as text
        // that does not parse, so handlers can rely on getting an object.
        if (j.is_object()) return j;
    } catch (const std::exception&) {
    }
    return oshibka(400, "json");
}

std::string zapisat_otvet(const Otvet& o) {
    std::string s = "HTTP/1.1 " + std::to_string(o.status) + " " + prichina(o.status) + "\r\n";
    s += "Server: " + std::string(SERVER) + "\r\n";
    // A redirect ends here with no body, so its telo, tip and bayty are ignored.
    if (o.status == 302) {
        s += "Location: " + o.location + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        return s;
    }
    // Given bytes win over telo. The length below counts bytes, not characters, so it stays right
    // for Cyrillic text.
    const std::string telo = o.bayty ? *o.bayty : json_stroka(o.telo);
    const std::string tip = o.tip.empty() ? JSON_TIP : o.tip;
    s += "Content-Type: " + tip + "\r\n";
    s += "Content-Length: " + std::to_string(telo.size()) + "\r\n";
    s += "Cache-Control: no-store\r\nX-Frame-Options: DENY\r\nX-Content-Type-Options: nosniff\r\n"
         "Referrer-Policy: no-referrer\r\n";
    if (malenkimi_ascii(tip.substr(0, tip.find(';'))) == "text/html")
        s += "Content-Security-Policy: " + std::string(CSP) + "\r\n";
    s += "Connection: close\r\n\r\n";
    return s + telo;
}

std::string otvetit_na_bayty(
    std::string_view bayty, int port, std::string_view sekret,
    const std::function<Otvet(const std::string&, const std::string&, const Vyzov&)>& dispetcher) {
    const auto konec = bayty.find("\r\n\r\n");
    if (konec == std::string_view::npos || konec > PREDEL_GOLOVY)
        return zapisat_otvet(oshibka(400, "bad_request"));
    auto z = razobrat_golovu(bayty.substr(0, konec));
    if (auto* o = std::get_if<Otvet>(&z)) return zapisat_otvet(*o);
    const Zapros& zapros = std::get<Zapros>(z);
    auto d = dopustit(zapros, port, sekret);
    if (auto* o = std::get_if<Otvet>(&d)) return zapisat_otvet(*o);
    const Dopusk& dopusk = std::get<Dopusk>(d);
    const std::string_view ostalos = bayty.substr(konec + 4);
    // An empty string means an incomplete request, not an answer. Bytes beyond the declared length
    // are ignored.
    if (ostalos.size() < dopusk.dlina) return {};  // the client would still be sending
    Vyzov v;
    v.parametry = parametry_zaprosa(zapros.stroka);
    if (zapros.metod == "POST") {
        auto t = razobrat_telo(ostalos.substr(0, dopusk.dlina));
        if (auto* o = std::get_if<Otvet>(&t)) return zapisat_otvet(*o);
        v.telo = std::move(std::get<Json>(t));
    }
    return zapisat_otvet(dispetcher(zapros.metod, dopusk.marshrut, v));
}

// ---------------------------------------------------------------- the server

// Everything the server's threads use; they keep it alive by shared_ptr.
struct Okno::Yadro {
    std::filesystem::path dom;
    Log zhurnal_iskhodnyy;
    std::function<bool()> voshel;
    Pokazat pokaz;
    // Not owned: the clock given to the constructor has to outlive this object.
    const Chasy* chasy = nullptr;
    // Set before the accepting thread starts and not changed after that, which is why the threads
    // read it without a lock.
    std::string sekret;
    std::unique_ptr<os::TcpPriyom> priyom;
    int port = 0;
    std::string url;

    // Routes can be added while requests are already being served, so lookups and additions both
    // take this lock.
    std::mutex zamok_marshrutov;
    std::map<std::pair<std::string, std::string>, Obrabotchik> marshruty;

    std::mutex zamok_zaprosa;
    // Wakes the long waits and also the pause after a failed accept in prinimat; both watch
    // zakryvaetsya.
    std::condition_variable signal_zaprosa;
    Pokaz zapros;
    bool zakryvaetsya = false;  // under zamok_zaprosa

    std::mutex zamok_stranicy;
    std::optional<double> stranica;  // monotonic time of the page's last state request

    // The connections being served, oldest first; a connection is admitted once it passed the checks.
    struct Soedinenie {
        // Shared so that the accepting thread or zakryt can close the socket while the
        // connection's own thread is still using it.
        std::shared_ptr<os::Tcp> tcp;
        bool dopushchen = false;
    };
    std::mutex zamok_soedineniy;
    // Signalled when a connection leaves the list or a show thread ends. prinimat waits on it for
    // a free place, zakryt for both to reach zero.
    std::condition_variable signal_soedineniy;
    // A list, because each connection's thread keeps an iterator to its entry, which must stay
    // valid while others are added and erased.
    std::list<Soedinenie> soedineniya;
    // Guarded by zamok_soedineniy.
    int pokazov = 0;  // show threads still running
    std::thread priyomshchik;

    // Every line goes out without the secret, whatever a failure's text carried.
    void zapis(std::string s) const {
        if (!zhurnal_iskhodnyy) return;
        for (auto k = s.find(sekret); !sekret.empty() && k != std::string::npos; k = s.find(sekret, k))
            s.replace(k, sekret.size(), "…");
        zhurnal_iskhodnyy(s);
    }

    Otvet dispetcher(const std::string& metod, const std::string& marshrut, const Vyzov& v) {
        Obrabotchik o;
        {
            std::lock_guard<std::mutex> z(zamok_marshrutov);
            auto it = marshruty.find({metod, marshrut});
            if (it == marshruty.end()) return oshibka(404, "not_found");
            // The handler is copied and run outside the lock; otherwise one long wait would hold
            // up every other route for its whole length.
            o = it->second;
        }
        try {
            return o(v);
        } catch (const std::exception& e) {
            zapis("окно: " + metod + " " + marshrut + ": " + vid_i_tekst(e));
        } catch (...) {
            const std::exception_ptr e = std::current_exception();
            zapis("окно: " + metod + " " + marshrut + ": " + vid_oshibki(e) + ": " + soobshchenie(e));
        }
        return oshibka(500, "vnutri");
    }

    void obsluzhit(std::list<Soedinenie>::iterator it);
    static void prinimat(const std::shared_ptr<Yadro>& sam);
};

void Okno::Yadro::obsluzhit(std::list<Soedinenie>::iterator it) {
    const std::shared_ptr<os::Tcp> t = it->tcp;
    // One deadline covers head and body together, so a client sending a byte at a time gains no
    // extra time. The answer's deadline is taken when writing begins, so a long-running handler
    // does not use it up.
    const os::Srok srok = os::srok_cherez(SROK_ZAPROSA);
    auto otvetit = [&](const Otvet& o) { t->pisat(zapisat_otvet(o), os::srok_cherez(SROK_ZAPROSA)); };
    // A body refused unread is taken off the connection after the answer, for a short while and up to a
    // bound, so that closing with it unread does not reset the connection before the client reads.
    auto otkazat = [&](const Otvet& o, std::size_t neprochitano) {
        otvetit(o);
        const os::Srok nedolgo = os::srok_cherez(2);
        char sbros[4096];
        // At most 262144 bytes are discarded, even when the declared length became SIZE_MAX.
        for (std::size_t vsego = 0; vsego < std::min(neprochitano, 4 * PREDEL_TELA);) {
            const std::size_t n = t->chitat(sbros, sizeof sbros, nedolgo);
            if (n == 0) break;
            vsego += n;
        }
    };
    try {
        std::string bufer;
        std::size_t konec = std::string::npos;
        char kusok[4096];
        while (konec == std::string::npos) {
            // A head of exactly 16384 bytes plus its four-byte end makes 16388. A longer buffer
            // without an end can no longer hold an acceptable head.
            if (bufer.size() > PREDEL_GOLOVY + 4) return otvetit(oshibka(400, "bad_request"));
            const std::size_t n = t->chitat(kusok, sizeof kusok, srok);
            if (n == 0) return;
            // The end marker may be split between two reads, so the search goes back three bytes.
            // With 100 bytes held, ending in CR LF CR, it starts at 97 and finds the marker once
            // the last LF arrives.
            const std::size_t ot = bufer.size() < 3 ? 0 : bufer.size() - 3;
            bufer.append(kusok, n);
            konec = bufer.find("\r\n\r\n", ot);
        }
        if (konec > PREDEL_GOLOVY) return otvetit(oshibka(400, "bad_request"));
        auto z = razobrat_golovu(std::string_view(bufer).substr(0, konec));
        if (auto* o = std::get_if<Otvet>(&z)) return otvetit(*o);
        const Zapros& zp = std::get<Zapros>(z);
        auto d = dopustit(zp, port, sekret);
        const std::size_t uzhe = bufer.size() - konec - 4;
        // Only the part of the body not yet received is drained: of 70000 declared bytes with 1000
        // already read, 69000 remain. The inner min keeps the subtraction from wrapping when more
        // arrived than was declared.
        if (auto* o = std::get_if<Otvet>(&d))
            return otkazat(*o, zp.dlina.value_or(0) - std::min(zp.dlina.value_or(0), uzhe));
        const Dopusk& dopusk = std::get<Dopusk>(d);
        {
            std::lock_guard<std::mutex> zm(zamok_soedineniy);
            // From here the connection can no longer be dropped to make room, even while its body
            // is being read or its handler sits in a long wait.
            it->dopushchen = true;
        }
        Vyzov v;
        v.parametry = parametry_zaprosa(zp.stroka);
        if (zp.metod == "POST") {
            std::string telo = bufer.substr(konec + 4, dopusk.dlina);
            while (telo.size() < dopusk.dlina) {
                // Never asks for more than is missing, so telo ends at exactly dlina bytes.
                const std::size_t n =
                    t->chitat(kusok, std::min(sizeof kusok, dopusk.dlina - telo.size()), srok);
                if (n == 0) return;
                telo.append(kusok, n);
            }
            auto tl = razobrat_telo(telo);
            if (auto* o = std::get_if<Otvet>(&tl)) return otvetit(*o);
            v.telo = std::move(std::get<Json>(tl));
        }
        otvetit(dispetcher(zp.metod, dopusk.marshrut, v));
    } catch (const std::exception&) {
        // A client that went silent, closed or reset its connection: nothing to answer, nothing to journal.
    }
}

void Okno::Yadro::prinimat(const std::shared_ptr<Yadro>& sam) {
    Yadro& y = *sam;
    double pauza = 0.05;
    for (;;) {
        std::unique_ptr<os::Tcp> novoe;
        try {
            novoe = y.priyom->prinyat();
            pauza = 0.05;
        } catch (const std::exception&) {
            // Out of descriptors or the like: try again after a pause that grows, unless closing.
            std::unique_lock<std::mutex> z(y.zamok_zaprosa);
            // True only when the server is closing. Otherwise the pause runs out and doubles:
            // 0.05, 0.1, 0.2, 0.4, 0.8, then 1 second, until an accept succeeds and resets it.
            if (y.signal_zaprosa.wait_for(z, std::chrono::duration<double>(pauza),
                                          [&] { return y.zakryvaetsya; }))
                return;
            pauza = std::min(pauza * 2, 1.0);
            continue;
        }
        if (!novoe) return;
        std::shared_ptr<os::Tcp> t(std::move(novoe));
        std::unique_lock<std::mutex> z(y.zamok_soedineniy);
        if (y.soedineniya.size() >= PREDEL_SOEDINENIY) {
            // The connection that has waited longest without a whole admitted request makes room.
            auto staroe = std::find_if(y.soedineniya.begin(), y.soedineniya.end(), [](const Soedinenie& s) {
                return !s.dopushchen && !s.tcp->zakryt_li();
            });
            // Closing does not remove the entry; its own thread does that and signals. Sockets
            // already closed are skipped above, so a second newcomer picks another victim. If all
            // are admitted nothing is closed, and the newcomer waits up to a second for a place
            // before being dropped.
            if (staroe != y.soedineniya.end()) staroe->tcp->zakryt();
            const bool mesto = y.signal_soedineniy.wait_for(
                z, std::chrono::seconds(1), [&] { return y.soedineniya.size() < PREDEL_SOEDINENIY; });
            if (!mesto) {
                t->zakryt();
                continue;
            }
        }
        y.soedineniya.push_back({t, false});
        auto it = std::prev(y.soedineniya.end());
        z.unlock();
        // The entry is erased last because the iterator is needed until then. The thread's copy of
        // sam keeps the mutex and the signal alive through the final notification, when zakryt may
        // already have returned.
        std::thread([sam, it] {
            nazvat_potok("okno-soed");
            sam->obsluzhit(it);
            it->tcp->zakryt();
            {
                std::lock_guard<std::mutex> zm(sam->zamok_soedineniy);
                sam->soedineniya.erase(it);
            }
            sam->signal_soedineniy.notify_all();
        }).detach();
    }
}

Okno::Okno(std::filesystem::path dom, Log zhurnal, std::function<bool()> voshel, Pokazat pokaz,
           const Chasy& chasy)
    : ya_(std::make_shared<Yadro>()) {
    Yadro& y = *ya_;
    y.dom = std::move(dom);
    y.zhurnal_iskhodnyy = std::move(zhurnal);
    y.voshel = std::move(voshel);
    y.pokaz = std::move(pokaz);
    y.chasy = &chasy;
    // 18 bytes are 144 bits, which is 24 Base64 characters of 6 bits with no padding.
    y.sekret = base64_url(sluchaynye_bayty(18));
    y.priyom = os::TcpPriyom::na_petle();
    y.port = y.priyom->port();
    y.url = "http://127.0.0.1:" + std::to_string(y.port) + "/" + y.sekret + "/";

    // The built-in routes are set before the accepting thread starts, so the first connection
    // already finds them. Those that capture this rely on the destructor waiting for the
    // connection threads.
    marshrut("GET", "/", [](const Vyzov&) {
        Otvet o;
        o.bayty = sobrat();
        o.tip = "text/html; charset=utf-8";
        return o;
    });
    marshrut("POST", "/api/okno/pokazat", [this](const Vyzov& v) {
        const auto it = v.telo.find("razdel");
        std::optional<std::string> razdel;
        // A section that is not a string counts as none. The answer says only that the request was
        // taken, not that a window appeared.
        if (it != v.telo.end() && it->is_string()) razdel = it->get<std::string>();
        pokazat(razdel);
        return Otvet{200, Json{{"ok", true}}, std::nullopt, "", ""};
    });
    marshrut("GET", "/api/okno/zhdat", [this](const Vyzov& v) {
        // When the time runs out the answer has the same form with the counter unchanged. The wait
        // of 25 seconds stays below the 40 seconds the window process allows for one request.
        const Pokaz p = zhdat_zaprosa(schetchik(v.parametry));
        return Otvet{200, Json{{"n", p.n}, {"razdel", p.razdel ? Json(*p.razdel) : Json()}}, std::nullopt, "",
                     ""};
    });

    std::shared_ptr<Yadro> sam = ya_;
    y.priyomshchik = std::thread([sam] {
        nazvat_potok("okno-http");
        Yadro::prinimat(sam);
    });
    try {
        // Written after serving has begun, so whoever reads the address from the file can connect
        // at once. A failed write is journalled and the server goes on.
        zapisat_atomarno(y.dom / FAYL, json_s_otstupom(Json{{"url", y.url}, {"pid", nomer_processa()}}),
                         [this](const std::string& s) { ya_->zapis(s); });
    } catch (const std::exception& e) {
        y.zapis(std::string("окно: ") + FAYL + " не записан (" + vid_i_tekst(e) + ")");
    }
    y.zapis("окно: http://127.0.0.1:" + std::to_string(y.port) + "/… (адрес с секретом — " + FAYL + ")");
}

Okno::~Okno() {
    zakryt();
}

// Must not be called from a route handler or the display callback: it waits for their threads to
// end and would wait for itself.
void Okno::zakryt() {
    {
        std::lock_guard<std::mutex> z(ya_->zamok_zaprosa);
        if (ya_->zakryvaetsya) return;
        // Set under the lock so that a waiter cannot check the flag, miss the signal and then
        // sleep out its full time.
        ya_->zakryvaetsya = true;
    }
    ya_->signal_zaprosa.notify_all();
    ya_->priyom->zakryt();
    // Once this thread has ended no connection can be added, so the loop below reaches all that
    // remain.
    if (ya_->priyomshchik.joinable()) ya_->priyomshchik.join();
    std::unique_lock<std::mutex> z(ya_->zamok_soedineniy);
    for (auto& s : ya_->soedineniya) s.tcp->zakryt();
    // A handler in progress finishes its answer (waiters were woken above) and a show in progress ends;
    // their threads then leave, so that nothing runs the display or the journal after the server closed.
    ya_->signal_soedineniy.wait(z, [&] { return ya_->soedineniya.empty() && ya_->pokazov == 0; });
}

void Okno::marshrut(const std::string& metod, const std::string& put, Obrabotchik obrabotchik) {
    std::lock_guard<std::mutex> z(ya_->zamok_marshrutov);
    // A second registration of the same method and path replaces the first.
    ya_->marshruty[{metod, put}] = std::move(obrabotchik);
}

void Okno::pokazat(std::optional<std::string> razdel) {
    razdel = razdel_ili_net(std::move(razdel));
    // A known section is kept even for someone not logged in; only a request without one turns
    // into "vhod". A missing voshel counts as not logged in.
    if (!razdel && !(ya_->voshel && ya_->voshel())) razdel = "vhod";
    {
        std::lock_guard<std::mutex> z(ya_->zamok_zaprosa);
        ya_->zapros = Pokaz{ya_->zapros.n + 1, razdel};
    }
    ya_->signal_zaprosa.notify_all();
    const bool zhiva = stranica_zhiva();
    {
        std::lock_guard<std::mutex> z(ya_->zamok_soedineniy);
        // Counted before the thread starts, so that zakryt cannot see zero while a show is about
        // to begin.
        ++ya_->pokazov;
    }
    std::thread([sam = ya_, razdel, zhiva] {
        nazvat_potok("okno-pokaz");
        try {
            if (sam->pokaz) {
                // The address with its fragment, such as "#istoriya", goes to the callback
                // together with whether the page was open when the show was asked for.
                const std::string kak =
                    sam->pokaz(sam->url + (razdel ? "#" + *razdel : std::string()), zhiva);
                sam->zapis("окно: " + kak);
            }
        } catch (const std::exception& e) {
            sam->zapis("окно не открылось: " + vid_i_tekst(e));
        } catch (...) {
            const std::exception_ptr e = std::current_exception();
            sam->zapis("окно не открылось: " + vid_oshibki(e) + ": " + soobshchenie(e));
        }
        {
            std::lock_guard<std::mutex> z(sam->zamok_soedineniy);
            --sam->pokazov;
        }
        sam->signal_soedineniy.notify_all();
    }).detach();
}

Pokaz Okno::zhdat_zaprosa(long long vidennyy, double taymaut) {
    std::unique_lock<std::mutex> z(ya_->zamok_zaprosa);
    // Compares for difference, not for greater: a waiter with a number from an earlier run of the
    // client is answered at once, although the counter began again at 0. Several shows between two
    // waits arrive as one, with the latest section.
    ya_->signal_zaprosa.wait_for(z, std::chrono::duration<double>(taymaut),
                                 [&] { return ya_->zapros.n != vidennyy || ya_->zakryvaetsya; });
    return ya_->zapros;
}

void Okno::otmetit_stranicu() {
    std::lock_guard<std::mutex> z(ya_->zamok_stranicy);
    ya_->stranica = ya_->chasy->monotonno();
}

bool Okno::stranica_zhiva() const {
    std::lock_guard<std::mutex> z(ya_->zamok_stranicy);
    // False until the first mark. With the limit of 6 seconds, 5.9 still counts as open and 6.0
    // does not; a change of the system's wall clock has no effect.
    return ya_->stranica && ya_->chasy->monotonno() - *ya_->stranica < ZHIVA_S;
}

// Contains the secret, so pass it to the journal only through zapis, which masks it.
const std::string& Okno::url() const {
    return ya_->url;
}

int Okno::port() const {
    return ya_->port;
}

}  // namespace talvo::okno
