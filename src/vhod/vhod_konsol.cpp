#include "vhod/vhod_konsol.h"

#include "os/terminal.h"
#include "yadro/config.h"
#include "yadro/konsol.h"
#include "yazyki/yazyki.h"

namespace talvo {

std::optional<Para> para_iz_sredy(const Sreda& sreda) {
    auto pochta = sreda("TALVO_DESKTOP_EMAIL");
    auto parol = sreda("TALVO_DESKTOP_PASSWORD");
    if (pochta && parol && !pochta->empty() && !parol->empty()) return Para{*pochta, *parol};
    return std::nullopt;
}

bool linux_stol(const std::string& platform, const Sreda& sreda) {
    auto est = [&](const char* k) {
        auto v = sreda(k);
        return v && !v->empty();
    };
    return platform == "linux" && (est("DISPLAY") || est("WAYLAND_DISPLAY"));
}

bool okno_linux(const std::string& platform, const Sreda& sreda, bool vvod_terminal) {
    return linux_stol(platform, sreda) && !vvod_terminal;
}

namespace {

void pechat(std::FILE* vyvod, const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), vyvod);
    std::fflush(vyvod);
}

}  // namespace

Para vopros_v_konsoli(const std::optional<std::string>& prichina, std::FILE* vvod, std::FILE* vyvod) {
    UderzhatKonsol derzhat;
    if (prichina) pechat(vyvod, "\n" + *prichina + ".\n");
    pechat(vyvod, "Почта: ");
    auto pochta = prochitat_stroku(vvod);
    if (!pochta) {
        pechat(vyvod, "\n");
        throw KonecVvoda("вход: ввод консоли кончился");
    }
    BezEha bez_eha(vvod);
    // Echo goes off before the prompt: whatever is typed after it is never shown.
    pechat(vyvod, "Пароль: ");
    auto parol = prochitat_stroku(vvod);
    bez_eha.vernut();
    if (!bez_eha.terminal()) pechat(vyvod, "\n");
    if (!parol) throw KonecVvoda("вход: ввод консоли кончился");
    return {*pochta, *parol};
}

Para vopros_v_konsoli(const std::optional<std::string>& prichina) {
    return vopros_v_konsoli(prichina, stdin, stdout);
}

SprositParol sprosit_parol(const std::string& platform, Sreda sreda, SprositParol okno, SprositParol konsol) {
    return [platform, sreda = std::move(sreda), okno = std::move(okno),
            konsol = std::move(konsol)](const std::optional<std::string>& prichina) -> Para {
        if (auto p = para_iz_sredy(sreda)) return *p;
        const bool terminal = vvod_terminal();
        if (okno && (platform == "windows" || okno_linux(platform, sreda, terminal))) return okno(prichina);
        return konsol ? konsol(prichina) : vopros_v_konsoli(prichina);
    };
}

SprositParol sprosit_bez_konsoli(Sreda sreda) {
    return [sreda = std::move(sreda)](const std::optional<std::string>& prichina) -> Para {
        if (auto p = para_iz_sredy(sreda)) return *p;
        std::string tekst = "вход: нужен вход через браузер";
        std::string slova = vb_slova::NUZHEN.tekst();
        if (prichina) {
            tekst += " (" + *prichina + ")";
            const size_t tire = prichina->find(" — ");
            slova = prichina->substr(0, tire) + " — " + slova;
        }
        throw VhodOtkaz(tekst, slova);
    };
}

namespace {
std::string prefiks(const std::string& slova) {
    return yazyki::t("pref_vhod") + ": " + slova;
}
}  // namespace

std::exception_ptr voyti(Vhod& vhod, const BedaVhoda& beda, bool srazu_snova, const Log& zhurnal) {
    auto zapis = [&](const std::string& s) {
        if (zhurnal) zhurnal(s);
    };
    try {
        vhod.token(srazu_snova);
        return nullptr;
    } catch (const KonecVvoda& e) {
        if (beda) beda(prefiks(yazyki::t("vh_net_konsoli")));
        zapis("вход не удался: " + yazyki::po_russki([&] { return tehnika(e); }));
        return std::current_exception();
    } catch (const std::exception& e) {
        if (beda) beda(prefiks(slovami(e)));
        zapis("вход не удался: " + yazyki::po_russki([&] { return tehnika(e); }));
        return std::current_exception();
    }
}

void Stop::postavit() {
    {
        std::lock_guard<std::mutex> z(zamok_);
        stop_ = true;
    }
    signal_.notify_all();
}

bool Stop::ustanovlen() const {
    std::lock_guard<std::mutex> z(zamok_);
    return stop_;
}

bool Stop::zhdat(double sekundy) {
    std::unique_lock<std::mutex> z(zamok_);
    return signal_.wait_for(z, std::chrono::duration<double>(sekundy), [&] { return stop_; });
}

void derzhat_vhod(Vhod& vhod, const BedaVhoda& beda, Stop& stop, const Log& zhurnal,
                  const std::function<bool(double)>& zhdat) {
    auto zapis = [&](const std::string& s) {
        if (zhurnal) zhurnal(s);
    };
    size_t n = 0;
    while (!stop.ustanovlen()) {
        // The login was just tried (at start or by a sender): every door call waits its pause, also
        // while a reason is set; a pair typed once is held through the retries, so nobody is asked again.
        const double pauza = PAUZY_VHODA[std::min(n, PAUZY_VHODA.size() - 1)];
        if (zhdat ? zhdat(pauza) : stop.zhdat(pauza)) return;
        try {
            vhod.token(true);
        } catch (const SvyaziNet& e) {
            ++n;
            if (beda) beda(prefiks(slovami(e)));
            zapis("вход: повтор " + std::to_string(n) +
                  " не удался: " + yazyki::po_russki([&] { return tehnika(e); }));
            continue;
        } catch (const KonecVvoda& e) {
            if (beda) beda(prefiks(yazyki::t("vh_parol_negde")));
            zapis("вход: " + yazyki::po_russki([&] { return tehnika(e); }) +
                  " — повторю при следующей записи");
            return;
        } catch (const std::exception& e) {
            if (beda) beda(prefiks(slovami(e)));
            zapis("вход: " + yazyki::po_russki([&] { return tehnika(e); }) +
                  " — повторю при следующей записи");
            return;
        }
        if (beda) beda(std::nullopt);
        zapis("вход выполнен");
        return;
    }
}

}  // namespace talvo
