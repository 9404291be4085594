// Tcl and Tk through the one loader, behind a small typed table of their functions.
#include "sloy/linux/tk.h"

#include <fcntl.h>
#include <unistd.h>

#include "os/biblioteka.h"
#include "os/fayl.h"
#include "os/sistema.h"
#include "yadro/konsol.h"

namespace talvo {

struct Tk::Truba {
    Deskriptor chitat;
    Deskriptor pisat;
};

namespace {
constexpr int TCL_OK = 0;
constexpr int TCL_ERROR = 1;
constexpr int TCL_GLOBAL_ONLY = 1;
using Tcl_CmdProc = int (*)(void*, Tcl_Interp*, int, const char**);
using Tcl_CmdDeleteProc = void (*)(void*);
using Tcl_FileProc = void (*)(void*, int);
constexpr int TCL_READABLE = 2;
}  // namespace

struct BibliotekaTk {
    void (*Tcl_FindExecutable)(const char*) = nullptr;
    Tcl_Interp* (*Tcl_CreateInterp)() = nullptr;
    void (*Tcl_DeleteInterp)(Tcl_Interp*) = nullptr;
    int (*Tcl_Init)(Tcl_Interp*) = nullptr;
    int (*Tk_Init)(Tcl_Interp*) = nullptr;
    int (*Tcl_EvalEx)(Tcl_Interp*, const char*, int, int) = nullptr;
    const char* (*Tcl_SetVar)(Tcl_Interp*, const char*, const char*, int) = nullptr;
    const char* (*Tcl_GetVar)(Tcl_Interp*, const char*, int) = nullptr;
    const char* (*Tcl_GetStringResult)(Tcl_Interp*) = nullptr;
    void* (*Tcl_CreateCommand)(Tcl_Interp*, const char*, Tcl_CmdProc, void*, Tcl_CmdDeleteProc) = nullptr;
    void (*Tk_MainLoop)() = nullptr;
    void (*Tcl_CreateFileHandler)(int, int, Tcl_FileProc, void*) = nullptr;
    void (*Tcl_DeleteFileHandler)(int) = nullptr;
};

namespace {

const BibliotekaTk* zagruzit_tk() {
#ifndef TALVO_TK
    // Built without Tk: as when its libraries are missing.
    return nullptr;
#endif
    static const BibliotekaTk* b = []() -> const BibliotekaTk* {
        // Tk finds Tcl's symbols only when Tcl's are open for the libraries loaded after it.
        Biblioteka tcl = Biblioteka::otkryt({"libtcl8.6.so", "libtcl.so", "libtcl8.6.so.0"}, true);
        Biblioteka tk = Biblioteka::otkryt({"libtk8.6.so", "libtk.so", "libtk8.6.so.0"}, true);
        if (!tcl || !tk) return nullptr;
        auto* r = new BibliotekaTk();
        tcl.vzyat(r->Tcl_FindExecutable, "Tcl_FindExecutable");
        tcl.vzyat(r->Tcl_CreateInterp, "Tcl_CreateInterp");
        tcl.vzyat(r->Tcl_DeleteInterp, "Tcl_DeleteInterp");
        tcl.vzyat(r->Tcl_Init, "Tcl_Init");
        tk.vzyat(r->Tk_Init, "Tk_Init");
        tcl.vzyat(r->Tcl_EvalEx, "Tcl_EvalEx");
        tcl.vzyat(r->Tcl_SetVar, "Tcl_SetVar");
        tcl.vzyat(r->Tcl_GetVar, "Tcl_GetVar");
        tcl.vzyat(r->Tcl_GetStringResult, "Tcl_GetStringResult");
        tcl.vzyat(r->Tcl_CreateCommand, "Tcl_CreateCommand");
        tk.vzyat(r->Tk_MainLoop, "Tk_MainLoop");
        tcl.vzyat(r->Tcl_CreateFileHandler, "Tcl_CreateFileHandler");
        tcl.vzyat(r->Tcl_DeleteFileHandler, "Tcl_DeleteFileHandler");
        if (!tcl.nedostayet().empty() || !tk.nedostayet().empty()) {
            delete r;
            return nullptr;
        }
        tcl.ostavit_navsegda();  // the table is used until the process ends
        tk.ostavit_navsegda();
        r->Tcl_FindExecutable(nullptr);
        return r;
    }();
    return b;
}

int vyzvat(void* dannye, Tcl_Interp*, int argc, const char** argv) {
    std::vector<std::string> argumenty;
    for (int i = 1; i < argc; ++i) argumenty.emplace_back(argv[i]);
    try {
        (*static_cast<Tk::Komanda*>(dannye))(argumenty);
    } catch (const std::exception& e) {
        log(std::string("tk: ") + argv[0] + ": " + e.what());
        return TCL_ERROR;
    }
    return TCL_OK;
}

void gotovo(void* dannye, int) {
    try {
        (*static_cast<std::function<void()>*>(dannye))();
    } catch (const std::exception& e) {
        log(std::string("tk: ") + e.what());
    }
}

}  // namespace

bool est_tk() {
    return zagruzit_tk() != nullptr;
}

Tk::Tk(const std::string& imya) : b_(zagruzit_tk()) {
    if (b_ == nullptr) {
        oshibka_ = "нет библиотек Tcl/Tk";
        return;
    }
    i_ = b_->Tcl_CreateInterp();
    if (i_ == nullptr) {
        oshibka_ = "интерпретатор не создан";
        return;
    }
    // Tk names the application (and its class) after argv0.
    b_->Tcl_SetVar(i_, "argv0", imya.c_str(), TCL_GLOBAL_ONLY);
    if (b_->Tcl_Init(i_) != TCL_OK || b_->Tk_Init(i_) != TCL_OK) {
        oshibka_ = b_->Tcl_GetStringResult(i_);
        b_->Tcl_DeleteInterp(i_);
        i_ = nullptr;
        return;
    }
    // No other program on the display may run scripts in this one.
    vypolnit("catch {rename send {}}");
}

Tk::~Tk() {
    for (const auto& [d, f] : sledim_) b_->Tcl_DeleteFileHandler(d);
    if (i_ != nullptr) b_->Tcl_DeleteInterp(i_);
}

void Tk::zadat(const char* imya, const std::string& v) {
    b_->Tcl_SetVar(i_, imya, v.c_str(), TCL_GLOBAL_ONLY);
}

std::string Tk::vzyat(const char* imya) {
    const char* v = b_->Tcl_GetVar(i_, imya, TCL_GLOBAL_ONLY);
    return v == nullptr ? std::string() : std::string(v);
}

bool Tk::vypolnit(const char* skript) {
    if (b_->Tcl_EvalEx(i_, skript, -1, TCL_GLOBAL_ONLY) == TCL_OK) return true;
    log("tk: " + std::string(b_->Tcl_GetStringResult(i_)));
    return false;
}

std::string Tk::vychislit(const std::string& skript) {
    if (!vypolnit(skript)) return "";
    return b_->Tcl_GetStringResult(i_);
}

void Tk::komanda(const char* imya, Komanda f) {
    komandy_.push_back(std::make_unique<Komanda>(std::move(f)));
    b_->Tcl_CreateCommand(i_, imya, vyzvat, komandy_.back().get(), nullptr);
}

void Tk::glavnyy_cikl() {
    b_->Tk_MainLoop();
}

void Tk::sledit(int deskriptor, std::function<void()> f) {
    auto& mesto = sledim_[deskriptor];
    mesto = std::make_unique<std::function<void()>>(std::move(f));
    b_->Tcl_CreateFileHandler(deskriptor, TCL_READABLE, gotovo, mesto.get());
}

void Tk::ne_sledit(int deskriptor) {
    const auto it = sledim_.find(deskriptor);
    if (it == sledim_.end()) return;
    b_->Tcl_DeleteFileHandler(deskriptor);
    // The function may be the one running now: it goes with this object.
    otsledili_.push_back(std::move(it->second));
    sledim_.erase(it);
}

std::function<void()> Tk::budilnik(std::function<void()> f) {
    int konci[2];
    if (::pipe2(konci, O_CLOEXEC | O_NONBLOCK) != 0) throw OshibkaOS("tk: труба не открылась");
    // Both ends live as long as the last copy of the wake-up or this object, so that a late wake-up
    // writes into a pipe that is still open; a full pipe already wakes.
    auto truba = std::make_shared<Truba>();
    truba->chitat = Deskriptor(konci[0]);
    truba->pisat = Deskriptor(konci[1]);
    budilniki_.push_back(truba);
    sledit(konci[0], [chitat = konci[0], f = std::move(f)] {
        char musor[64];
        while (::read(chitat, musor, sizeof musor) > 0) {
        }
        f();
    });
    return [truba] {
        const char c = 1;
        if (::write(truba->pisat.rodnoy(), &c, 1) < 0) {
            // full: a wake-up is already waiting
        }
    };
}

}  // namespace talvo
