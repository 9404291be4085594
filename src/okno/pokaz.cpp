/*
 * Decides how the window page reaches the screen, and which desktop windows count as the client's
 * or as a person's. pokazat tries the operations it is handed in a fixed order, stops at the first
 * that applies and returns the journal text for it. The title test nashe_zaglavie underlies both
 * window tests, and okno_cheloveka in turn filters what the SledPrezhnego thread passes on. The
 * registry and folder lookups also ask the system only through callbacks.
 */
#include "okno/pokaz.h"

#include <algorithm>
#include <utility>

#include "os/imya_potoka.h"

#include "yadro/utf8.h"

namespace talvo::okno {

const std::vector<std::string> OBOLOCHKA = {"#32768",
                                            "Windows.UI.Core.CoreWindow",
                                            "Progman",
                                            "WorkerW",
                                            "Shell_TrayWnd",
                                            "tooltips_class32",
                                            "Shell_SecondaryTrayWnd",
                                            "NotifyIconOverflowWindow",
                                            "TopLevelWindowForOverflowXamlIsland"};

bool nashe_okno(const OknoStola& o, long long svoy_pid) {
    // A minimised window counts even when it is not visible; one of the calling process itself
    // does not.
    return o.pid != svoy_pid && nashe_zaglavie(o.zaglavie) && (o.vidno || o.svernuto);
}

bool okno_cheloveka(const OknoStola& o, long long svoy_pid) {
    return o.ruchka != 0 && o.vidno && o.pid != svoy_pid &&
           std::find(OBOLOCHKA.begin(), OBOLOCHKA.end(), o.klass) == OBOLOCHKA.end() &&
           !nashe_zaglavie(o.zaglavie);
}

std::string webview2_versiya(const ChitatReestr& chitat) {
    const std::string klient = std::string("\\") + WEBVIEW2;
    const std::pair<bool, std::string> mesta[] = {
        {true, "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients" + klient},
        {true, "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients" + klient},
        {false, "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients" + klient},
    };
    for (const auto& [mashina, klyuch] : mesta) {
        const std::optional<std::string> pv = chitat(mashina, klyuch, "pv");
        if (pv && !pv->empty() && *pv != "0.0.0.0") return *pv;
    }
    return "";
}

std::string edge_put(const std::function<std::optional<std::string>(const std::string&)>& sreda,
                     const std::function<bool(const std::filesystem::path&)>& est) {
    for (const char* imya : {"ProgramFiles(x86)", "ProgramFiles"}) {
        const std::optional<std::string> papka = sreda(imya);
        if (!papka || papka->empty()) continue;
        const std::filesystem::path put =
            utf8::v_put(*papka) / "Microsoft" / "Edge" / "Application" / "msedge.exe";
        if (est(put)) return utf8::iz_puti(put);
    }
    return "";
}

SledPrezhnego::SledPrezhnego(std::function<std::optional<OknoStola>()> vperedi, long long svoy_pid,
                             std::function<void(std::uintptr_t)> zapomnit, double pauza)
    : vperedi_(std::move(vperedi)), svoy_pid_(svoy_pid), zapomnit_(std::move(zapomnit)) {
    potok_ = std::thread([this, pauza] {
        nazvat_potok("okno-prezhnee");
        std::unique_lock<std::mutex> z(zamok_);
        while (!stop_) {
            // The lock is free during the look, so the destructor can set stop_ while a callback
            // is still running.
            z.unlock();
            shag();
            z.lock();
            // Testing stop_ under the lock means that a stop set during the look ends the loop at
            // once instead of after the pause.
            stop_cv_.wait_for(z, std::chrono::duration<double>(pauza), [this] { return stop_; });
        }
    });
}

SledPrezhnego::~SledPrezhnego() {
    {
        std::lock_guard<std::mutex> z(zamok_);
        stop_ = true;
    }
    stop_cv_.notify_all();
    // Joining waits for a look in progress, so the thread does not use the callbacks once the
    // object is gone.
    potok_.join();
}

void SledPrezhnego::shag() {
    try {
        const std::optional<OknoStola> o = vperedi_();
        if (o && okno_cheloveka(*o, svoy_pid_)) zapomnit_(o->ruchka);
    } catch (const std::exception&) {
        // a window that went away while it was asked about: the next look tells
    }
}

bool nashe_zaglavie(std::string_view zaglavie) {
    const std::string_view z = ZAGOLOVOK;
    if (zaglavie.substr(0, z.size()) != z) return false;
    // The prefix matched, so the title is at least as long as z and this substr cannot throw. For
    // "Talvo - Chat" the rest is " - Chat" and passes; for "Talvost" it is "st" and fails.
    const std::string_view dalshe = zaglavie.substr(z.size());
    return dalshe.empty() || dalshe.rfind(" - ", 0) == 0 || dalshe.rfind(" — ", 0) == 0;
}

std::vector<std::string> komanda_okna(const std::string& adres, const std::filesystem::path& programma) {
    return {utf8::iz_puti(programma), "okno", adres};
}

bool argumenty_okna_verny(const std::vector<std::string>& args) {
    return args.size() == 2 && args[0] == "okno" && args[1].rfind("http://127.0.0.1:", 0) == 0;
}

std::string pokazat(const SposobyPokaza& s, const std::string& adres, bool zhiva) {
    // Each operation is tested before its call, since an empty std::function throws when called.
    if (s.windows && s.podnyat_nashe && s.podnyat_nashe()) return "вперёд уже открытое окно";
    if (s.process_okna_zhiv && s.process_okna_zhiv()) return "окно WebView2 уже запущено — покажется само";
    // Comes before any launch, so a page that is still alive does not get a second window.
    if (zhiva) return "страница уже открыта — раздел ей";
    if (s.windows && s.zapustit) {
        const std::string versiya = s.webview2_versiya ? s.webview2_versiya() : std::string();
        if (!versiya.empty()) {
            const long long pid = s.zapustit(komanda_okna(adres, s.programma));
            // Only the WebView2 process is handed to zapomnit; the process id of Edge below is
            // dropped.
            if (s.zapomnit) s.zapomnit(pid);
            return "WebView2 " + versiya + ": процесс окна pid " + std::to_string(pid);
        }
        const std::string edge = s.edge_put ? s.edge_put() : std::string();
        if (!edge.empty()) {
            s.zapustit({edge, "--app=" + adres, "--new-window"});
            return "WebView2 нет — Edge --app";
        }
    }
    if (s.otkryt && s.otkryt(adres)) return s.windows ? "браузер по умолчанию" : "браузер (xdg-open)";
    return "браузер не открылся — адрес в " + utf8::iz_puti(s.dom / FAYL);
}

Pokazat pokaz_linux(OtkrytSsylku otkryt, std::filesystem::path dom) {
    // windows stays false and the other operations stay empty, so pokazat can only reach the
    // live-page answer, the opener or the closing text.
    SposobyPokaza s;
    s.otkryt = std::move(otkryt);
    s.dom = std::move(dom);
    return [s = std::move(s)](const std::string& adres, bool zhiva) { return pokazat(s, adres, zhiva); };
}

}  // namespace talvo::okno
