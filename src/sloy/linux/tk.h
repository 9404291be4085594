// Tk, loaded at run time: one interpreter for one window's life (a message, the login dialog, the
// tray). Values go in as Tcl variables, never into a script's text; the client's own functions are
// offered to the scripts as Tcl commands.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace talvo {

struct Tcl_Interp;
struct BibliotekaTk;

// True when Tcl and Tk can be loaded (nothing else is done).
bool est_tk();

class Tk {
  public:
    using Komanda = std::function<void(const std::vector<std::string>& argumenty)>;

    // A new interpreter with Tk started; `imya` is the application's name (its class: the name with a
    // capital). An empty object when Tk is missing or cannot start (no display): see oshibka().
    explicit Tk(const std::string& imya = "talvo");
    ~Tk();
    Tk(const Tk&) = delete;
    Tk& operator=(const Tk&) = delete;

    explicit operator bool() const { return i_ != nullptr; }
    // Why Tk did not start.
    const std::string& oshibka() const { return oshibka_; }

    void zadat(const char* imya, const std::string& v);
    std::string vzyat(const char* imya);
    // Runs a script; a failure is written to standard error and gives false.
    bool vypolnit(const char* skript);
    bool vypolnit(const std::string& skript) { return vypolnit(skript.c_str()); }
    // Runs a script and gives its result; empty on failure (written to standard error).
    std::string vychislit(const std::string& skript);
    // Offers a function to the scripts as a command; its arguments come without the command's name.
    void komanda(const char* imya, Komanda f);
    // Tk's event loop until every window of this thread's interpreters is gone.
    void glavnyy_cikl();

    // Runs `f` on this thread, from the event loop, whenever the descriptor can be read; the loop
    // sleeps until then. One function per descriptor; the watch ends with ne_sledit or this object.
    void sledit(int deskriptor, std::function<void()> f);
    void ne_sledit(int deskriptor);
    // A wake-up that any thread may call any number of times: `f` runs once on this thread, from the
    // event loop, after one or more calls. The wake-up stays safe to call after this object is gone
    // (it then does nothing).
    std::function<void()> budilnik(std::function<void()> f);

  private:
    const BibliotekaTk* b_;
    Tcl_Interp* i_ = nullptr;
    std::string oshibka_;
    std::vector<std::unique_ptr<Komanda>> komandy_;
    std::map<int, std::unique_ptr<std::function<void()>>> sledim_;
    std::vector<std::unique_ptr<std::function<void()>>> otsledili_;
    struct Truba;
    std::vector<std::shared_ptr<Truba>> budilniki_;
};

}  // namespace talvo
