/*
 * Turns a token into a value fit for storing and back again. The value's prefix tells where the
 * token is: a DPAPI mark precedes base64 of the protected bytes, a store mark precedes a random
 * reference to an entry in the secret store, and a value with neither mark is the token itself.
 * The secret store is used through libsecret in this process or through a separate process that
 * answers by exit code. The command for that process must be set before the system's protection is
 * chosen, because the choice takes a copy.
 */
#include "vhod/sekrety.h"

#include <cstdio>
#include <mutex>
#include <vector>

#include "os/biblioteka.h"
#include "os/zashchita_dannyh.h"
#include "yadro/kripto.h"

#ifdef TALVO_LIBSECRET
#include <libsecret/secret.h>
#endif

namespace talvo {

std::string uuid4() {
    std::string b = sluchaynye_bayty(16);
    // The upper half of byte 6 becomes the version, 4, and the top two bits of byte 8 become 10:
    // 0xAB turns into 0x4B, and 0xFF into 0xBF.
    b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
    b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
    // Holds 32 hex digits, 4 hyphens and the terminating zero.
    char s[37];
    // Read as unsigned, since a negative char would widen to an int that prints as eight digits
    // instead of two.
    const auto* u = reinterpret_cast<const unsigned char*>(b.data());
    std::snprintf(s, sizeof s, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0],
                  u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14],
                  u[15]);
    return s;
}

// ---------------------------------------------------------------- the Secret Service

#ifdef TALVO_LIBSECRET
namespace {

const SecretSchema* shema() {
    static const SecretSchema s = [] {
        // Zero-filling leaves a null name after the one attribute, which is how libsecret finds
        // the end of the list.
        SecretSchema x{};
        x.name = "org.talvo.desktop.Vhod";
        // With this flag lookups match the schema's name too, so renaming the schema would leave
        // entries already saved unfound.
        x.flags = SECRET_SCHEMA_NONE;
        x.attributes[0].name = "ssylka";
        x.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return x;
    }();
    return &s;
}

// The functions of libsecret (and of GLib, which it brings) that the store uses. The library is opened
// at the first use of the store, not at start.
struct TablicaSekretov {
    // The variable arguments are attribute names and values in pairs, closed by a null; the names
    // and types must agree with shema().
    gboolean (*store_sync)(const SecretSchema*, const gchar*, const gchar*, const gchar*, GCancellable*,
                           GError**, ...);
    gchar* (*lookup_sync)(const SecretSchema*, GCancellable*, GError**, ...);
    gboolean (*clear_sync)(const SecretSchema*, GCancellable*, GError**, ...);
    void (*password_free)(gchar*);
    void (*error_free)(GError*);
};

// Talks to libsecret directly. Each operation asks for the table first, so a missing library shows
// up at the first use: storing reports false, removing does nothing and reading throws.
class SecretService final : public Hranilishche {
  public:
    explicit SecretService(std::vector<std::string> imena) : imena_(std::move(imena)) {}

    bool polozhit(const std::string& ssylka, const std::string& sekret) override {
        const TablicaSekretov* t = tablica();
        if (t == nullptr) return false;
        GError* e = nullptr;
        const gboolean ok = t->store_sync(shema(), SECRET_COLLECTION_DEFAULT, "Talvo: вход устройства",
                                          sekret.c_str(), nullptr, &e, "ssylka", ssylka.c_str(), nullptr);
        if (e != nullptr) t->error_free(e);
        return ok != 0;
    }
    std::optional<std::string> vzyat(const std::string& ssylka) override {
        const TablicaSekretov* t = tablica();
        // The reason can be read without the lock, because it is written only during the first
        // tablica() call, which has finished by now.
        if (t == nullptr) throw HranilishcheNeOtvechaet(oshibka_);
        GError* e = nullptr;
        gchar* p = t->lookup_sync(shema(), nullptr, &e, "ssylka", ssylka.c_str(), nullptr);
        if (e != nullptr) {
            // Not found is no error; an error is a store that could not be asked.
            const std::string prichina = e->message != nullptr ? e->message : "";
            t->error_free(e);
            if (p != nullptr) t->password_free(p);
            throw HranilishcheNeOtvechaet(prichina);
        }
        if (p == nullptr) return std::nullopt;
        // The string is copied out first, because password_free releases libsecret's buffer.
        std::string s(p);
        t->password_free(p);
        return s;
    }
    // Removal is best effort: an error is freed and dropped, and the caller is not told.
    void ubrat(const std::string& ssylka) override {
        const TablicaSekretov* t = tablica();
        if (t == nullptr) return;
        GError* e = nullptr;
        t->clear_sync(shema(), nullptr, &e, "ssylka", ssylka.c_str(), nullptr);
        if (e != nullptr) t->error_free(e);
    }

  private:
    // The table, opened at the first call and kept; null (with the reason in oshibka_) when the
    // library is missing: the store then does not answer, as one without a session bus.
    const TablicaSekretov* tablica() {
        // The lock is held through the whole opening, so a second thread waits for the finished
        // outcome instead of seeing a half-made one.
        std::lock_guard<std::mutex> z(zamok_);
        if (!popytka_) {
            // Set before the attempt, so a failure is remembered too and this object does not look
            // for the library again.
            popytka_ = true;
            Biblioteka b = Biblioteka::otkryt(imena_);
            // Filled locally and copied to the member only when every function was found, so
            // callers cannot get a table with gaps.
            TablicaSekretov t{};
            b.vzyat(t.store_sync, "secret_password_store_sync");
            b.vzyat(t.lookup_sync, "secret_password_lookup_sync");
            b.vzyat(t.clear_sync, "secret_password_clear_sync");
            b.vzyat(t.password_free, "secret_password_free");
            b.vzyat(t.error_free, "g_error_free");
            if (!b) {
                oshibka_ = "libsecret не загрузилась (" + b.oshibka() + ")";
            } else if (!b.nedostayet().empty()) {
                oshibka_ = b.imya() + ": нет функции " + b.nedostayet().front();
            } else {
                // GLib's threads stay for the rest of the process: so does the library.
                b.ostavit_navsegda();
                tablica_ = t;
            }
        }
        // The pointer stays good for the object's life, as the table is assigned at most once.
        return tablica_ ? &*tablica_ : nullptr;
    }

    std::vector<std::string> imena_;
    std::mutex zamok_;
    bool popytka_ = false;
    std::optional<TablicaSekretov> tablica_;
    std::string oshibka_;
};

}  // namespace

std::shared_ptr<Hranilishche> hranilishche_sekretov(const std::vector<std::string>& imena) {
    // Only the names are kept here; a non-null result does not mean that the store will answer.
    return std::make_shared<SecretService>(imena);
}
#else
std::shared_ptr<Hranilishche> hranilishche_sekretov(const std::vector<std::string>&) {
    return nullptr;
}
#endif

// ---------------------------------------------------------------- the store in a process of its own

namespace {

// Passes each operation to a separate process: the action and the reference become the last two
// arguments, while the secret goes in as input and so stays out of the command line. The exit
// codes are those of sluzhit_hranilishchu.
class HranilishcheVProcesse final : public Hranilishche {
  public:
    HranilishcheVProcesse(std::vector<std::string> komanda, ZapustitHranilishche zapustit)
        : komanda_(std::move(komanda)), zapustit_(std::move(zapustit)) {}

    bool polozhit(const std::string& ssylka, const std::string& sekret) override {
        return vyzvat("polozhit", ssylka, sekret).kod == 0;
    }
    std::optional<std::string> vzyat(const std::string& ssylka) override {
        ItogProgrammy itog = vyzvat("vzyat", ssylka, "");
        // Code 0 means the output is the secret, 1 that there is no such entry, and 2 that the
        // output is the reason the store did not answer. Other codes are explained by the flags
        // below, or reported as they are.
        if (itog.kod == 0) return std::move(itog.vyvod);
        if (itog.kod == 1) return std::nullopt;
        if (itog.kod == 2) throw HranilishcheNeOtvechaet(itog.vyvod);
        if (itog.prervan)
            throw HranilishcheNeOtvechaet("хранилище не ответило за " +
                                          std::to_string(static_cast<int>(SROK_HRANILISHCHA_S)) + " с");
        if (itog.lishnee)
            throw HranilishcheNeOtvechaet("процесс хранилища: ответ длиннее " +
                                          std::to_string(PREDEL_OTVETA_HRANILISHCHA) + " байт");
        throw HranilishcheNeOtvechaet("процесс хранилища: код " + std::to_string(itog.kod));
    }
    void ubrat(const std::string& ssylka) override { vyzvat("ubrat", ssylka, ""); }

  private:
    // The code of a process that wrote past the cap counts for nothing, whatever it was.
    ItogProgrammy vyzvat(const char* deystvie, const std::string& ssylka, const std::string& vhod) const {
        std::vector<std::string> argv = komanda_;
        argv.emplace_back(deystvie);
        argv.push_back(ssylka);
        ItogProgrammy itog = zapustit_(argv, vhod);
        // The size is checked besides the flag, because the runner is supplied from outside. Code
        // -1 with the output cleared keeps a cut-off secret from passing for a whole one, and
        // sends vzyat past its checks for 0, 1 and 2.
        if (itog.lishnee || itog.vyvod.size() > PREDEL_OTVETA_HRANILISHCHA) {
            itog.lishnee = true;
            itog.kod = -1;
            itog.vyvod.clear();
        }
        return itog;
    }

    std::vector<std::string> komanda_;
    ZapustitHranilishche zapustit_;
};

std::mutex zamok_komandy;
// Returns a reference to shared state, so zamok_komandy must be held for as long as the reference
// is used.
std::vector<std::string>& komanda_hranilishcha() {
    static std::vector<std::string> k;
    return k;
}

}  // namespace

std::shared_ptr<Hranilishche> hranilishche_v_processe(std::vector<std::string> komanda,
                                                      ZapustitHranilishche zapustit) {
    return std::make_shared<HranilishcheVProcesse>(std::move(komanda), std::move(zapustit));
}

// The serving side of HranilishcheVProcesse: runs one action on the given store and returns the
// exit code that class expects. An unknown action gives 64. The output is filled only by vzyat,
// with the secret for 0 or the reason for 2.
int sluzhit_hranilishchu(Hranilishche& h, const std::string& deystvie, const std::string& ssylka,
                         const std::string& vhod, std::string& vyvod) {
    if (deystvie == "polozhit") return h.polozhit(ssylka, vhod) ? 0 : 1;
    if (deystvie == "ubrat") {
        h.ubrat(ssylka);
        return 0;
    }
    if (deystvie != "vzyat") return 64;
    try {
        const std::optional<std::string> s = h.vzyat(ssylka);
        if (!s) return 1;
        vyvod = *s;
        return 0;
    } catch (const HranilishcheNeOtvechaet& e) {
        vyvod = e.what();
        return 2;
    }
}

// Affects later calls of zashchita_sistemy only; protections already made keep the command they
// copied. An empty command means using the store in this process.
void hranilishche_cherez(std::vector<std::string> komanda) {
    std::lock_guard<std::mutex> z(zamok_komandy);
    komanda_hranilishcha() = std::move(komanda);
}

ZashchitaHranilishchem::ZashchitaHranilishchem(std::shared_ptr<Hranilishche> h, Log zhurnal)
    : h_(std::move(h)), zhurnal_(std::move(zhurnal)) {}

std::string ZashchitaHranilishchem::zashchitit(const std::string& token) {
    if (token.empty()) return token;
    if (h_) {
        // Every call makes a new reference, so protecting a new token leaves the earlier entry in
        // place until zabyt is given the earlier value.
        const std::string ssylka = uuid4();
        if (h_->polozhit(ssylka, token)) return METKA_HRANILISHCHA + ssylka;
    }
    if (zhurnal_) zhurnal_("вход: хранилище секретов не ответило — токен продления в файле (права 0600)");
    // The unmarked token comes back from dostat unchanged, so the fallback needs no record of its
    // own.
    return token;
}

std::string ZashchitaHranilishchem::dostat(const std::string& znachenie) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (znachenie.rfind(METKA_DPAPI, 0) == 0) throw TokenNeChitaetsya("токен защищён DPAPI другой системы");
    if (znachenie.rfind(METKA_HRANILISHCHA, 0) == 0) {
        const std::string ssylka = znachenie.substr(std::string(METKA_HRANILISHCHA).size());
        // A missing store and a missing entry both end in the exception below, whereas a store
        // that does not answer throws its own from vzyat, which passes through.
        std::optional<std::string> t = h_ ? h_->vzyat(ssylka) : std::nullopt;
        if (!t) throw TokenNeChitaetsya("хранилище секретов не отдало токен продления");
        return *t;
    }
    return znachenie;
}

void ZashchitaHranilishchem::zabyt(const std::string& znachenie) {
    // Only a marked value has an entry to remove; for a bare token there is nothing to do.
    if (h_ && znachenie.rfind(METKA_HRANILISHCHA, 0) == 0) {
        h_->ubrat(znachenie.substr(std::string(METKA_HRANILISHCHA).size()));
    }
}

// The two transformations must undo each other: dostat applies the second to what the first
// produced.
ZashchitaDpapi::ZashchitaDpapi(Preobrazovat zashchitit, Preobrazovat snyat)
    : zashchitit_(std::move(zashchitit)), snyat_(std::move(snyat)) {}

std::string ZashchitaDpapi::zashchitit(const std::string& token) {
    if (token.empty()) return token;
    auto r = zashchitit_(token);
    // There is no fallback to a bare token here: a refusal is thrown to the caller.
    if (!r) throw std::runtime_error("DPAPI отказал");
    return METKA_DPAPI + base64(*r);
}

std::string ZashchitaDpapi::dostat(const std::string& znachenie) {
    if (znachenie.rfind(METKA_DPAPI, 0) == 0) {
        auto b = iz_base64(znachenie.substr(std::string(METKA_DPAPI).size()));
        // Damaged base64 and a refused unprotect lead to the same exception.
        std::optional<std::string> t = b ? snyat_(*b) : std::nullopt;
        if (!t) throw TokenNeChitaetsya("DPAPI отказал");
        return *t;
    }
    if (znachenie.rfind(METKA_HRANILISHCHA, 0) == 0)
        throw TokenNeChitaetsya("токен в хранилище секретов другой системы");
    return znachenie;
}

std::shared_ptr<Zashchita> zashchita_sistemy(const Log& zhurnal) {
    // Windows protects the token for the account itself; the Linux desktop keeps it in its secret store.
    if (os::est_zashchita_dannyh())
        return std::make_shared<ZashchitaDpapi>(os::zashchitit_dannye, os::snyat_zashchitu);
    std::vector<std::string> komanda;
    {
        // The command is copied under the lock, which is released before anything else is built.
        std::lock_guard<std::mutex> z(zamok_komandy);
        komanda = komanda_hranilishcha();
    }
    std::shared_ptr<Hranilishche> h = hranilishche_sekretov();
    // A null store means a build without libsecret, and then the command is ignored as well.
    // Otherwise the in-process store is replaced before its first use, so this process does not
    // open the library for it.
    if (h && !komanda.empty())
        h = hranilishche_v_processe(std::move(komanda),
                                    [](const std::vector<std::string>& argv, const std::string& vhod) {
                                        // The time limit and the output cap are fixed here; they
                                        // are the same constants that vzyat names in its messages.
                                        return zapustit(argv, okruzhenie_processa(), vhod,
                                                        SROK_HRANILISHCHA_S, PREDEL_OTVETA_HRANILISHCHA);
                                    });
    return std::make_shared<ZashchitaHranilishchem>(h, zhurnal);
}

}  // namespace talvo
