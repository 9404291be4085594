// A stand-in for the web-view runtime's loader (built as WebView2Loader.dll), for the window process's
// system test under Wine, which has no runtime. It answers as the runtime does, through the host's
// handlers, later, on the asking thread's message loop, and shows the "page" as a child window with
// the address as its text. What the host asked is appended to the file named by TALVO_PODMENA_ZHURNAL,
// one line per call:
//   sreda <profile folder>     the environment was asked for
//   vid                        the view was made inside the host's window
//   granicy <width> <height>   the view's bounds were set
//   vidno <0|1>                the view was shown or hidden
//   adres <url>                the view was sent to an address
//   zakryt                     the view was closed
// TALVO_PODMENA_OTKAZ=srazu fails the first call as a machine without the runtime does;
// TALVO_PODMENA_OTKAZ=sreda answers the environment's handler with a failure.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ui/windows/webview2.h"
#include "uzko.h"

using namespace talvo::webview2;

namespace {

void zapisat(const std::string& stroka) {
    const char* put = std::getenv("TALVO_PODMENA_ZHURNAL");
    if (put == nullptr) return;
    if (std::FILE* f = std::fopen(put, "ab")) {
        std::fputs((stroka + "\n").c_str(), f);
        std::fclose(f);
    }
}

std::string otkaz() {
    const char* o = std::getenv("TALVO_PODMENA_OTKAZ");
    return o != nullptr ? o : "";
}

// Answers come later, from the asking thread's message loop, as the runtime's do.
std::vector<std::function<void()>>& ocered() {
    static std::vector<std::function<void()>> o;
    return o;
}

void CALLBACK po_taymeru(HWND, UINT, UINT_PTR id, DWORD) {
    ::KillTimer(nullptr, id);
    auto dela = std::move(ocered());
    ocered().clear();
    for (auto& d : dela) d();
}

void pozzhe(std::function<void()> d) {
    ocered().push_back(std::move(d));
    ::SetTimer(nullptr, 0, 20, po_taymeru);
}

template <class I>
class Obekt : public I {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** kuda) override {
        if (IsEqualIID(iid, IID_IUnknown)) {
            *kuda = this;
            this->AddRef();
            return S_OK;
        }
        *kuda = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++ssylok_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG n = --ssylok_;
        if (n == 0) delete this;
        return n;
    }

  protected:
    virtual ~Obekt() = default;

  private:
    std::atomic<ULONG> ssylok_{1};
};

class Vid final : public Obekt<ICoreWebView2> {
  public:
    explicit Vid(HWND okno) : okno_(okno) {}
    HRESULT STDMETHODCALLTYPE slot03() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE slot04() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR adres) override {
        zapisat("adres " + uzko(adres));
        ::SetWindowTextW(okno_, adres);
        return S_OK;
    }

  private:
    HWND okno_;
};

class Upravlenie final : public Obekt<ICoreWebView2Controller> {
  public:
    explicit Upravlenie(HWND roditel)
        : okno_(::CreateWindowExW(0, L"STATIC", L"", WS_CHILD, 0, 0, 0, 0, roditel, nullptr, nullptr,
                                  nullptr)) {}
    ~Upravlenie() override {
        if (vid_ != nullptr) vid_->Release();
    }
    HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* v) override {
        *v = ::IsWindowVisible(okno_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL v) override {
        zapisat(std::string("vidno ") + (v ? "1" : "0"));
        ::ShowWindow(okno_, v ? SW_SHOW : SW_HIDE);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Bounds(RECT* r) override {
        ::GetClientRect(okno_, r);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override {
        zapisat("granicy " + std::to_string(r.right - r.left) + " " + std::to_string(r.bottom - r.top));
        ::MoveWindow(okno_, r.left, r.top, r.right - r.left, r.bottom - r.top, TRUE);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE slot07() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE slot08() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE slot09() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE slot10() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE slot11() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE slot12() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE slot13() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE slot14() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE slot15() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE slot16() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE slot17() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE slot18() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE slot19() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE slot20() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE slot21() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE slot22() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE slot23() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Close() override {
        zapisat("zakryt");
        ::DestroyWindow(okno_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** v) override {
        if (vid_ == nullptr) vid_ = new Vid(okno_);
        vid_->AddRef();
        *v = vid_;
        return S_OK;
    }

  private:
    HWND okno_;
    Vid* vid_ = nullptr;
};

class Sreda final : public Obekt<ICoreWebView2Environment> {
  public:
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND roditel, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* gotovo) override {
        gotovo->AddRef();
        pozzhe([roditel, gotovo] {
            zapisat("vid");
            auto* u = new Upravlenie(roditel);
            gotovo->Invoke(S_OK, u);
            u->Release();
            gotovo->Release();
        });
        return S_OK;
    }
};

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    LPCWSTR, LPCWSTR papka_dannyh, IUnknown*,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* gotovo) {
    if (otkaz() == "srazu") return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    zapisat("sreda " + (papka_dannyh != nullptr ? uzko(papka_dannyh) : std::string()));
    gotovo->AddRef();
    pozzhe([gotovo] {
        if (otkaz() == "sreda") {
            gotovo->Invoke(E_FAIL, nullptr);
        } else {
            auto* s = new Sreda();
            gotovo->Invoke(S_OK, s);
            s->Release();
        }
        gotovo->Release();
    });
    return S_OK;
}
