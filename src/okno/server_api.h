// The window's routes over the live client: the state and the lists the page reads (state snapshot,
// strings, history, modes, microphones) and the actions it takes (settings, hotkey, copy and insert
// again, log in and out, update, account pages, uninstall, sound test). Each answer is built on request
// from the live client; the only remembered data are a few caches, each behind its own lock that is
// never held across a network call or a call into the layer.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "okno/server.h"
#include "yadro/json_formy.h"
#include "yadro/obshchee.h"
#include "yadro/otvet.h"

namespace talvo {
class Nastroyki;
class Vhod;
class Sloy;
class Sostoyanie;
class Istoriya;
}  // namespace talvo

namespace talvo::okno {

class Slushatel;

// A plain GET with the client's User-Agent: address and time-out → the answer; raises when there is
// no connection.
using ProstoyGet = std::function<talvo::Otvet(const std::string& adres, double taymaut)>;

// The live client the routes read and change. The references outlive the routes.
struct Klient {
    std::filesystem::path dom;  // the client folder: the settings file is saved there
    Nastroyki& nastr;
    Vhod& vhod;
    Sloy& sloy;
    Sostoyanie& sost;
    Istoriya& istoriya;
    std::string platforma = "linux";  // "linux" or "windows"
    Log zhurnal;
    std::function<std::string()> gateway;  // the live gateway's base URL
    ProstoyGet get;                        // empty: the client's own plain GET
    OtkrytSsylku brauzer;                  // the person's browser
    bool ustanovlen = false;               // put there by the installer (Windows)
    std::shared_ptr<Slushatel> slushatel;  // the microphone level test; none: no level bars
    // The person's window that was in front before the client's window came forward; none: unknown.
    std::function<std::optional<talvo::Okno>()> prezhnee;
    // Puts the client's window out of the way before a text goes into the person's window.
    std::function<void()> svernut;
};

// The routes of the window over one client, registered on the server at construction. The server must
// be closed (Okno::zakryt) before the routes go, since its connection threads call into them.
class Api {
  public:
    Api(Okno& okno, Klient k, const Chasy& chasy = nastoyashchie_chasy());
    ~Api();
    Api(const Api&) = delete;
    Api& operator=(const Api&) = delete;

    bool voshel() const;

    struct Yadro;

  private:
    std::shared_ptr<Yadro> ya_;
};

}  // namespace talvo::okno
