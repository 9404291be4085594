#include "sloy/sloy_vstavka.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "yadro/oshibki.h"
#include "yadro/utf8.h"

namespace talvo {

const std::vector<KlavishaSobytie> CTRL_V = {{17, false}, {86, false}, {86, true}, {17, true}};
const std::vector<KlavishaSobytie> SHIFT_ENTER = {{16, false}, {13, false}, {13, true}, {16, true}};
const std::vector<unsigned> TEKSTOVYE = {1, 7, 13, 16};

std::optional<std::string> prochitat_bufer(const std::vector<unsigned>& formaty,
                                           const std::function<std::string()>& tekst) {
    if (formaty.empty()) return std::string();
    for (unsigned f : formaty) {
        if (std::find(TEKSTOVYE.begin(), TEKSTOVYE.end(), f) == TEKSTOVYE.end()) return std::nullopt;
    }
    return tekst();
}

namespace {

std::string golova(const std::string& prichina) {
    const auto p = prichina.find(" — ");
    return p == std::string::npos ? prichina : prichina.substr(0, p);
}

OperaciiVstavki s_umolchaniyami(OperaciiVstavki op) {
    // Off Windows there is nothing to inject with and no clipboard of our own to open.
    if (!op.clip_get) op.clip_get = [] { return std::optional<Soderzhimoe>(); };
    if (!op.clip_set) op.clip_set = [](const Soderzhimoe&) { return false; };
    if (!op.clip_clear) op.clip_clear = [] { return false; };
    if (!op.send_keys) {
        op.send_keys = [](const std::vector<KlavishaSobytie>&) {
            throw OshibkaOS("SendInput есть только на Windows", std::errc::not_supported);
        };
    }
    if (!op.send_unicode) {
        op.send_unicode = [](const std::string&) {
            throw OshibkaOS("SendInput есть только на Windows", std::errc::not_supported);
        };
    }
    if (!op.sleep) {
        op.sleep = [](double s) {
            std::this_thread::sleep_for(std::chrono::duration<double>(s));
            return true;
        };
    }
    return op;
}

}  // namespace

std::vector<Nazhatie> nazhatiya_teksta(const std::string& tekst) {
    std::string t;
    t.reserve(tekst.size());
    for (size_t i = 0; i < tekst.size(); ++i) {
        if (tekst[i] == '\r') {
            t += '\n';
            if (i + 1 < tekst.size() && tekst[i + 1] == '\n') ++i;
        } else {
            t += tekst[i];
        }
    }
    std::vector<Nazhatie> r;
    size_t nachalo = 0;
    bool pervaya = true;
    while (true) {
        const size_t konec = t.find('\n', nachalo);
        const std::string stroka =
            t.substr(nachalo, konec == std::string::npos ? std::string::npos : konec - nachalo);
        if (!pervaya) {
            for (const auto& [vk, vverh] : SHIFT_ENTER) {
                r.emplace_back(static_cast<uint16_t>(vk), uint16_t{0}, vverh ? 2u : 0u);
            }
        }
        pervaya = false;
        for (char16_t u : utf8::v_utf16(stroka)) {
            r.emplace_back(uint16_t{0}, u, 4u);
            r.emplace_back(uint16_t{0}, u, 6u);
        }
        if (konec == std::string::npos) break;
        nachalo = konec + 1;
    }
    return r;
}

Vstavka::Vstavka(std::string sposob, OperaciiVstavki op)
    : op_(s_umolchaniyami(std::move(op))), sposob_(std::move(sposob)) {}

std::string Vstavka::sposob() const {
    std::lock_guard<std::mutex> z(zamok_);
    return sposob_;
}

void Vstavka::zadat_sposob(const std::string& s) {
    std::lock_guard<std::mutex> z(zamok_);
    sposob_ = s;
}

std::string Vstavka::posledniy() const {
    std::lock_guard<std::mutex> z(zamok_);
    return posledniy_;
}

void Vstavka::zapomnit(const std::string& kak) {
    std::lock_guard<std::mutex> z(zamok_);
    posledniy_ = kak;
}

void Vstavka::operator()(const std::string& tekst) {
    std::lock_guard<std::recursive_mutex> zamok(ZAMOK_VSTAVKI);
    const Soderzhimoe novoe = Soderzhimoe::iz_teksta(tekst);

    // 1. Keys forbidden: the text goes into the clipboard and the person is told.
    if (op_.tolko_bufer) {
        if (std::optional<std::string> prichina = op_.tolko_bufer()) {
            if (!op_.clip_set(novoe)) {
                throw OshibkaOS(golova(*prichina) + ": буфер обмена не открылся");
            }
            zapomnit("tolko_bufer");
            if (op_.uvedomit) op_.uvedomit(*prichina);
            return;
        }
    }

    // 2. Through the clipboard, keeping the person's content.
    if (sposob() == "bufer") {
        std::optional<Soderzhimoe> staroe = op_.clip_get();
        if (staroe && op_.clip_set(novoe)) {
            bool vzyali = true;
            std::exception_ptr oshibka_nazhatiya;
            try {
                op_.send_keys(CTRL_V);
                vzyali = op_.sleep(0.15);
            } catch (...) {
                oshibka_nazhatiya = std::current_exception();
            }
            bool vernulsya = true;
            std::string prichina = "буфер не открылся";
            if (vzyali) {
                try {
                    vernulsya = staroe->pusto() ? op_.clip_clear() : op_.clip_set(*staroe);
                } catch (const std::exception& e) {
                    vernulsya = false;
                    prichina = vid_i_tekst(e);
                }
            }
            if (oshibka_nazhatiya) std::rethrow_exception(oshibka_nazhatiya);
            if (!vzyali) {
                zapomnit("tolko_bufer");
                if (op_.uvedomit) op_.uvedomit(TOLKO_BUFER.tekst());
                return;
            }
            zapomnit("bufer");
            if (!vernulsya) throw PosleVstavki("прежний буфер не вернулся (" + prichina + ")");
            return;
        }
    }

    // 3. Typing.
    op_.send_unicode(tekst);
    zapomnit("posimvolno");
}

}  // namespace talvo
