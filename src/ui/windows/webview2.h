// The few interfaces of the WebView2 runtime that the window process drives, declared here in the
// runtime's binary layout, since the client is built without the runtime's kit. They are COM
// interfaces: the order of the methods is the contract, so the methods the client never calls keep
// their places as numbered slots. The completion handlers are the client's own objects, which the
// runtime calls back on the thread that asked.
#pragma once

#include <windows.h>

#include <unknwn.h>

// COM objects are never deleted through an interface (Release ends them), and IUnknown, which every
// interface extends, has no virtual destructor by design.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace talvo::webview2 {

struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;

struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT kod, ICoreWebView2Environment* sreda) = 0;

  protected:
    ~ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler() = default;
};

struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT kod, ICoreWebView2Controller* upravlenie) = 0;

  protected:
    ~ICoreWebView2CreateCoreWebView2ControllerCompletedHandler() = default;
};

// {4e8a3389-c9d8-4bd2-b6b5-124fee6cc14d}
inline constexpr GUID IID_SREDA_GOTOVA = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
// {6c4819f3-c9b7-4260-8127-c9f5bde7f68c}
inline constexpr GUID IID_UPRAVLENIE_GOTOVO = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};

// The runtime's environment: makes the view inside a window of ours.
struct ICoreWebView2Environment : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND roditel, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* gotovo) = 0;

  protected:
    ~ICoreWebView2Environment() = default;
};

// The view's place in our window: visibility, bounds, closing, and the view itself.
struct ICoreWebView2Controller : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* vidno) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL vidno) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT* granicy) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT granicy) = 0;
    // Zoom, focus, accelerator keys and the parent window, in the runtime's order.
    virtual HRESULT STDMETHODCALLTYPE slot07() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot08() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot09() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot10() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot11() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot12() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot13() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot14() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot15() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot16() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot17() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot18() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot19() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot20() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot21() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot22() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot23() = 0;
    virtual HRESULT STDMETHODCALLTYPE Close() = 0;
    virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** vid) = 0;

  protected:
    ~ICoreWebView2Controller() = default;
};

// The view: its settings and source come first; the client only navigates.
struct ICoreWebView2 : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE slot03() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot04() = 0;
    virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR adres) = 0;

  protected:
    ~ICoreWebView2() = default;
};

// The loader's entry: the browser folder (null: the installed runtime), the profile folder, options
// (null), and the handler that receives the environment.
using SozdatSredu =
    HRESULT(STDAPICALLTYPE*)(LPCWSTR papka_brauzera, LPCWSTR papka_dannyh, IUnknown* parametry,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* gotovo);
inline constexpr const char* IMYA_SOZDAT_SREDU = "CreateCoreWebView2EnvironmentWithOptions";

}  // namespace talvo::webview2

#pragma GCC diagnostic pop
