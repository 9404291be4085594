// The notification-area icon on Windows: a hidden window of its own receives the icon's clicks on the
// thread that runs the tray (the main thread), and a menu is built from the state at every opening.
// The watch loop on its own thread follows the state every 0.3 s and asks the window to redraw.
// A small question our own window answers lets a test program read the kind shown and choose a menu
// action by its number, without screen coordinates.
#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "os/imya_potoka.h"
#include "os/sistema.h"
#include "os/windows/shiroko.h"
#include "ui/trey.h"
#include "ui/trey_menyu.h"
#include "ui/znachok.h"
#include "yadro/oshibki.h"
#include "yazyki/yazyki.h"

namespace talvo {
namespace {

const wchar_t* const KLASS = L"TalvoTrey";
// The question a test program asks the tray's window (registered by this name).
const wchar_t* const VOPROS = L"TalvoTreyVopros";
constexpr UINT OT_ZNACHKA = WM_APP + 1;  // the icon's mouse messages
constexpr UINT OBNOVIT = WM_APP + 2;     // the watch loop saw something to show
constexpr UINT ID_ZNACHKA = 1;
constexpr UINT PERVYY_PUNKT = 100;
// The actions a test program may choose, by their number in this list.
const char* const DEYSTVIYA_VOPROSA[] = {"okno",    "posledniya", "nastroyki",    "obnovit",
                                         "skachat", "vyhod",      "vsya_istoriya"};

int nomer_vida(const std::string& kod) {
    for (size_t i = 0; i < std::size(VID); ++i)
        if (kod == VID[i].kod) return static_cast<int>(i);
    return 0;
}

// An icon of the kind at the system's small-icon size, from the shared drawing.
HICON sdelat_znachok(const std::string& kod) {
    const int r = std::max(16, ::GetSystemMetrics(SM_CXSMICON));
    const std::vector<std::uint8_t> px = risunok(kod, r);
    BITMAPV5HEADER h{};
    h.bV5Size = sizeof h;
    h.bV5Width = r;
    h.bV5Height = -r;  // rows from the top
    h.bV5Planes = 1;
    h.bV5BitCount = 32;
    h.bV5Compression = BI_BITFIELDS;
    h.bV5RedMask = 0x00ff0000;
    h.bV5GreenMask = 0x0000ff00;
    h.bV5BlueMask = 0x000000ff;
    h.bV5AlphaMask = 0xff000000;
    void* bity = nullptr;
    HDC dc = ::GetDC(nullptr);
    HBITMAP cvet =
        ::CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&h), DIB_RGB_COLORS, &bity, nullptr, 0);
    ::ReleaseDC(nullptr, dc);
    if (cvet == nullptr || bity == nullptr) throw OshibkaOS("CreateDIBSection вернул 0");
    auto* p = static_cast<std::uint8_t*>(bity);
    for (size_t i = 0; i + 3 < px.size(); i += 4) {
        p[i] = px[i + 2];  // blue, green, red, alpha
        p[i + 1] = px[i + 1];
        p[i + 2] = px[i];
        p[i + 3] = px[i + 3];
    }
    HBITMAP maska = ::CreateBitmap(r, r, 1, 1, nullptr);
    ICONINFO ii{};
    ii.fIcon = TRUE;
    ii.hbmColor = cvet;
    ii.hbmMask = maska;
    HICON icon = ::CreateIconIndirect(&ii);
    ::DeleteObject(cvet);
    if (maska != nullptr) ::DeleteObject(maska);
    if (icon == nullptr) throw OshibkaOS("CreateIconIndirect вернул 0");
    return icon;
}

class TreyWindows : public TreySistemy {
  public:
    explicit TreyWindows(ParametryTreya p)
        : p_(std::move(p)),
          obshchee_(std::make_shared<Obshchee>()),
          povtor_(p_.vstavit, *p_.sost, [o = obshchee_] { return o->prezhnee.vernut(); }) {
        vopros_ = ::RegisterWindowMessageW(VOPROS);
        taskbar_ = ::RegisterWindowMessageW(L"TaskbarCreated");
        WNDCLASSEXW k{};
        k.cbSize = sizeof k;
        k.lpfnWndProc = protsedura;
        k.hInstance = ::GetModuleHandleW(nullptr);
        k.lpszClassName = KLASS;
        ::RegisterClassExW(&k);
        // A hidden top-level window (not a message-only one): only those hear that the task bar came back.
        okno_ = ::CreateWindowExW(WS_EX_TOOLWINDOW, KLASS, L"Talvo", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                  k.hInstance, this);
        if (okno_ == nullptr) throw OshibkaOS("окно трея не создалось");
        obshchee_->okno = okno_;
        kod_ = "gotov";
        podpis_ = p_.sost->seychas().second;
        znachok_ = sdelat_znachok(kod_);
    }

    ~TreyWindows() override {
        if (okno_ != nullptr) ::DestroyWindow(okno_);
        if (znachok_ != nullptr) ::DestroyIcon(znachok_);
    }

    std::string gde() const override { return "lotok"; }

    void run(std::function<void()> pri_starte) override {
        if (!dobavit_znachok()) {
            zapisat("трей: значок не добавился");
        }
        auto o = obshchee_;
        std::thread nablyudatel([this, o, pri_starte = std::move(pri_starte)] {
            nazvat_potok("trey");
            if (pri_starte) pri_starte();
            nablyudat(o);
        });
        MSG m;
        while (::GetMessageW(&m, nullptr, 0, 0) > 0) {
            ::TranslateMessage(&m);
            ::DispatchMessageW(&m);
        }
        {
            std::lock_guard<std::mutex> z(o->zamok);
            o->zhiv = false;
        }
        o->cv.notify_all();
        udalit_znachok();
        nablyudatel.join();  // its round ends at the flag; the start action has returned long before
    }

  private:
    // What the window thread and the watch loop share.
    struct Obshchee {
        std::mutex zamok;
        std::condition_variable cv;
        bool zhiv = true;
        HWND okno = nullptr;
        PrezhneeOkno prezhnee;
        // What the watch loop saw last, for the window thread to show.
        std::string kod = "gotov";
        std::string podpis;
    };

    void zapisat(const std::string& s) const {
        if (p_.zhurnal) p_.zhurnal(s);
    }

    std::string podskazka() const {
        if (p_.podskazka) return p_.podskazka();
        return yazyki::t("podskazka_derzhite", {{"klavisha", zaglavnymi_ascii(p_.hotkey)}});
    }

    NOTIFYICONDATAW dannye(UINT flagi) const {
        NOTIFYICONDATAW d{};
        d.cbSize = sizeof d;
        d.hWnd = okno_;
        d.uID = ID_ZNACHKA;
        d.uFlags = flagi;
        d.uCallbackMessage = OT_ZNACHKA;
        d.hIcon = znachok_;
        const std::wstring w = os::shiroko(podpis_);
        const size_t n = std::min(w.size(), std::size(d.szTip) - 1);
        std::copy_n(w.begin(), n, d.szTip);
        return d;
    }

    bool dobavit_znachok() {
        NOTIFYICONDATAW d = dannye(NIF_MESSAGE | NIF_ICON | NIF_TIP);
        return ::Shell_NotifyIconW(NIM_ADD, &d) != FALSE;
    }

    void udalit_znachok() {
        NOTIFYICONDATAW d = dannye(0);
        ::Shell_NotifyIconW(NIM_DELETE, &d);
    }

    // The watch loop: every 0.3 s while the tray lives.
    void nablyudat(const std::shared_ptr<Obshchee>& o) {
        NablyudenieTreya nablyudenie;
        while (true) {
            {
                std::unique_lock<std::mutex> z(o->zamok);
                if (!o->zhiv) return;
            }
            if (p_.prervano && p_.prervano()) {
                ::PostMessageW(o->okno, WM_CLOSE, 0, 0);
                return;
            }
            o->prezhnee.zapomnit();
            VzglyadTreya v;
            std::tie(v.kod, v.podpis) = p_.sost->seychas();
            v.novaya = p_.sost->novaya();
            v.podskazka = podskazka();
            v.yazyk = yazyki::tekushchiy();
            std::error_code e;
            const auto t = std::filesystem::last_write_time(p_.istoriya->path(), e);
            if (!e)
                v.vremya_istorii =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
            if (const auto obn = p_.sost->obnovlenie()) v.snimok = obn->snimok();
            nablyudenie.shag(v);  // the menu is built anew at every opening anyway
            {
                std::lock_guard<std::mutex> z(o->zamok);
                o->kod = v.kod;
                o->podpis = v.podpis;
            }
            // The tooltip every round; the image when the kind changed (the window thread compares).
            ::PostMessageW(o->okno, OBNOVIT, 0, 0);
            std::unique_lock<std::mutex> z(o->zamok);
            o->cv.wait_for(z, std::chrono::duration<double>(TIK_TREYA_S), [&o] { return !o->zhiv; });
            if (!o->zhiv) return;
        }
    }

    void pokazat_sostoyanie() {
        std::string kod, podpis;
        {
            std::lock_guard<std::mutex> z(obshchee_->zamok);
            kod = obshchee_->kod;
            podpis = obshchee_->podpis;
        }
        UINT flagi = 0;
        if (kod != kod_) {
            try {
                HICON novyy = sdelat_znachok(kod);
                if (znachok_ != nullptr) ::DestroyIcon(znachok_);
                znachok_ = novyy;
                kod_ = kod;
                vid_.store(nomer_vida(kod));
                flagi |= NIF_ICON;
            } catch (const std::exception& e) {
                zapisat("трей: значок не нарисовался: " + vid_i_tekst(e));
            }
        }
        if (podpis != podpis_) {
            podpis_ = podpis;
            flagi |= NIF_TIP;
        }
        if (flagi == 0) return;
        NOTIFYICONDATAW d = dannye(flagi);
        ::Shell_NotifyIconW(NIM_MODIFY, &d);
    }

    std::vector<PunktTreya> menyu() {
        teksty_ = p_.istoriya->posledniye();
        return menyu_treya(*p_.sost, std::function<std::string()>([this] { return podskazka(); }),
                           static_cast<bool>(p_.pokazat_okno), teksty_, dlya_menyu(p_.sost->obnovlenie()));
    }

    HMENU postroit(const std::vector<PunktTreya>& punkty, std::vector<PunktTreya>& po_nomeram) {
        HMENU m = ::CreatePopupMenu();
        for (const PunktTreya& p : punkty) {
            if (p.deystvie == "-") {
                ::AppendMenuW(m, MF_SEPARATOR, 0, nullptr);
                continue;
            }
            const std::wstring metka = os::shiroko(p.metka);
            if (!p.pod.empty()) {
                ::AppendMenuW(m, MF_POPUP | MF_STRING,
                              reinterpret_cast<UINT_PTR>(postroit(p.pod, po_nomeram)), metka.c_str());
                continue;
            }
            const UINT id = PERVYY_PUNKT + static_cast<UINT>(po_nomeram.size());
            po_nomeram.push_back(p);
            const bool vkl = p.vkl && !p.deystvie.empty();
            ::AppendMenuW(m, MF_STRING | (vkl ? MF_ENABLED : MF_GRAYED), id, metka.c_str());
            if (p.glavnyy) ::SetMenuDefaultItem(m, id, FALSE);
        }
        return m;
    }

    void otkryt_menyu() {
        std::vector<PunktTreya> po_nomeram;
        HMENU m = postroit(menyu(), po_nomeram);
        POINT t{};
        ::GetCursorPos(&t);
        // The menu closes when the person clicks elsewhere only if its owner is in front.
        ::SetForegroundWindow(okno_);
        const UINT id = static_cast<UINT>(
            ::TrackPopupMenu(m, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, t.x, t.y, 0, okno_, nullptr));
        ::PostMessageW(okno_, WM_NULL, 0, 0);
        ::DestroyMenu(m);
        if (id >= PERVYY_PUNKT && id - PERVYY_PUNKT < po_nomeram.size())
            vypolnit(po_nomeram[id - PERVYY_PUNKT]);
    }

    // A click on the icon: the default item when there is one, else the menu.
    void glavnoe() {
        for (const PunktTreya& p : menyu())
            if (p.glavnyy) return vypolnit(p);
        otkryt_menyu();
    }

    void vypolnit(const PunktTreya& p) {
        const std::string& d = p.deystvie;
        if (d == "okno" && p_.pokazat_okno) p_.pokazat_okno(std::nullopt);
        if (d == "nastroyki" && p_.pokazat_okno) p_.pokazat_okno("nastroyki");
        if (d == "vsya_istoriya" && p_.pokazat_okno) p_.pokazat_okno("istoriya");
        if (d == "posledniya" && !teksty_.empty()) povtor_.zapustit(teksty_.front());
        if (d == "povtor" && p.nomer < teksty_.size()) povtor_.zapustit(teksty_[p.nomer]);
        if (d == "obnovit") {
            // The update itself is wired into the state by whoever made the updater.
            if (const auto f = p_.sost->obnovit_seychas()) f();
        }
        if (d == "skachat")
            skachat_novuyu(*p_.sost, [](const std::string& url) { return obnovlenie::otkryt(url); });
        if (d == "vyhod") vyyti();
    }

    void vyyti() {
        if (vyshel_) return;
        vyshel_ = true;
        udalit_znachok();
        if (p_.bufer_pri_vyhode) p_.bufer_pri_vyhode();
        if (p_.pri_vyhode) p_.pri_vyhode();
        ::PostQuitMessage(0);
    }

    // A test program's question: 0 → the kind shown (its number in VID, plus one); 1 → choose the action
    // of that number in DEYSTVIYA_VOPROSA as from the menu, which first takes the foreground as the
    // menu does.
    LRESULT otvetit(WPARAM w, LPARAM l) {
        if (w == 0) return vid_.load() + 1;
        if (w != 1 || l < 0 || static_cast<size_t>(l) >= std::size(DEYSTVIYA_VOPROSA)) return 0;
        const std::string d = DEYSTVIYA_VOPROSA[l];
        for (const PunktTreya& p : menyu()) {
            if (p.deystvie != d || !p.vkl) continue;
            ::SetForegroundWindow(okno_);
            vypolnit(p);
            return 1;
        }
        return 0;
    }

    LRESULT obrabotat(UINT s, WPARAM w, LPARAM l) {
        if (s == OT_ZNACHKA) {
            switch (LOWORD(l)) {
                case WM_LBUTTONUP:
                case WM_LBUTTONDBLCLK:
                    glavnoe();
                    break;
                case WM_RBUTTONUP:
                case WM_CONTEXTMENU:
                    otkryt_menyu();
                    break;
                default:
                    break;
            }
            return 0;
        }
        if (s == OBNOVIT) {
            pokazat_sostoyanie();
            return 0;
        }
        if (s == WM_CLOSE) {
            vyyti();
            return 0;
        }
        if (vopros_ != 0 && s == vopros_) return otvetit(w, l);
        // Explorer started again: the icon goes back into the new task bar.
        if (taskbar_ != 0 && s == taskbar_) {
            dobavit_znachok();
            return 0;
        }
        return ::DefWindowProcW(okno_, s, w, l);
    }

    static LRESULT CALLBACK protsedura(HWND h, UINT s, WPARAM w, LPARAM l) {
        if (s == WM_NCCREATE) {
            auto* cs = reinterpret_cast<CREATESTRUCTW*>(l);
            ::SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
        }
        auto* t = reinterpret_cast<TreyWindows*>(::GetWindowLongPtrW(h, GWLP_USERDATA));
        if (t == nullptr || t->okno_ == nullptr) return ::DefWindowProcW(h, s, w, l);
        return t->obrabotat(s, w, l);
    }

    ParametryTreya p_;
    std::shared_ptr<Obshchee> obshchee_;
    PovtorVstavki povtor_;
    HWND okno_ = nullptr;
    HICON znachok_ = nullptr;
    UINT vopros_ = 0;
    UINT taskbar_ = 0;
    std::string kod_;
    std::string podpis_;
    std::atomic<int> vid_{0};
    std::vector<std::string> teksty_;
    bool vyshel_ = false;
};

}  // namespace

std::unique_ptr<TreySistemy> sozdat_trey(ParametryTreya p) {
    return std::make_unique<TreyWindows>(std::move(p));
}

}  // namespace talvo
