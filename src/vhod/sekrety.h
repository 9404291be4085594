// How the refresh token is kept in vhod.json: handed to the desktop's secret store with only a
// marked reference in the file, protected for the Windows user, or as it is in the 0600 file.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "os/protsess.h"
#include "yadro/kripto.h"
#include "yadro/obshchee.h"

namespace talvo {

inline constexpr const char* METKA_DPAPI = "dpapi:";
inline constexpr const char* METKA_HRANILISHCHA = "secret-service:";

// A stored token that this machine cannot read back.
struct TokenNeChitaetsya : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Zashchita {
  public:
    virtual ~Zashchita() = default;
    // The value to store for a token (an empty token is stored unchanged).
    virtual std::string zashchitit(const std::string& token) = 0;
    // The token of a stored value; a value without a known mark is the token itself.
    // Throws TokenNeChitaetsya when the value cannot be read back here, HranilishcheNeOtvechaet when
    // the store that keeps it does not answer now.
    virtual std::string dostat(const std::string& znachenie) = 0;
    // Forgets whatever the stored value points to (the store's item); nothing for a plain value.
    virtual void zabyt(const std::string& znachenie) { (void)znachenie; }
};

// The secret store is there but did not answer (no session bus yet, the service not started): a
// temporary failure, unlike a store that answers without the item.
struct HranilishcheNeOtvechaet : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The desktop's per-user secret store: put, look up and clear a secret by a reference of our own.
struct Hranilishche {
    virtual ~Hranilishche() = default;
    virtual bool polozhit(const std::string& ssylka, const std::string& sekret) = 0;  // false: no store
    // None: the store answered without the item (or there is no store); throws HranilishcheNeOtvechaet
    // when the store could not be asked.
    virtual std::optional<std::string> vzyat(const std::string& ssylka) = 0;
    virtual void ubrat(const std::string& ssylka) = 0;
};

// The Secret Service through libsecret (the session bus); null when the program is built without it.
// The library (the first of `imena` that loads) is opened at the store's first use; when it is
// missing, storing answers false and reading raises HranilishcheNeOtvechaet naming it.
std::shared_ptr<Hranilishche> hranilishche_sekretov(const std::vector<std::string>& imena = {
                                                        "libsecret-1.so.0"});

// The store served by a short process of its own: for each call `komanda` is started with the action
// and the reference as its last two arguments; a secret to keep goes to its standard input, a secret
// found comes back on its standard output (never through an argument, the environment or a file).
// GLib, libsecret and the threads they start then live only in that process, not in the client that
// waits idle for the person. Exit codes: 0 done (found), 1 not kept (not found), 2 the store did not
// answer (the reason on the output); anything else (a process that could not start, ended by a signal,
// ran past its time or wrote past the answer's cap) is a store that did not answer.
inline constexpr const char* KOMANDA_HRANILISHCHA = "hranilishche-sekretov";
// How long one call may take (the store may first ask the person to unlock the keyring), and the most
// of an answer read.
inline constexpr double SROK_HRANILISHCHA_S = 300;
inline constexpr std::size_t PREDEL_OTVETA_HRANILISHCHA = 64 * 1024;
using ZapustitHranilishche =
    std::function<ItogProgrammy(const std::vector<std::string>& argv, const std::string& vhod)>;
std::shared_ptr<Hranilishche> hranilishche_v_processe(std::vector<std::string> komanda,
                                                      ZapustitHranilishche zapustit);
// The serving side: one call ("polozhit", "vzyat", "ubrat") on the store `h`, with the standard input
// read into `vhod`; what goes to the standard output is put into `vyvod`. The exit code (64: an
// unknown action).
int sluzhit_hranilishchu(Hranilishche& h, const std::string& deystvie, const std::string& ssylka,
                         const std::string& vhod, std::string& vyvod);
// Start-up names the command that serves the store (the client itself); until then, and in programs
// that name none, the store is used in the calling process.
void hranilishche_cherez(std::vector<std::string> komanda);

// Linux and other systems: the store when it answers, else the plain value in the 0600 file.
class ZashchitaHranilishchem final : public Zashchita {
  public:
    explicit ZashchitaHranilishchem(std::shared_ptr<Hranilishche> h, Log zhurnal = {});
    std::string zashchitit(const std::string& token) override;
    std::string dostat(const std::string& znachenie) override;
    void zabyt(const std::string& znachenie) override;

  private:
    std::shared_ptr<Hranilishche> h_;
    Log zhurnal_;
};

// Windows: "dpapi:" and the Base64 of what the protection returned for the token's bytes. The two
// functions are the single calls of the platform (CryptProtectData / CryptUnprotectData); each returns
// none when the system refused.
using Preobrazovat = std::function<std::optional<std::string>(const std::string&)>;
class ZashchitaDpapi final : public Zashchita {
  public:
    ZashchitaDpapi(Preobrazovat zashchitit, Preobrazovat snyat);
    std::string zashchitit(const std::string& token) override;  // throws "DPAPI отказал"
    std::string dostat(const std::string& znachenie) override;

  private:
    Preobrazovat zashchitit_;
    Preobrazovat snyat_;
};

// The protection of this system.
std::shared_ptr<Zashchita> zashchita_sistemy(const Log& zhurnal = {});

std::string uuid4();  // a random UUID, version 4

}  // namespace talvo
