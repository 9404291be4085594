// The embedded web view on Windows: a top-level window of ours that holds the WebView2 runtime's view.
// The runtime is reached through its loader library, WebView2Loader.dll: beside the program (where the
// installer puts it), else wherever the system's search finds one. Making the view is asynchronous:
// the runtime answers through our completion handlers on this thread, so the start pumps this
// thread's messages until the view is in place or the runtime refused, and only then is the window
// shown. Every later operation is a message posted to the window, so that the view is only ever
// touched on the thread that made it.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "os/biblioteka.h"
#include "os/sistema.h"
#include "os/windows/shiroko.h"
#include "ui/veb_okno.h"
#include "ui/windows/webview2.h"
#include "yadro/utf8.h"

namespace talvo {
namespace {

using namespace webview2;
using os::shiroko;

const wchar_t* const KLASS = L"TalvoOkno";
constexpr UINT POKAZAT = WM_APP + 1;
constexpr UINT SKRYT = WM_APP + 2;
constexpr UINT VOSSTANOVIT = WM_APP + 3;
constexpr UINT POVERH = WM_APP + 4;
constexpr UINT UNICHTOZHIT = WM_APP + 5;
// The runtime's first start on a machine can take a while; a view not in place by then is a failure.
constexpr auto ZHDAT_VIDA = std::chrono::seconds(60);

std::string shestnadtsat(HRESULT kod) {
    char s[16];
    std::snprintf(s, sizeof s, "0x%08lx", static_cast<unsigned long>(kod));
    return s;
}

COLORREF cvet(const std::string& fon) {
    unsigned r = 0, g = 0, b = 0;
    if (fon.size() == 7 && fon[0] == '#' && std::sscanf(fon.c_str() + 1, "%2x%2x%2x", &r, &g, &b) == 3)
        return RGB(r, g, b);
    return RGB(0, 0, 0);
}

// One completion handler: counted references, answers its own interface, hands the result on.
template <class Interfeys, class Rezultat, const GUID& IID_SVOY, class Deystvie>
class Obrabotchik final : public Interfeys {
  public:
    explicit Obrabotchik(Deystvie d) : deystvie_(std::move(d)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** kuda) override {
        if (kuda == nullptr) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_SVOY)) {
            *kuda = static_cast<Interfeys*>(this);
            AddRef();
            return S_OK;
        }
        *kuda = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++ssylok_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG ostalos = --ssylok_;
        if (ostalos == 0) delete this;
        return ostalos;
    }
    HRESULT STDMETHODCALLTYPE Invoke(HRESULT kod, Rezultat* rezultat) override {
        deystvie_(kod, rezultat);
        return S_OK;
    }

  private:
    ~Obrabotchik() = default;
    Deystvie deystvie_;
    std::atomic<ULONG> ssylok_{1};
};

template <class Interfeys, class Rezultat, const GUID& IID_SVOY, class Deystvie>
Interfeys* obrabotchik(Deystvie d) {
    return new Obrabotchik<Interfeys, Rezultat, IID_SVOY, Deystvie>(std::move(d));
}

template <class T>
void otpustit(T*& u) {
    if (u != nullptr) u->Release();
    u = nullptr;
}

// The loader, opened once and kept for the process's life: the runtime's objects live in it.
Biblioteka& zagruzchik() {
    static Biblioteka b = [] {
        const std::string ryadom = utf8::iz_puti(put_programmy().parent_path() / "WebView2Loader.dll");
        return Biblioteka::otkryt({ryadom, "WebView2Loader.dll"});
    }();
    return b;
}

class VebOknoWebView2 final : public VebOkno {
  public:
    explicit VebOknoWebView2(ParametryVebOkna p) : p_(std::move(p)) {
        Biblioteka& b = zagruzchik();
        if (!b) throw std::runtime_error("WebView2Loader.dll не найден (" + b.oshibka() + ")");
        const auto sozdat = reinterpret_cast<SozdatSredu>(b.simvol(IMYA_SOZDAT_SREDU));
        if (sozdat == nullptr) throw std::runtime_error(b.imya() + ": нет " + IMYA_SOZDAT_SREDU);
        const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        if (FAILED(com)) throw std::runtime_error("CoInitializeEx: " + shestnadtsat(com));

        fon_ = ::CreateSolidBrush(cvet(p_.fon));
        WNDCLASSEXW k{};
        k.cbSize = sizeof k;
        k.lpfnWndProc = protsedura;
        k.hInstance = ::GetModuleHandleW(nullptr);
        k.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
        k.hIcon = ::LoadIconW(k.hInstance, MAKEINTRESOURCEW(1));
        k.hbrBackground = fon_;
        k.lpszClassName = KLASS;
        ::RegisterClassExW(&k);
        okno_ = ::CreateWindowExW(0, KLASS, shiroko(p_.zagolovok).c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                  CW_USEDEFAULT, p_.shirina, p_.vysota, nullptr, nullptr, k.hInstance, this);
        if (okno_ == nullptr) throw std::runtime_error("окно веб-вида не создалось");
        try {
            sozdat_vid(sozdat);
        } catch (...) {
            zakryt_vid();
            ::DestroyWindow(okno_);
            okno_ = nullptr;
            throw;
        }
        zhivoe_ = true;
        ::ShowWindow(okno_, SW_SHOWNORMAL);
        ::SetForegroundWindow(okno_);
    }

    ~VebOknoWebView2() override {
        if (fon_ != nullptr) ::DeleteObject(fon_);
    }

    void pokazat() override { poslat(POKAZAT); }
    void skryt() override { poslat(SKRYT); }
    void vosstanovit() override { poslat(VOSSTANOVIT); }
    void poverh(bool nad_vsemi) override { poslat(POVERH, nad_vsemi ? 1 : 0); }
    void unichtozhit() override { poslat(UNICHTOZHIT); }

    void run() override {
        MSG m;
        while (::GetMessageW(&m, nullptr, 0, 0) > 0) {
            ::TranslateMessage(&m);
            ::DispatchMessageW(&m);
        }
    }

  private:
    void poslat(UINT chto, WPARAM w = 0) {
        if (okno_ != nullptr) ::PostMessageW(okno_, chto, w, 0);
    }

    // The environment, then the view in our window, each answered through a handler on this thread.
    // The answers land in a state the handlers share, so that one coming after the start gave up
    // finds it abandoned and takes nothing.
    struct Hod {
        HWND okno = nullptr;
        bool broshen = false;
        std::string otkaz;
        ICoreWebView2Controller* upravlenie = nullptr;
    };

    void sozdat_vid(SozdatSredu sozdat) {
        // The view's own background until the page paints: the page's colour, not white.
        if (p_.fon.size() == 7)
            ::SetEnvironmentVariableW(L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR",
                                      shiroko("FF" + p_.fon.substr(1)).c_str());
        auto hod = std::make_shared<Hod>();
        hod->okno = okno_;
        auto* na_sredu =
            obrabotchik<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, ICoreWebView2Environment,
                        IID_SREDA_GOTOVA>([hod](HRESULT kod, ICoreWebView2Environment* s) {
                if (hod->broshen) return;
                if (FAILED(kod) || s == nullptr) {
                    hod->otkaz = "среда не создана: " + shestnadtsat(kod);
                    return;
                }
                auto* na_upravlenie = obrabotchik<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                                  ICoreWebView2Controller, IID_UPRAVLENIE_GOTOVO>(
                    [hod](HRESULT k, ICoreWebView2Controller* u) {
                        if (hod->broshen) return;
                        if (FAILED(k) || u == nullptr) {
                            hod->otkaz = "вид не создан: " + shestnadtsat(k);
                            return;
                        }
                        u->AddRef();
                        hod->upravlenie = u;
                    });
                const HRESULT k = s->CreateCoreWebView2Controller(hod->okno, na_upravlenie);
                na_upravlenie->Release();
                if (FAILED(k)) hod->otkaz = "CreateCoreWebView2Controller: " + shestnadtsat(k);
            });
        const std::wstring papka = shiroko(p_.papka_dannyh);
        const HRESULT kod = sozdat(nullptr, papka.empty() ? nullptr : papka.c_str(), nullptr, na_sredu);
        na_sredu->Release();
        if (FAILED(kod)) throw std::runtime_error(std::string(IMYA_SOZDAT_SREDU) + ": " + shestnadtsat(kod));
        const auto do_ = std::chrono::steady_clock::now() + ZHDAT_VIDA;
        while (hod->upravlenie == nullptr && hod->otkaz.empty()) {
            const auto ostalos =
                std::chrono::duration_cast<std::chrono::milliseconds>(do_ - std::chrono::steady_clock::now());
            if (ostalos.count() <= 0) {
                hod->otkaz = "вид не готов за " + std::to_string(ZHDAT_VIDA.count()) + " с";
                break;
            }
            ::MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(ostalos.count()), QS_ALLINPUT);
            MSG m;
            while (::PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
                ::TranslateMessage(&m);
                ::DispatchMessageW(&m);
            }
        }
        hod->broshen = true;
        upravlenie_ = hod->upravlenie;
        if (!hod->otkaz.empty()) throw std::runtime_error(hod->otkaz);
        ICoreWebView2* vid = nullptr;
        const HRESULT k = upravlenie_->get_CoreWebView2(&vid);
        if (FAILED(k) || vid == nullptr) throw std::runtime_error("get_CoreWebView2: " + shestnadtsat(k));
        vid_ = vid;
        razmestit();
        upravlenie_->put_IsVisible(TRUE);
        const HRESULT n = vid_->Navigate(shiroko(p_.adres).c_str());
        if (FAILED(n)) throw std::runtime_error("Navigate: " + shestnadtsat(n));
    }

    void razmestit() {
        if (upravlenie_ == nullptr) return;
        RECT r{};
        ::GetClientRect(okno_, &r);
        upravlenie_->put_Bounds(r);
    }

    void zakryt_vid() {
        otpustit(vid_);
        if (upravlenie_ != nullptr) upravlenie_->Close();
        otpustit(upravlenie_);
    }

    LRESULT obrabotat(UINT soobshchenie, WPARAM w, LPARAM l) {
        switch (soobshchenie) {
            case WM_SIZE:
                razmestit();
                return 0;
            case WM_GETMINMAXINFO: {
                auto* mm = reinterpret_cast<MINMAXINFO*>(l);
                mm->ptMinTrackSize.x = p_.min_shirina;
                mm->ptMinTrackSize.y = p_.min_vysota;
                return 0;
            }
            case WM_CLOSE:
                if (p_.pri_zakrytii && !p_.pri_zakrytii()) return 0;
                ::DestroyWindow(okno_);
                return 0;
            case WM_DESTROY:
                zakryt_vid();
                okno_ = nullptr;
                if (zhivoe_) ::PostQuitMessage(0);
                return 0;
            case POKAZAT:
                ::ShowWindow(okno_, SW_SHOW);
                if (upravlenie_ != nullptr) upravlenie_->put_IsVisible(TRUE);
                return 0;
            case SKRYT:
                if (upravlenie_ != nullptr) upravlenie_->put_IsVisible(FALSE);
                ::ShowWindow(okno_, SW_HIDE);
                return 0;
            case VOSSTANOVIT:
                if (::IsIconic(okno_)) ::ShowWindow(okno_, SW_RESTORE);
                return 0;
            case POVERH:
                ::SetWindowPos(okno_, w != 0 ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
                               SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
                if (w != 0) ::SetForegroundWindow(okno_);
                return 0;
            case UNICHTOZHIT:
                ::DestroyWindow(okno_);
                return 0;
        }
        return ::DefWindowProcW(okno_, soobshchenie, w, l);
    }

    static LRESULT CALLBACK protsedura(HWND okno, UINT soobshchenie, WPARAM w, LPARAM l) {
        if (soobshchenie == WM_NCCREATE) {
            auto* sam = static_cast<VebOknoWebView2*>(reinterpret_cast<CREATESTRUCTW*>(l)->lpCreateParams);
            sam->okno_ = okno;
            ::SetWindowLongPtrW(okno, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(sam));
        }
        auto* sam = reinterpret_cast<VebOknoWebView2*>(::GetWindowLongPtrW(okno, GWLP_USERDATA));
        if (sam == nullptr || sam->okno_ == nullptr) return ::DefWindowProcW(okno, soobshchenie, w, l);
        return sam->obrabotat(soobshchenie, w, l);
    }

    ParametryVebOkna p_;
    HBRUSH fon_ = nullptr;
    bool zhivoe_ = false;  // the view is in place: the window's end ends the loop
    // Set on this thread before any other thread may post to it; posts after the window ended fail.
    std::atomic<HWND> okno_{nullptr};
    ICoreWebView2Controller* upravlenie_ = nullptr;
    ICoreWebView2* vid_ = nullptr;
};

}  // namespace

std::unique_ptr<VebOkno> sozdat_veb_okno(const ParametryVebOkna& p) {
    return std::make_unique<VebOknoWebView2>(p);
}

}  // namespace talvo
