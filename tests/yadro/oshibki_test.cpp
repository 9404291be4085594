#include "yadro/oshibki.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "yazyki/yazyki.h"

namespace talvo {
namespace {

TEST(Oshibki, SlovaITehnika) {
    yazyki::PoRusski ru;
    const SvyaziNet bez_slov("https://b.test/v2: timeout");
    EXPECT_EQ(bez_slov.cheloveku(), yazyki::t("net_svyazi"));
    EXPECT_EQ(tehnika(bez_slov), yazyki::t("net_svyazi") + " (SvyaziNet: https://b.test/v2: timeout)");
    const Vremennaya v("HTTP 503", 60.0);
    EXPECT_EQ(slovami(v), "HTTP 503");  // without words, the message
    EXPECT_EQ(tehnika(v), "HTTP 503");
    const Brak b("HTTP 413", "Запись слишком длинная");
    EXPECT_EQ(tehnika(b), "Запись слишком длинная (Brak: HTTP 413)");
    const std::runtime_error chuzhaya("boom");
    EXPECT_EQ(slovami(chuzhaya), yazyki::t("net_nepredvidennaya"));
    EXPECT_EQ(tehnika(chuzhaya), yazyki::t("net_nepredvidennaya") + " (RuntimeError: boom)");
    EXPECT_FALSE(yazyki::t("net_nepredvidennaya").empty());
}

TEST(Oshibki, VidyPoOdnoyTablice) {
    EXPECT_EQ(vid_oshibki(LimitUstroystv("x")), "LimitUstroystv");
    EXPECT_EQ(
        vid_oshibki(std::filesystem::filesystem_error("rename", std::make_error_code(std::errc::io_error))),
        "OSError");
    EXPECT_EQ(vid_oshibki(std::make_exception_ptr(Obryv("close 1005 "))), "Obryv");
    EXPECT_EQ(soobshchenie(std::make_exception_ptr(NetKodeka("libopus не найдена"))), "libopus не найдена");
    EXPECT_EQ(vid_oshibki(std::make_exception_ptr(42)), "Exception");
    // A refused login is a VhodOtkaz too, so callers that catch refusals catch the device limit.
    try {
        throw LimitUstroystv("403 device_limit");
    } catch (const VhodOtkaz& e) {
        EXPECT_STREQ(e.vid(), "LimitUstroystv");
    }
}

}  // namespace
}  // namespace talvo
