#include "okno/pokaz.h"

#include <utility>

#include "yadro/utf8.h"

namespace talvo::okno {

bool nashe_zaglavie(std::string_view zaglavie) {
    const std::string_view z = ZAGOLOVOK;
    if (zaglavie.substr(0, z.size()) != z) return false;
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
    if (s.windows && s.podnyat_nashe && s.podnyat_nashe()) return "вперёд уже открытое окно";
    if (s.process_okna_zhiv && s.process_okna_zhiv()) return "окно WebView2 уже запущено — покажется само";
    if (zhiva) return "страница уже открыта — раздел ей";
    if (s.windows && s.zapustit) {
        const std::string versiya = s.webview2_versiya ? s.webview2_versiya() : std::string();
        if (!versiya.empty()) {
            const long long pid = s.zapustit(komanda_okna(adres, s.programma));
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
    SposobyPokaza s;
    s.otkryt = std::move(otkryt);
    s.dom = std::move(dom);
    return [s = std::move(s)](const std::string& adres, bool zhiva) { return pokazat(s, adres, zhiva); };
}

}  // namespace talvo::okno
