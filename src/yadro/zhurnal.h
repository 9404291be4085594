// The journal file zhurnal.log with its size limit, and the optional copy of every line to the log hub.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "yadro/config.h"
#include "yadro/json_formy.h"
#include "yadro/nastroyki.h"
#include "yadro/obshchee.h"
#include "yadro/otvet.h"

namespace talvo {

inline constexpr std::uintmax_t PREDEL = 1000000;  // bytes before the file moves to zhurnal.log.1
inline constexpr const char* FAIL_ZHURNALA = "zhurnal.log";

// The device key of the hub path: "{platform}-" and the first 8 letters or digits of the device id.
std::string klyuch(const std::string& device_id, const std::string& platform);

// Characters of one journal line at most: an oversized answer quoted in a line is cut there.
inline constexpr size_t PREDEL_STROKI = 2000;

// A line as the journal and the console show it: control characters written as escapes (\n, \r, \t,
// \x1b, \u0085), so that a server's text can neither break a line nor drive a terminal, and cut to
// PREDEL_STROKI characters with "…" at the cut.
std::string bezopasnaya_stroka(const std::string& tekst);

// A wall-clock moment in local time as strftime's `format` writes it, followed by ".mmm" (milliseconds).
std::string moment_s_ms(double moment, const char* format);

// The journal file line of a wall-clock moment: "%Y-%m-%d %H:%M:%S.mmm text" (local time), no line feed.
std::string stroka_zhurnala(double moment, const std::string& tekst);

// The journal file; with `hub_log` and a token in the settings, every line is also posted through
// `zapros` to the hub (without `zapros` the journal stays local).
class Zhurnal {
  public:
    Zhurnal(std::filesystem::path papka, const Nastroyki& nastroyki, const std::string& device_id,
            std::string metka = "", const std::string& hub_baza = HUB_LOG_URL, PostJson zapros = {},
            const std::string& platform = "windows", const Chasy& chasy = nastoyashchie_chasy());
    ~Zhurnal();
    Zhurnal(const Zhurnal&) = delete;
    Zhurnal& operator=(const Zhurnal&) = delete;

    void operator()(const std::string& tekst);
    // True when every queued hub record was sent or failed before the time-out.
    bool dozhdatsya(double taymaut = 10);
    bool hub() const { return hub_ != nullptr; }
    const std::filesystem::path& put() const { return put_; }

  private:
    struct Hub {
        std::mutex zamok;
        std::condition_variable est;
        std::condition_variable pusto;
        std::deque<Json> ochered;
        size_t v_rabote = 0;
        bool stop = false;
    };
    void v_fail(const std::string& stroka);

    std::filesystem::path put_;
    std::mutex zamok_faila_;
    std::string metka_;
    const Chasy& chasy_;
    std::shared_ptr<Hub> hub_;
};

}  // namespace talvo
