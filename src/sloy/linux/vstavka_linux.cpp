#include <chrono>
#include <thread>

#include "sloy/linux/sloy_linux.h"
#include "yazyki/yazyki.h"

namespace talvo {

VstavkaLinux::VstavkaLinux(std::string sposob, std::shared_ptr<BuferOS> bufer,
                           std::shared_ptr<KlavishiOS> klavishi, ObratnyyTekst uvedomit,
                           std::function<void(double)> spat)
    : sposob_(std::move(sposob)),
      bufer_(std::move(bufer)),
      klavishi_(std::move(klavishi)),
      uvedomit_(std::move(uvedomit)),
      spat_(std::move(spat)) {
    if (!spat_) spat_ = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
}

std::string VstavkaLinux::sposob() const {
    std::lock_guard<std::mutex> z(zamok_);
    return sposob_;
}

void VstavkaLinux::zadat_sposob(const std::string& s) {
    std::lock_guard<std::mutex> z(zamok_);
    sposob_ = s;
}

std::string VstavkaLinux::posledniy() const {
    std::lock_guard<std::mutex> z(zamok_);
    return posledniy_;
}

void VstavkaLinux::zadat_uvedomit(ObratnyyTekst f) {
    std::lock_guard<std::mutex> z(zamok_);
    uvedomit_ = std::move(f);
}

void VstavkaLinux::zadat_okna(std::shared_ptr<OknaOS> okna) {
    std::lock_guard<std::mutex> z(zamok_);
    okna_ = std::move(okna);
}

void VstavkaLinux::v_okno(const std::string& tekst, unsigned long okno) {
    std::lock_guard<std::recursive_mutex> zamok(ZAMOK_VSTAVKI);
    std::shared_ptr<OknaOS> okna;
    ObratnyyTekst uvedomit;
    {
        std::lock_guard<std::mutex> z(zamok_);
        okna = okna_;
        uvedomit = uvedomit_;
    }
    std::optional<yazyki::Stroka> pochemu;
    if (okna && okna->v_fokuse() != okno) {
        if (!okna->est(okno))
            pochemu = OKNO_ZAKRYTO;
        else if (!okna->vernut(okno))
            pochemu = OKNO_NE_VERNULOS;
    }
    if (!pochemu) {
        (*this)(tekst);
        return;
    }
    // Never a paste into another window: the text waits in the clipboard for the person.
    if (!bufer_ || !bufer_->set(Soderzhimoe::iz_teksta(tekst))) {
        throw OshibkaOS("окно записи не вернулось, а буфер обмена не открылся");
    }
    {
        std::lock_guard<std::mutex> z(zamok_);
        posledniy_ = "tolko_bufer";
    }
    if (uvedomit) uvedomit(pochemu->tekst());
}

std::optional<int> VstavkaLinux::pri_vyhode() {
    // An insertion in progress ends first: its clipboard steps never meet the hand-over.
    std::lock_guard<std::recursive_mutex> zamok(ZAMOK_VSTAVKI);
    if (auto* o = dynamic_cast<OtdatBufer*>(bufer_.get())) return o->otdat();
    return std::nullopt;
}

void VstavkaLinux::operator()(const std::string& tekst) {
    std::lock_guard<std::recursive_mutex> zamok(ZAMOK_VSTAVKI);
    ObratnyyTekst uvedomit;
    std::shared_ptr<OknaOS> okna;
    {
        std::lock_guard<std::mutex> z(zamok_);
        uvedomit = uvedomit_;
        okna = okna_;
    }
    if (!klavishi_) {
        if (!bufer_ || !bufer_->set(Soderzhimoe::iz_teksta(tekst))) {
            throw OshibkaOS("вставить нечем: ни нажатий, ни буфера обмена");
        }
        {
            std::lock_guard<std::mutex> z(zamok_);
            posledniy_ = "tolko_bufer";
        }
        if (uvedomit) uvedomit(TOLKO_BUFER.tekst());
        return;
    }
    OperaciiVstavki op;
    BuferOS* b = bufer_.get();
    if (b != nullptr) {
        op.clip_get = [b] { return b->get(); };
        op.clip_set = [b](const Soderzhimoe& s) { return b->set(s); };
        op.clip_clear = [b] { return b->clear(); };
        op.sleep = [b](double s) { return b->zhdat_zabora(s); };
    } else {
        op.sleep = [this](double s) {
            spat_(s);
            return true;
        };
    }
    KlavishiOS* k = klavishi_.get();
    op.send_keys = [k](const std::vector<KlavishaSobytie>&) { k->ctrl_v(); };
    op.send_unicode = [k](const std::string& t) { k->napechatat(t); };
    op.uvedomit = [uvedomit](const std::string& t) {
        if (!uvedomit) return;
        uvedomit(t == TOLKO_BUFER.tekst() ? yazyki::t("sl_ne_zabrali") : t);
    };
    std::string kak = b != nullptr ? sposob() : "posimvolno";
    // Ctrl+V is no paste in a terminal: the text is typed there.
    if (kak == "bufer" && okna && okna->terminal_v_fokuse()) kak = "posimvolno";
    Vstavka v(kak, std::move(op));
    try {
        v(tekst);
    } catch (...) {
        std::lock_guard<std::mutex> z(zamok_);
        posledniy_ = v.posledniy();
        throw;
    }
    std::lock_guard<std::mutex> z(zamok_);
    posledniy_ = v.posledniy();
}

}  // namespace talvo
