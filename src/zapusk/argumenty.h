// The command line of the client: its commands, flags and the environment's defaults.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "yadro/obshchee.h"

namespace talvo {

class Adresa;

inline constexpr const char* KOMANDY[] = {"vhod", "run", "app", "obnovlenie", "toggle"};
inline constexpr double PERIOD_SERVEROV_S = 300;  // address refresh when TALVO_SERVERY_S says nothing

// The parsed command line; every later step of start-up reads it.
struct Argumenty {
    std::string cmd;                         // vhod, run, app, obnovlenie, toggle
    std::filesystem::path home;              // the client folder
    std::optional<std::string> batch_url;    // absent: the address source decides
    std::optional<std::string> gateway_url;  // set but empty: live streaming off
    std::optional<std::string> servery_url;  // absent: accounts base + "/api/servery"
    std::string accounts_url;
    std::string platform;
    int parallel = 3;
    std::vector<std::filesystem::path> wav;
    std::optional<std::filesystem::path> fail;
    std::optional<double> until_empty;
    bool self_test = false;
    bool version = false;
    bool help = false;
    double servery_s = PERIOD_SERVEROV_S;  // refresh period of the address source
    std::shared_ptr<Adresa> adresa;        // built right after parsing, started after assembly

    // The address endpoint: the flag or environment, else the accounts base's.
    std::string adres_serverov() const;
};

// A malformed command line; what() is the complaint shown under the usage.
struct PlohieArgumenty : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Parses the arguments (without the program name) with the environment's defaults.
Argumenty argumenty(const std::vector<std::string>& args, const Sreda& sreda = sreda_processa);

// The usage screen.
std::string ispolzovanie();

// TALVO_SERVERY_S: seconds, at least 1.0; absent, empty or not a number means 300.
double period_serverov(const std::optional<std::string>& znachenie);

// The default command: app on Windows and on a Linux desktop, run otherwise.
std::string komanda_po_umolchaniyu(const Sreda& sreda = sreda_processa);

// The address source of the record; one with no endpoint (from the explicit addresses only) when the
// record has none.
std::shared_ptr<Adresa> adresa(Argumenty& a);

}  // namespace talvo
