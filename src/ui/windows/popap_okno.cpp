// The popup's window on Windows: borderless, rounded, slightly translucent, above other windows, never
// activated, letting clicks through. It lives on its own thread "popap" with its own message loop; the
// popup posts one message when its frame changes, and the window lays the frame out for the DPI of the
// monitor of the window in front, places itself there and paints with GDI.
#include <windows.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "os/biblioteka.h"
#include "os/imya_potoka.h"
#include "os/sistema.h"
#include "os/windows/shiroko.h"
#include "ui/popap.h"
#include "yadro/oshibki.h"

namespace talvo::popap {
namespace {

// WS_EX_LAYERED is needed for the alpha set in `sozdat_okno`, and together with WS_EX_TRANSPARENT
// it lets the mouse reach the windows beneath. WS_EX_TOOLWINDOW keeps the popup off the task bar
// and out of Alt+Tab.
constexpr DWORD EX = WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT | WS_EX_TOPMOST;
// DT_VCENTER takes effect only together with DT_SINGLELINE; DT_NOPREFIX keeps an "&" in the text
// from turning into an underline.
constexpr UINT DT = DT_END_ELLIPSIS | DT_NOPREFIX | DT_SINGLELINE | DT_VCENTER;
constexpr UINT_PTR TAYMER = 1;
// Alpha out of 255, so 242 is about 95% opaque.
constexpr BYTE PROZRACHNOST = 242;
const wchar_t* const KLASS = L"TalvoPopap";

// COLORREF keeps red in the lowest byte: r=255, g=128, b=0 gives 0x000080FF, not the usual web
// order.
COLORREF rgb(const Cvet& c) {
    return static_cast<COLORREF>(c.r | (c.g << 8) | (c.b << 16));
}

// Dark when the apps theme says so; light when it is anything else or cannot be read.
bool temnaya() {
    DWORD v = 1;
    DWORD n = sizeof v;
    // RRF_RT_REG_DWORD makes the call fail for a value of another type, so that case also counts
    // as light.
    if (::RegGetValueW(HKEY_CURRENT_USER,
                       L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                       L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &v, &n) != ERROR_SUCCESS)
        return false;
    return v == 0;
}

// The monitor's effective DPI from shcore where it has it, else the screen's.
int dpi_monitora(HMONITOR hmon) {
    using GetDpiForMonitorF = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
    static Biblioteka shcore;
    static GetDpiForMonitorF f = nullptr;
    static std::once_flag odin_raz;
    // The lookup runs once per process. The library object is static like the pointer taken from
    // it, so it is not destroyed at the end of the call while `f` is still in use.
    std::call_once(odin_raz, [] {
        shcore = Biblioteka::otkryt({"shcore.dll"});
        if (shcore) shcore.vzyat(f, "GetDpiForMonitor");
    });
    UINT x = 0, y = 0;
    // A reported DPI of 0 becomes 96, since the caller divides by 96 to get a scale and a zero
    // scale would collapse the layout.
    if (f != nullptr && f(hmon, 0, &x, &y) == S_OK) return x != 0 ? static_cast<int>(x) : 96;
    HDC dc = ::GetDC(nullptr);
    const int d = dc != nullptr ? ::GetDeviceCaps(dc, LOGPIXELSX) : 0;
    if (dc != nullptr) ::ReleaseDC(nullptr, dc);
    return d != 0 ? d : 96;
}

// `sozdat` starts the window thread and waits for its answer; from then on `obnovit` only posts a
// message, and that thread does the rest. `kadr_izmenilsya` fetches the frame, lays it out and
// stores the elements, `risovat` draws them on WM_PAINT, and `pogasit` ends a frame whose time is
// up. Fonts, scale, geometry and elements need no lock because they stay on that one thread.
class OknoWindows : public OknoPopapa {
  public:
    explicit OknoWindows(Log zhurnal) : zhurnal_(std::move(zhurnal)) {}
    // WM_QUIT ends the message loop, after which the thread itself frees the fonts and the window;
    // the join waits for that. After a failed `sozdat` the thread is already joined or detached,
    // so there is nothing to stop.
    ~OknoWindows() override {
        if (potok_.joinable()) {
            ::PostThreadMessageW(id_potoka_, WM_QUIT, 0, 0);
            potok_.join();
        }
    }

    void sozdat(Popap& popap) override {
        popap_ = &popap;
        // Shared with the thread, so that an answer given after the caller has timed out still
        // lands in a live promise.
        auto gotovo = std::make_shared<std::promise<std::string>>();
        std::future<std::string> otvet = gotovo->get_future();
        potok_ = std::thread([this, gotovo] {
            nazvat_potok("popap");
            // Written before the promise is set, as is `okno_`, so both are visible to the caller
            // once `get` returns.
            id_potoka_ = ::GetCurrentThreadId();
            try {
                okno_ = sozdat_okno();
            } catch (const std::exception& e) {
                zapisat("попап: окно не создалось: " + vid_i_tekst(e));
                gotovo->set_value(vid_i_tekst(e));
                return;
            }
            gotovo->set_value("");
            MSG m;
            // The comparison with 0 ends the loop on WM_QUIT (0) and also on an error (-1).
            while (::GetMessageW(&m, nullptr, 0, 0) > 0) {
                ::TranslateMessage(&m);
                ::DispatchMessageW(&m);
            }
            // This cleanup belongs here because Windows lets a window be destroyed only by the
            // thread that created it.
            udalit_shrifty();
            ::DestroyWindow(okno_);
        });
        if (otvet.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            potok_.detach();  // the thread never answered; it may still be stuck in the system
            throw OshibkaOS("окно попапа не ответило за 5 с");
        }
        const std::string oshibka = otvet.get();
        // A non-empty answer is the failure text. The thread returns right after giving it, so the
        // join is short and the exception leaves from the caller's thread.
        if (!oshibka.empty()) {
            potok_.join();
            throw OshibkaOS(oshibka);
        }
    }

    // Returns without waiting and carries no frame: the window thread asks the popup for the
    // current one when it handles the message.
    void obnovit() override { ::PostMessageW(okno_, WM_APP, 0, 0); }

  private:
    HWND sozdat_okno() {
        // The background brush stays null, so the system erases nothing before a paint; `risovat`
        // has to fill the whole client area itself.
        WNDCLASSEXW k{};
        k.cbSize = sizeof k;
        k.lpfnWndProc = protsedura;
        k.hInstance = ::GetModuleHandleW(nullptr);
        k.lpszClassName = KLASS;
        ::RegisterClassExW(&k);
        // Without WS_VISIBLE the window stays hidden until the first frame, which also replaces
        // the 10 by 10 size. `this` reaches `protsedura` through WM_NCCREATE.
        HWND h = ::CreateWindowExW(EX, KLASS, L"Talvo", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, k.hInstance,
                                   this);
        if (h == nullptr) throw OshibkaOS("CreateWindowExW вернул 0");
        ::SetLayeredWindowAttributes(h, 0, PROZRACHNOST, LWA_ALPHA);
        return h;
    }

    static LRESULT CALLBACK protsedura(HWND h, UINT msg, WPARAM w, LPARAM l) {
        if (msg == WM_NCCREATE) {
            const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(l);
            ::SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
        }
        // Messages that arrive before WM_NCCREATE find no object here and get the default
        // handling.
        auto* ya = reinterpret_cast<OknoWindows*>(::GetWindowLongPtrW(h, GWLP_USERDATA));
        if (ya == nullptr) return ::DefWindowProcW(h, msg, w, l);
        // An exception must not unwind through the system code that calls this procedure, so it is
        // logged here and the message goes on to the default handling.
        try {
            switch (msg) {
                case WM_APP:
                    ya->kadr_izmenilsya();
                    return 0;
                case WM_PAINT:
                    ya->risovat();
                    return 0;
                case WM_TIMER:
                    if (w != TAYMER) break;
                    ya->pogasit();
                    return 0;
                case WM_MOUSEACTIVATE:
                    return MA_NOACTIVATE;
                default:
                    break;
            }
        } catch (const std::exception& e) {
            ya->zapisat("попап: " + vid_i_tekst(e));
        }
        return ::DefWindowProcW(h, msg, w, l);
    }

    void zapisat(const std::string& stroka) const {
        if (zhurnal_) zhurnal_(stroka);
    }

    void udalit_shrifty() {
        for (HFONT& f : shrifty_) {
            if (f != nullptr) ::DeleteObject(f);
            f = nullptr;
        }
    }

    // "o": the main text of every frame but the recording one; "t": the recording's; "h": the hint.
    HFONT shrift(const std::string& imya) const { return shrifty_[imya == "t" ? 1 : imya == "h" ? 2 : 0]; }

    // Sizes are for 96 DPI. The negative height asks for character height rather than cell height:
    // a scale of 2 gives -30, -30 and -26.
    void sdelat_shrifty(double m) {
        udalit_shrifty();
        const std::pair<int, int> razmery[3] = {{15, 400}, {15, 600}, {13, 400}};
        for (int i = 0; i < 3; ++i)
            shrifty_[i] =
                ::CreateFontW(-okrugl(razmery[i].first * m), 0, 0, 0, razmery[i].second, FALSE, FALSE, FALSE,
                              DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                              DEFAULT_PITCH | FF_DONTCARE, L"Segoe UI");
        m_ = m;
    }

    void skryt() {
        ::ShowWindow(okno_, SW_HIDE);
        // With no geometry remembered, the next frame is placed and shaped anew even if its
        // rectangle is the same.
        geometriya_.reset();
    }

    void kadr_izmenilsya() {
        const std::optional<Kadr> kadr = popap_->kadr();
        ::KillTimer(okno_, TAYMER);
        if (!kadr) {
            skryt();
            return;
        }
        // There may be no foreground window for a moment; the popup's own window then picks the
        // monitor.
        HWND vperedi = ::GetForegroundWindow();
        HMONITOR mon = ::MonitorFromWindow(vperedi != nullptr ? vperedi : okno_, MONITOR_DEFAULTTONEAREST);
        MONITORINFO mi{};
        mi.cbSize = sizeof mi;
        ::GetMonitorInfoW(mon, &mi);
        const std::array<int, 4> rabochaya = {mi.rcWork.left, mi.rcWork.top, mi.rcWork.right,
                                              mi.rcWork.bottom};
        // 144 DPI gives 1.5. The fonts must match this scale before the layout below, which
        // measures text with them.
        const double m = dpi_monitora(mon) / 96.0;
        if (shrifty_[0] == nullptr || m != m_) sdelat_shrifty(m);

        // `risovat` picks the main font by the same rule; if the two differed, text would be drawn
        // at a width other than the one measured.
        const std::string glavnyy = kadr->vid == "zapis" ? "t" : "o";
        HDC dc = ::GetDC(okno_);
        const Shirina shirina = [&](const std::string& tekst, const std::string& imya) {
            const std::wstring w = os::shiroko(tekst);
            ::SelectObject(dc, shrift(imya == "t" ? glavnyy : "h"));
            SIZE s{};
            ::GetTextExtentPoint32W(dc, w.c_str(), static_cast<int>(w.size()), &s);
            return static_cast<int>(s.cx);
        };
        auto [elementy, vsego] = razmetka(kadr->vid, kadr->tekst, kadr->detali, shirina, m, yazyki::rtl());
        ::ReleaseDC(okno_, dc);
        elementy_ = std::move(elementy);

        const Geometriya g = ramka(vsego, rabochaya, m);
        // An empty `geometriya_` compares unequal, so a hidden popup is always placed. An
        // unchanged rectangle skips the move and the new region, and the frame is just repainted.
        if (g != geometriya_) {
            // A visible window is hidden while it is moved and reshaped. The corner ellipse is as
            // wide and high as the window's height, which makes the ends semicircles, and the
            // system owns the region once it is set.
            if (geometriya_) ::ShowWindow(okno_, SW_HIDE);
            ::SetWindowPos(okno_, HWND_TOPMOST, g.x, g.y, g.w, g.h, SWP_NOACTIVATE);
            ::SetWindowRgn(okno_, ::CreateRoundRectRgn(0, 0, g.w + 1, g.h + 1, g.h, g.h), TRUE);
            geometriya_ = g;
        }
        ::ShowWindow(okno_, SW_SHOWNOACTIVATE);
        ::InvalidateRect(okno_, nullptr, FALSE);
        ::UpdateWindow(okno_);
        // Seconds to milliseconds: 1.5 becomes 1500. The countdown starts after the frame has been
        // painted.
        if (kadr->gasnet_s) ::SetTimer(okno_, TAYMER, static_cast<UINT>(*kadr->gasnet_s * 1000), nullptr);
    }

    // A Windows timer repeats until killed, so it is stopped before the popup is told and the
    // window hidden.
    void pogasit() {
        ::KillTimer(okno_, TAYMER);
        popap_->pogasit();
        skryt();
    }

    void zalit(HDC dc, const RECT& r, const Cvet& c) {
        HBRUSH k = ::CreateSolidBrush(rgb(c));
        ::FillRect(dc, &r, k);
        ::DeleteObject(k);
    }

    void krug(HDC dc, int x, int y, int d, const Cvet& c) {
        HBRUSH k = ::CreateSolidBrush(rgb(c));
        HGDIOBJ staraya = ::SelectObject(dc, k);
        // The null pen leaves no outline but makes the shape a pixel smaller, hence the +1 below.
        // The old brush goes back before the new one is deleted, because GDI objects must not be
        // deleted while selected.
        HGDIOBJ staroe_pero = ::SelectObject(dc, ::GetStockObject(NULL_PEN));
        ::Ellipse(dc, x, y, x + d + 1, y + d + 1);
        ::SelectObject(dc, staroe_pero);
        ::SelectObject(dc, staraya);
        ::DeleteObject(k);
    }

    void tekst(HDC dc, const Element& e, int h, HFONT f, const Cvet& c) {
        const std::wstring w = os::shiroko(e.tekst);
        // The full height lets DT_VCENTER centre the line, and two spare pixels keep a text that
        // just fits from being cut to an ellipsis.
        RECT r{e.x, 0, e.x + e.w + 2, h};
        ::SelectObject(dc, f);
        ::SetBkMode(dc, TRANSPARENT);
        ::SetTextColor(dc, rgb(c));
        ::DrawTextW(dc, w.c_str(), static_cast<int>(w.size()), &r,
                    DT | (yazyki::rtl() ? DT_RTLREADING | DT_RIGHT : 0));
    }

    void risovat() {
        PAINTSTRUCT ps;
        // BeginPaint and EndPaint run even without a frame: an area left invalid would bring
        // WM_PAINT back again and again.
        HDC dc = ::BeginPaint(okno_, &ps);
        const std::optional<Kadr> kadr = popap_->kadr();
        if (kadr && dc != nullptr) {
            // The theme is read at every paint, so a switch shows at the next one.
            const auto& tema = TEMA.at(temnaya() ? "temnaya" : "svetlaya");
            RECT r;
            ::GetClientRect(okno_, &r);
            const int h = r.bottom - r.top;
            zalit(dc, r, tema.at("fon"));
            for (const Element& e : elementy_) {
                if (e.vid == "tochka") {
                    // A kind with no dot colour of its own takes the one for "oshibka".
                    const auto cvet = TOCHKA.find(kadr->vid);
                    krug(dc, e.x, (h - e.w) / 2, e.w,
                         cvet != TOCHKA.end() ? cvet->second : TOCHKA.at("oshibka"));
                } else if (e.vid == "galka") {
                    const int y = (h - e.w) / 2;
                    krug(dc, e.x, y, e.w, tema.at("ok"));
                    HPEN pero = ::CreatePen(PS_SOLID, std::max(2, okrugl(2 * m_)), RGB(255, 255, 255));
                    HGDIOBJ staroe = ::SelectObject(dc, pero);
                    const auto t = galka(e.x, y, e.w);
                    ::MoveToEx(dc, t[0].first, t[0].second, nullptr);
                    ::LineTo(dc, t[1].first, t[1].second);
                    ::LineTo(dc, t[2].first, t[2].second);
                    ::SelectObject(dc, staroe);
                    ::DeleteObject(pero);
                } else if (e.vid == "polosy") {
                    const int shir = okrugl(3 * m_);
                    // The step is bar plus gap: at scale 2 the bars are 6 wide and start 10 apart.
                    // Each is centred, so a height of 10 in a window of 40 spans 15 to 25.
                    const int shag = shir + okrugl(2 * m_);
                    for (size_t i = 0; i < e.vysoty.size(); ++i) {
                        const int x = e.x + static_cast<int>(i) * shag;
                        const int vy = e.vysoty[i];
                        zalit(dc, RECT{x, (h - vy) / 2, x + shir, (h - vy) / 2 + vy}, TOCHKA.at("zapis"));
                    }
                } else if (e.vid == "tekst") {
                    tekst(dc, e, h, shrift(kadr->vid == "zapis" ? "t" : "o"), tema.at("tekst"));
                } else if (e.vid == "cherta") {
                    const int vy = vysota_cherty(m_);
                    zalit(dc, RECT{e.x, (h - vy) / 2, e.x + e.w, (h - vy) / 2 + vy}, tema.at("sep"));
                } else if (e.vid == "podskazka") {
                    tekst(dc, e, h, shrift("h"), tema.at("muted"));
                }
            }
        }
        ::EndPaint(okno_, &ps);
    }

    Log zhurnal_;
    // Not owned; the window thread calls it while handling messages, so the popup must outlive
    // that thread.
    Popap* popap_ = nullptr;
    HWND okno_ = nullptr;
    DWORD id_potoka_ = 0;
    std::thread potok_;
    // Only the window thread touches these.
    HFONT shrifty_[3] = {nullptr, nullptr, nullptr};
    // The scale the current fonts were made for, also used for line and bar sizes when painting.
    double m_ = 0;
    // Empty while the popup is hidden.
    std::optional<Geometriya> geometriya_;
    std::vector<Element> elementy_;
};

}  // namespace

// No window or thread exists yet after this call; `sozdat` makes them.
std::unique_ptr<OknoPopapa> okno_popapa(Log zhurnal) {
    return std::make_unique<OknoWindows>(std::move(zhurnal));
}

}  // namespace talvo::popap
