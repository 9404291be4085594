// The Windows services themselves: the clipboard, the keyboard hook, key injection and the hotkey
// probe on a real (or Wine's) desktop, with a window of the test's own.
#include "sloy/windows/win32.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include "propusk.h"
#include "yadro/utf8.h"
#include "yazyki/yazyki.h"

namespace talvo {
namespace {

// Runs the calling thread's messages while waiting, by bounded polling, for the condition.
template <class F>
bool dozhdatsya(F uslovie) {
    for (int i = 0; i < 2000; ++i) {
        MSG m;
        while (::PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            ::TranslateMessage(&m);
            ::DispatchMessageW(&m);
        }
        if (uslovie()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return uslovie();
}

// A plain edit field of the test's own, in front and with the keyboard focus.
class Pole {
  public:
    Pole() {
        h_ = ::CreateWindowExW(0, L"EDIT", L"", WS_OVERLAPPEDWINDOW | WS_VISIBLE | ES_AUTOHSCROLL, 10, 10,
                               400, 80, nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
        ::SetForegroundWindow(h_);
        ::SetFocus(h_);
    }
    ~Pole() { ::DestroyWindow(h_); }
    Pole(const Pole&) = delete;
    Pole& operator=(const Pole&) = delete;
    HWND h() const { return h_; }
    bool v_fokuse() const { return ::GetFocus() == h_; }
    std::string tekst() const {
        std::wstring w(static_cast<size_t>(::GetWindowTextLengthW(h_)) + 1, L'\0');
        const int n = ::GetWindowTextW(h_, w.data(), static_cast<int>(w.size()));
        return utf8::iz_utf16(std::u16string(w.begin(), w.begin() + n));
    }

  private:
    HWND h_ = nullptr;
};

TEST(Win32Bufer, TekstTudaIObratno) {
    BuferWin32 b;
    for (const std::string& t : {std::string("Привет, мир — naïve 😀 中文"), std::string("abc\r\nвторая")}) {
        ASSERT_TRUE(b.zapisat(t));
        EXPECT_EQ(b.prochitat(), t);
    }
    ASSERT_TRUE(b.ochistit());
    EXPECT_EQ(b.prochitat(), std::string());
}

// Another window holds the clipboard open: until it lets go after 0.3 s (a later attempt opens it),
// or past every attempt (the text cannot be set, and nothing is raised).
TEST(Win32Bufer, ZanyatDrugimPotokom) {
    struct Sluchay {
        bool otpustit_cherez_03;
        bool vyshlo;
    };
    for (const Sluchay& s : {Sluchay{true, true}, Sluchay{false, false}}) {
        std::mutex zamok;
        std::condition_variable cv;
        bool derzhit = false, konec = false;
        std::thread derzhatel([&] {
            // A window of its own, as another program's: the clipboard is opened by a window.
            HWND okno = ::CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                          ::GetModuleHandleW(nullptr), nullptr);
            std::unique_lock<std::mutex> z(zamok);
            derzhit = ::OpenClipboard(okno) != 0;
            cv.notify_all();
            if (s.otpustit_cherez_03)
                cv.wait_for(z, std::chrono::milliseconds(300), [&] { return konec; });
            else
                cv.wait_for(z, std::chrono::seconds(20), [&] { return konec; });
            ::CloseClipboard();
            ::DestroyWindow(okno);
        });
        {
            std::unique_lock<std::mutex> z(zamok);
            ASSERT_TRUE(cv.wait_for(z, std::chrono::seconds(10), [&] { return derzhit; }));
        }
        EXPECT_EQ(BuferWin32().zapisat("после ожидания"), s.vyshlo);
        {
            std::lock_guard<std::mutex> z(zamok);
            konec = true;
        }
        cv.notify_all();
        derzhatel.join();
        if (s.vyshlo) {
            EXPECT_EQ(BuferWin32().prochitat(), "после ожидания");
        }
    }
}

TEST(Win32Klaviatura, HukVidintVnedrennoeIGlushit) {
    Pole pole;
    if (pole.h() == nullptr) TALVO_PROPUSK("окно не создаётся: нет рабочего стола (Wine без X-дисплея?)");
    ASSERT_TRUE(dozhdatsya([&] { return pole.v_fokuse(); }));
    // The hook stays for the rest of the process: what its decision uses lives as long.
    struct Uvideno {
        std::mutex zamok;
        std::vector<std::tuple<bool, int, bool>> sobytiya;
    };
    auto uvideno = std::make_shared<Uvideno>();
    HukKlaviatury huk;
    huk.slushat([uvideno](bool vniz, int vk, int, bool vnedreno) {
        {
            std::lock_guard<std::mutex> z(uvideno->zamok);
            uvideno->sobytiya.emplace_back(vniz, vk, vnedreno);
        }
        // Q never reaches the window; a decision that fails lets its event through.
        if (vk == 'E') throw std::runtime_error("сбой решения");
        return vk != 'Q';
    });
    VvodSendInput vvod;
    vvod.nazhat({{'Q', false}, {'Q', true}, {'E', false}, {'E', true}, {'W', false}, {'W', true}});
    ASSERT_TRUE(dozhdatsya([&] { return pole.tekst() == "ew"; })) << pole.tekst();
    std::lock_guard<std::mutex> z(uvideno->zamok);
    const std::vector<std::tuple<bool, int, bool>> ozhidaem = {{true, 'Q', true}, {false, 'Q', true},
                                                               {true, 'E', true}, {false, 'E', true},
                                                               {true, 'W', true}, {false, 'W', true}};
    EXPECT_EQ(uvideno->sobytiya, ozhidaem);
}

TEST(Win32Klaviatura, NapechatatUnicodeVPole) {
    Pole pole;
    if (pole.h() == nullptr) TALVO_PROPUSK("окно не создаётся: нет рабочего стола (Wine без X-дисплея?)");
    ASSERT_TRUE(dozhdatsya([&] { return pole.v_fokuse(); }));
    const std::string tekst = "Съешь ещё 😀 — ok ü";
    VvodSendInput().napechatat(tekst);
    EXPECT_TRUE(dozhdatsya([&] { return pole.tekst() == tekst; })) << pole.tekst();
}

TEST(Win32Klaviatura, ProbaKlavishiDrugoyProgrammy) {
    yazyki::PoRusski ru;
    HukKlaviatury huk;
    const int vk = VK_F13;
    EXPECT_EQ(huk.derzhit_drugaya(vk), std::nullopt);
    // The probe left nothing registered: the key can be taken, and then the probe sees it held.
    ASSERT_TRUE(::RegisterHotKey(nullptr, 77, 0, vk));
    EXPECT_EQ(huk.derzhit_drugaya(vk), yazyki::t("sl_derzhit_drugaya"));
    ASSERT_TRUE(::UnregisterHotKey(nullptr, 77));
    EXPECT_EQ(huk.derzhit_drugaya(vk), std::nullopt);
}

TEST(Win32Okna, PeredneeOknoIProtsess) {
    Pole pole;
    if (pole.h() == nullptr) TALVO_PROPUSK("окно не создаётся: нет рабочего стола (Wine без X-дисплея?)");
    OknaWin32 okna;
    PravaWin32 prava;
    const Okno o = reinterpret_cast<Okno>(pole.h());
    okna.sdelat_perednim(o);
    ASSERT_TRUE(dozhdatsya([&] { return okna.speredi() == o; }));
    EXPECT_TRUE(okna.zhivo(o));
    EXPECT_FALSE(okna.zhivo(0));
    EXPECT_EQ(prava.pid_speredi(), prava.svoy_pid());
    EXPECT_TRUE(prava.povyshen(prava.svoy_pid()).has_value());
}

}  // namespace
}  // namespace talvo
