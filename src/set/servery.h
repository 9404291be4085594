// Where the batch service and the live gateway are right now: the address endpoint of the accounts
// service, its cache servery.json, explicit flags, and the built-in addresses, in that precedence.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "yadro/json_formy.h"
#include "yadro/obshchee.h"

namespace talvo {

inline constexpr const char* FAIL_SERVEROV = "servery.json";
inline constexpr double PERIOD_S = 300.0;

// Whether a value is a usable endpoint answer.
bool goden(const Json& otvet);
// The cached answer when readable and usable.
std::optional<Json> kesh(const std::filesystem::path& papka);
// A fresh usable answer from the endpoint (also written to the cache), or none.
std::optional<Json> obnovit(const std::filesystem::path& papka, const std::string& ruchka, double taymaut = 3,
                            const Log& zhurnal = {});

using Poluchit =
    std::function<std::optional<Json>(const std::filesystem::path&, const std::string&, double, const Log&)>;

class Adresa {
  public:
    Adresa(std::filesystem::path papka, std::optional<std::string> ruchka,
           std::optional<std::string> batch_yavno, std::optional<std::string> gateway_ws_yavno,
           double period = PERIOD_S, Log zhurnal = {}, Poluchit poluchit = obnovit);
    ~Adresa();
    Adresa(const Adresa&) = delete;
    Adresa& operator=(const Adresa&) = delete;

    std::string batch() const;
    std::string gateway_ws() const;
    std::string gateway() const;
    bool osvezhit();
    Adresa& start();
    void stop();

  private:
    std::shared_ptr<const Json> tekushchiy() const { return std::atomic_load(&otvet_); }
    void zhurnal(const std::string& s) const {
        if (zhurnal_) zhurnal_(s);
    }

    std::filesystem::path papka_;
    std::optional<std::string> ruchka_;
    std::optional<std::string> batch_yavno_;
    std::optional<std::string> gateway_ws_yavno_;
    double period_;
    Log zhurnal_;
    Poluchit poluchit_;
    std::shared_ptr<const Json> otvet_;  // replaced whole; read without a lock

    std::mutex zamok_;
    std::condition_variable signal_;
    bool stop_ = false;
    std::thread potok_;
};

}  // namespace talvo
