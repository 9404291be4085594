// The X11 clipboard: the client as the owner of CLIPBOARD, reading the person's clipboard whole, and
// the holder process that keeps serving it after the client quits.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>

#include "os/imya_potoka.h"
#include "os/posix/bez_pereryva.h"
#include "sloy/x11/x11.h"
#include "sloy/x11/x11_vnutri.h"
#include "yadro/obshchee.h"
#include "yadro/utf8.h"

namespace talvo::x11 {

namespace {

// Owns the X clipboard, reads other programs' content, and passes its own on to a child process at
// quit. Callers and an event thread share one connection under zamok_; signaly_ guards the flags
// and the last answer, and where both are taken zamok_ comes first. A reading call sends a
// request, lets zamok_ go and sleeps on cv_ until the event thread has fetched the answer. Serving
// runs the other way: set stores the content in moy_ and claims the selection, then the event
// thread answers requests from it. After a successful otdat the event thread ends and the holder,
// which runs the same class, serves instead.
const char* const SLUZHEBNYE[] = {"TARGETS", "MULTIPLE",         "TIMESTAMP",      "SAVE_TARGETS",
                                  "DELETE",  "INSERT_SELECTION", "INSERT_PROPERTY"};
// Matched exactly and in this case. A "text/plain" with parameters is not listed here, as
// tekstovaya_cel recognises it by its prefix.
const char* const TEKSTOVYE[] = {"UTF8_STRING", "STRING", "TEXT", "COMPOUND_TEXT", "text/plain"};

// The text in Latin-1, every other character as "?".
std::string v_latin1(const std::string& s) {
    std::string r;
    // Works on code points, not bytes: "é" takes two bytes in UTF-8 and becomes the single byte
    // 0xE9, while a Cyrillic letter lies above 0xFF and becomes one "?".
    for (char32_t c : utf8::razobrat(s)) r += c <= 0xFF ? static_cast<char>(c) : '?';
    return r;
}

// Bytes per item as Xlib keeps them in memory, not as they travel: format 32 items are C longs, so
// 8 bytes each on a 64-bit system. For an unknown format the result is 0, which prochitat takes as
// an incomplete answer.
size_t razmer_elementa(int format) {
    switch (format) {
        case 8:
            return 1;
        case 16:
            return sizeof(short);
        case 32:
            return sizeof(long);
        default:
            return 0;
    }
}

// The clipboard managers' convention (Klipper, CopyQ): a content that answers this target with
// "secret" is never kept in their history.
const char* const PODSKAZKA_MENEDZHERAM = "x-kde-passwordManagerHint";

// Xlib calls this when the connection to the server is lost. _exit ends the process at once,
// without running exit handlers or static destructors; derzhatel_bufera installs it for the
// holder.
int vyyti_tiho(Display*) {
    ::_exit(0);
}

}  // namespace

bool BuferX::tekstovaya_cel(const std::string& imya) {
    for (const char* t : TEKSTOVYE) {
        if (imya == t) return true;
    }
    // The prefix is compared in lower case, so "TEXT/PLAIN;charset=utf-8" counts as text too. The
    // semicolon is part of the prefix, so a name that merely begins with "text/plain" does not
    // pass.
    std::string m = imya;
    m = malenkimi_ascii(m);
    return m.rfind("text/plain;", 0) == 0;
}

// Unpacks a TARGETS answer. Nothing means the answer is not a list of atoms, which differs from an
// empty list. Three targets need 3 * sizeof(long) bytes, 24 on a 64-bit system.
std::optional<std::vector<unsigned long>> BuferX::atomy_otveta(const Otvet& o) {
    if (o.vid != Otvet::Est || o.tip != XA_ATOM || o.format != 32) return std::nullopt;
    std::vector<unsigned long> r(o.chislo);
    if (o.bayty.size() < o.chislo * sizeof(long)) return std::nullopt;
    std::memcpy(r.data(), o.bayty.data(), o.chislo * sizeof(long));
    return r;
}

// The atoms are all looked up before the thread starts and atomy_ is not changed afterwards, which
// is why other methods read it without zamok_. A name used with atomy_.at must be added here, or
// at throws.
BuferX::BuferX() {
    const BibliotekaX& x = lib();
    d_ = otkryt();
    // Never mapped here: the window exists to own the selection and to receive the answers to our
    // own requests.
    okno_ = x.XCreateSimpleWindow(d_, x.XDefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    for (const char* a : {"CLIPBOARD", "UTF8_STRING", "TEXT", "INCR", "TALVO_BUFER", PODSKAZKA_MENEDZHERAM})
        atomy_[a] = atom(d_, a);
    for (const char* a : SLUZHEBNYE) atomy_[a] = atom(d_, a);
    atomy_["STRING"] = XA_STRING;
    x.XSync(d_, 0);
    // Non-blocking, so that neither a write to a full counter nor a read of an empty one can hold
    // up a thread.
    budilnik_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (budilnik_ < 0) {
        // errno is saved first because the calls below may change it. The destructor does not run
        // for a constructor that throws, so the connection is closed by hand.
        const int oshibka = errno;
        zabyt(d_);
        x.XCloseDisplay(d_);
        throw talvo::OshibkaOS("eventfd: " + std::string(std::strerror(oshibka)));
    }
    // Started last: cikl uses the connection, the atoms and the eventfd from its first pass.
    potok_ = std::thread([this] { cikl(); });
}

// The order matters. stop_ is set before the wake-up, else the thread could look at it too early
// and sleep on without a limit; the eventfd and the connection are closed only after the join, as
// the thread uses both.
BuferX::~BuferX() {
    stop_ = true;
    razbudit();
    if (potok_.joinable()) potok_.join();
    ::close(budilnik_);
    std::lock_guard<std::mutex> z(zamok_);
    if (d_ != nullptr) {
        zabyt(d_);
        lib().XCloseDisplay(d_);
    }
}

// The body runs before the members are destroyed, so the wake-up is sent with zamok_ still held.
// It is not lost: the counter stays up until the event thread reads it, and the thread then waits
// for the lock.
BuferX::Zamok::~Zamok() {
    b_.razbudit();
}

// Wake-ups add up in the counter, and one read sets it back to zero, so several calls in a row may
// cost the event thread a single pass.
void BuferX::razbudit() {
    const uint64_t odin = 1;
    // A full counter already wakes the thread; nothing else can fail here.
    [[maybe_unused]] const ssize_t n =
        talvo::bez_pereryva([&] { return ::write(budilnik_, &odin, sizeof odin); });
}

// Call with zamok_ held, which guards otdan_. After the hand-over no event thread is left to
// receive an answer, so a request could only run into its timeout.
void BuferX::proverit_otdan() {
    if (otdan_) throw talvo::OshibkaOS("буфер отдан держателю — Talvo выходит");
}

// These targets belong to the protocol and are not content. Some ask the owner to act, as DELETE
// does, so a snapshot must not request them.
bool BuferX::sluzhebnaya(unsigned long a) {
    for (const char* s : SLUZHEBNYE) {
        if (atomy_.at(s) == a) return true;
    }
    return false;
}

// Takes zamok_ itself, so a caller must not hold it: the mutex is not recursive. An atom keeps its
// name as long as the server runs, so names are cached; a failed lookup is cached as an empty
// name.
std::string BuferX::imya_atoma(unsigned long a) {
    Zamok z(*this);
    if (auto it = imena_.find(a); it != imena_.end()) return it->second;
    std::string imya;
    if (char* p = lib().XGetAtomName(d_, a)) {
        imya = p;  // Latin-1 bytes as they are
        lib().XFree(p);
    }
    vzyat_oshibki(d_);
    imena_[a] = imya;
    return imya;
}

void BuferX::cikl() {
    nazvat_potok("bufer-x");
    const BibliotekaX& x = lib();
    const int fd = x.XConnectionNumber(d_);
    while (!stop_) {
        {
            std::lock_guard<std::mutex> z(zamok_);
            // Set by otdat: the holder owns the clipboard now, and this thread has nothing left to
            // serve.
            if (otdan_) return;
            // The queue is emptied before the sleep, because events Xlib has already read no
            // longer make the descriptor readable. XPending also flushes requests that are still
            // buffered.
            while (x.XPending(d_) > 0) {
                XEvent e{};
                x.XNextEvent(d_, &e);
                obrabotat(&e);
            }
        }
        // Asleep until the server sends something or another thread has used the connection: the
        // clipboard keeps no timers of its own.
        pollfd p[2] = {{fd, POLLIN, 0}, {budilnik_, POLLIN, 0}};
        // Waits without zamok_, so callers can use the connection meanwhile.
        if (talvo::bez_pereryva([&] { return ::poll(p, 2, -1); }) < 0) return;
        if ((p[1].revents & POLLIN) != 0) {
            // Reading resets the counter; left up, it would make every later poll return at once.
            uint64_t skolko = 0;
            [[maybe_unused]] const ssize_t n = ::read(budilnik_, &skolko, sizeof skolko);
        }
    }
}

// Runs on the event thread with zamok_ held by cikl. It must not call sprosit or anything else
// that takes that lock or waits for an answer.
void BuferX::obrabotat(void* sobytie) {
    auto* e = static_cast<XEvent*>(sobytie);
    if (e->type == SelectionClear) {
        if (e->xselectionclear.selection == atomy_.at("CLIPBOARD")) {
            moy_ = std::monostate{};
            std::lock_guard<std::mutex> z(signaly_);
            poteryan_ = true;
            cv_.notify_all();
        }
    } else if (e->type == SelectionNotify) {
        const XSelectionEvent& s = e->xselection;
        if (s.requestor != okno_) return;
        // Read even when the answer turns out to be late: prochitat also deletes the property,
        // which the next request will use again. It is done before signaly_ is taken, so that
        // waiting threads are not held up by a round trip to the server.
        Otvet o = prochitat(s.property);
        std::lock_guard<std::mutex> z(signaly_);
        if (s.target != zhdu_cel_) return;  // a late answer to a request already given up
        posledniy_ = std::move(o);
        est_otvet_ = true;
        cv_.notify_all();
    } else if (e->type == SelectionRequest) {
        otvetit(&e->xselectionrequest, true);
    }
}

// The order is fixed by the protocol: first the data go into the requestor's property, then
// SelectionNotify tells it to look. Call with zamok_ held.
void BuferX::otvetit(void* zapros, bool signalit) {
    const auto* r = static_cast<XSelectionRequestEvent*>(zapros);
    const BibliotekaX& x = lib();
    // Old clients may leave the property empty; the convention is then to use the target atom as
    // the property's name.
    const Atom svoystvo = r->property != 0 ? r->property : r->target;
    bool otdali = false;
    bool vzyato = false;
    auto zapisat = [&](Atom tip, int format, const void* dannye, size_t chislo) {
        x.XChangeProperty(d_, r->requestor, svoystvo, tip, format, PropModeReplace,
                          static_cast<const unsigned char*>(dannye), static_cast<int>(chislo));
        otdali = true;
    };
    if (r->selection == atomy_.at("CLIPBOARD")) {
        // A snapshot is replayed with the types and formats it was taken with. Serving it never
        // sets vzyato, so zhdat_zabora reports the taking of a text, not of a snapshot.
        if (const auto* sn = std::get_if<std::shared_ptr<const Snimok>>(&moy_)) {
            if (r->target == atomy_.at("TARGETS")) {
                // TARGETS is put back by hand, since snyat leaves the protocol's targets out of
                // celi.
                std::vector<long> celi{static_cast<long>(atomy_.at("TARGETS"))};
                for (const auto& [a, c] : (*sn)->celi) celi.push_back(static_cast<long>(a));
                zapisat(XA_ATOM, 32, celi.data(), celi.size());
            } else {
                for (const auto& [a, c] : (*sn)->celi) {
                    if (a == r->target) {
                        zapisat(c.tip, c.format, c.bayty.data(), c.chislo);
                        break;
                    }
                }
            }
        } else if (const auto* t = std::get_if<std::string>(&moy_)) {
            // The dictation is ours only for the moment of the paste: clipboard managers leave it out.
            if (r->target == atomy_.at("TARGETS")) {
                const long celi[] = {static_cast<long>(atomy_.at("TARGETS")),
                                     static_cast<long>(atomy_.at("UTF8_STRING")),
                                     static_cast<long>(atomy_.at("TEXT")), static_cast<long>(XA_STRING),
                                     static_cast<long>(atomy_.at(PODSKAZKA_MENEDZHERAM))};
                zapisat(XA_ATOM, 32, celi, 5);
            } else if (r->target == atomy_.at(PODSKAZKA_MENEDZHERAM)) {
                zapisat(XA_STRING, 8, "secret", 6);
            } else if (r->target == atomy_.at("UTF8_STRING") || r->target == atomy_.at("TEXT")) {
                // TEXT leaves the encoding to the owner, so the real type, UTF8_STRING, is
                // reported for it as well.
                zapisat(atomy_.at("UTF8_STRING"), 8, t->data(), t->size());
                vzyato = ot_fokusa(r->requestor);
            } else if (r->target == XA_STRING) {
                const std::string l = v_latin1(*t);
                zapisat(XA_STRING, 8, l.data(), l.size());
                vzyato = ot_fokusa(r->requestor);
            }
        }
    }
    XEvent otvet{};
    otvet.xselection.type = SelectionNotify;
    otvet.xselection.send_event = 1;
    otvet.xselection.display = d_;
    otvet.xselection.requestor = r->requestor;
    otvet.xselection.selection = r->selection;
    otvet.xselection.target = r->target;
    // A zero property is the refusal. Whatever no branch above has answered, MULTIPLE and
    // TIMESTAMP included, ends here, so the requestor gets a reply instead of waiting for one.
    otvet.xselection.property = otdali ? svoystvo : 0;
    otvet.xselection.time = r->time;
    x.XSendEvent(d_, r->requestor, 0, 0, &otvet);
    x.XFlush(d_);
    vzyat_oshibki(d_);  // a requestor that went away meanwhile is no failure of ours
    // Signalled only after the reply has been flushed, so the thread in zhdat_zabora wakes when
    // the data are already on their way.
    if (vzyato && signalit) {
        std::lock_guard<std::mutex> z(signaly_);
        vzyali_ = true;
        cv_.notify_all();
    }
}

// Compares with the windows set recorded, not with the focus at the time of the request. A false
// result withholds nothing: the text has been written already, and only zhdat_zabora is not told.
bool BuferX::ot_fokusa(unsigned long zaprosil) {
    // Nobody had the focus: any request is the paste, as nothing else can be told apart.
    if (fokus_ == NoneWindow) return true;
    const unsigned long maska = maska_klienta(d_);
    return odin_klient(zaprosil, fokus_, maska) || odin_klient(zaprosil, klient_fokusa_, maska);
}

BuferX::Otvet BuferX::prochitat(unsigned long svoystvo) {
    Otvet o;
    if (svoystvo == 0) {
        o.vid = Otvet::Otkaz;
        return o;
    }
    const BibliotekaX& x = lib();
    Atom tip = 0;
    int format = 0;
    unsigned long chislo = 0, ostalos = 0;
    unsigned char* dannye = nullptr;
    // The length is counted in 4-byte units: 262144 / 4 + 1 = 65537 units, or 262148 bytes. A
    // longer value leaves ostalos above zero and is given up as incomplete. The 1 asks the server
    // to delete the property once it has been read to its end.
    const int r = x.XGetWindowProperty(d_, okno_, svoystvo, 0, static_cast<long>(PREDEL_BUFERA / 4 + 1), 1,
                                       AnyPropertyType, &tip, &format, &chislo, &ostalos, &dannye);
    o.vid = Otvet::Nepolnyy;
    const size_t razmer = razmer_elementa(format);
    // INCR announces a transfer in pieces, which is not collected here. An empty value is a proper
    // answer; a missing property comes back with format 0 and so stays incomplete.
    if (r == 0 && tip != atomy_.at("INCR") && ostalos == 0 && razmer != 0 &&
        (dannye != nullptr || chislo == 0)) {
        o.vid = Otvet::Est;
        o.tip = tip;
        o.format = format;
        o.chislo = chislo;
        if (chislo > 0) o.bayty.assign(reinterpret_cast<const char*>(dannye), chislo * razmer);
    }
    if (dannye != nullptr) x.XFree(dannye);
    vzyat_oshibki(d_);
    return o;
}

// Call without zamok_. There is one property, one zhdu_cel_ and one posledniy_, so the class
// handles one request at a time. When the time runs out the result keeps its default, Tishina.
BuferX::Otvet BuferX::sprosit(unsigned long cel, double timeout) {
    {
        Zamok z(*this);
        proverit_otdan();
        {
            // Prepared before the request goes out, so the answer finds its target already noted
            // and an older answer cannot be mistaken for it.
            std::lock_guard<std::mutex> s(signaly_);
            est_otvet_ = false;
            zhdu_cel_ = cel;
        }
        const BibliotekaX& x = lib();
        x.XConvertSelection(d_, atomy_.at("CLIPBOARD"), cel, atomy_.at("TALVO_BUFER"), okno_, CurrentTime);
        x.XFlush(d_);
    }
    // zamok_ has been released by now; the event thread needs it to read the answer this wait is
    // for.
    std::unique_lock<std::mutex> s(signaly_);
    Otvet o;
    if (cv_.wait_for(s, std::chrono::duration<double>(timeout), [this] { return est_otvet_; }))
        o = posledniy_;
    // No request is in flight any more, so an answer that still arrives matches nothing and is
    // dropped.
    zhdu_cel_ = 0;
    return o;
}

// All or nothing: a target the owner lists but refuses is skipped, while one that is incomplete or
// silent makes the whole snapshot fail, as a partial copy would lose content when put back. The
// timeout applies to each request, not to the whole.
std::shared_ptr<const Snimok> BuferX::snyat(double timeout,
                                            std::optional<std::vector<unsigned long>> spisok) {
    if (!spisok) {
        spisok = atomy_otveta(sprosit(atomy_.at("TARGETS"), timeout));
        if (!spisok) return nullptr;
    }
    auto sn = std::make_shared<Snimok>();
    std::set<unsigned long> byli;
    size_t vsego = 0;
    for (unsigned long a : *spisok) {
        if (!byli.insert(a).second || sluzhebnaya(a)) continue;
        Otvet o = sprosit(a, timeout);
        if (o.vid == Otvet::Otkaz) continue;
        if (o.vid != Otvet::Est) return nullptr;
        vsego += o.bayty.size();
        // The limit is on the sum over all targets, in Xlib's form: 1000 items of format 32 count
        // as 8000 bytes on a 64-bit system.
        if (vsego > PREDEL_BUFERA) return nullptr;
        sn->celi.push_back({a, Snimok::Cel{o.tip, o.format, o.chislo, std::move(o.bayty)}});
    }
    if (sn->celi.empty()) return nullptr;
    return sn;
}

// Plain text is returned as text, anything richer as a snapshot. With UTF8_STRING and STRING on
// offer the text is enough; add text/html and everything is taken, so that the formatting
// survives.
std::optional<talvo::Soderzhimoe> BuferX::get(double timeout) {
    {
        Zamok z(*this);
        proverit_otdan();
        const Window vladelec = lib().XGetSelectionOwner(d_, atomy_.at("CLIPBOARD"));
        if (vladelec == NoneWindow) return talvo::Soderzhimoe{};
        // Our own content comes straight from moy_, with no request through the server.
        if (vladelec == okno_) {
            if (const auto* sn = std::get_if<std::shared_ptr<const Snimok>>(&moy_))
                return talvo::Soderzhimoe{"", *sn};
            if (const auto* t = std::get_if<std::string>(&moy_)) return talvo::Soderzhimoe::iz_teksta(*t);
            return talvo::Soderzhimoe{};
        }
    }
    // A failed snapshot must become "nothing": an empty Soderzhimoe would say that the clipboard
    // is empty.
    auto kak_snimok = [](std::shared_ptr<const Snimok> sn) -> std::optional<talvo::Soderzhimoe> {
        if (!sn) return std::nullopt;
        return talvo::Soderzhimoe{"", std::move(sn)};
    };
    const Otvet celi = sprosit(atomy_.at("TARGETS"), timeout);
    // A refusal of TARGETS is let through, since an owner that cannot list its targets may still
    // give UTF8_STRING below.
    if (celi.vid == Otvet::Nepolnyy || celi.vid == Otvet::Tishina) return std::nullopt;
    if (celi.vid == Otvet::Est) {
        if (auto spisok = atomy_otveta(celi)) {
            for (unsigned long a : *spisok) {
                // One target that is not text decides it. The list is passed on, so TARGETS is not
                // asked for twice.
                if (!sluzhebnaya(a) && !tekstovaya_cel(imya_atoma(a)))
                    return kak_snimok(snyat(timeout, spisok));
            }
        }
    }
    const Otvet t = sprosit(atomy_.at("UTF8_STRING"), timeout);
    // The owner is there but gives no UTF-8; whatever else it lists is kept as a snapshot.
    if (t.vid == Otvet::Otkaz) return kak_snimok(snyat(timeout, std::nullopt));
    if (t.vid != Otvet::Est || t.format != 8 || !utf8::veren(t.bayty)) return std::nullopt;
    return talvo::Soderzhimoe::iz_teksta(t.bayty);
}

bool BuferX::set(const talvo::Soderzhimoe& s) {
    Zamok z(*this);
    if (otdan_) return false;
    if (s.snimok) {
        // A snapshot of another kind than this class makes cannot be served; it is refused before
        // moy_ is touched.
        auto sn = std::dynamic_pointer_cast<const Snimok>(s.snimok);
        if (!sn) return false;
        moy_ = sn;
    } else {
        moy_ = s.tekst;
    }
    {
        // Reset before the claim, so that zhdat_zabora and zhdat_poteri, called after set, report
        // on this content and not on the one before.
        std::lock_guard<std::mutex> g(signaly_);
        vzyali_ = false;
        poteryan_ = false;
    }
    const BibliotekaX& x = lib();
    // The paste about to be pressed goes to the window that has the focus now; a clipboard manager
    // that fetches at every change of owner is another application.
    fokus_ = fokus(d_);
    klient_fokusa_ = klient_okna(d_, fokus_);
    vzyat_oshibki(d_);
    x.XSetSelectionOwner(d_, atomy_.at("CLIPBOARD"), okno_, CurrentTime);
    // The claim itself brings no reply, so success is known only by asking who the owner is.
    const bool ok = x.XGetSelectionOwner(d_, atomy_.at("CLIPBOARD")) == okno_;
    x.XFlush(d_);
    vzyat_oshibki(d_);
    return ok;
}

bool BuferX::clear() {
    Zamok z(*this);
    if (otdan_) return false;
    moy_ = std::monostate{};
    const BibliotekaX& x = lib();
    // Ownership is given up only while it is ours, so content another program has put there since
    // is left alone.
    if (x.XGetSelectionOwner(d_, atomy_.at("CLIPBOARD")) == okno_) {
        x.XSetSelectionOwner(d_, atomy_.at("CLIPBOARD"), NoneWindow, CurrentTime);
    }
    x.XFlush(d_);
    vzyat_oshibki(d_);
    return true;
}

bool BuferX::zhdat_zabora(double s) {
    std::unique_lock<std::mutex> z(signaly_);
    // The wait is at least one second: 0.2 is raised to 1.0. If the text was taken before this
    // call, the predicate holds at once.
    if (!cv_.wait_for(z, std::chrono::duration<double>(std::max(s, 1.0)), [this] { return vzyali_; }))
        return false;
    // Released for the pause, since the event thread needs signaly_ to report a second request.
    z.unlock();
    // Room for a second request of the same paste.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return true;
}

namespace {

// Lowest byte first, always 8 bytes: 258 is written as 2, 1 and six zeros.
void dopisat_chislo(std::string& r, uint64_t n) {
    for (int i = 0; i < 8; ++i) r += static_cast<char>((n >> (8 * i)) & 0xFF);
}

// Reads a number at p; false when the bytes end first.
bool prochitat_chislo(const std::string& b, size_t& p, uint64_t& n) {
    // p must not be past the end, or the unsigned difference would wrap; on false neither p nor n
    // has changed.
    if (b.size() - p < 8) return false;
    n = 0;
    // The step through unsigned char keeps a byte such as 0xFF from being sign-extended over the
    // higher bytes.
    for (int i = 0; i < 8; ++i) n |= static_cast<uint64_t>(static_cast<unsigned char>(b[p + i])) << (8 * i);
    p += 8;
    return true;
}

// Writes all of the bytes; false when the reader went away.
bool zapisat_vse(int fd, const std::string& b) {
    // A pipe may accept only part of the content at a time, so writing goes on from where the last
    // call stopped.
    for (size_t p = 0; p < b.size();) {
        const ssize_t n = talvo::bez_pereryva([&] { return ::write(fd, b.data() + p, b.size() - p); });
        if (n <= 0) return false;
        p += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// A text: "T" and its bytes. A snapshot: "S", then for each target its atom, type, format, item
// count and byte count as 8-byte little-endian numbers, and its bytes (atoms are the server's, the
// same on every connection).
std::string BuferX::v_bayty(const talvo::Soderzhimoe& s) {
    if (!s.snimok) return "T" + s.tekst;
    auto sn = std::dynamic_pointer_cast<const Snimok>(s.snimok);
    // Empty bytes are no valid content: iz_baytov turns them into nothing.
    if (!sn) return {};
    std::string r = "S";
    for (const auto& [a, c] : sn->celi) {
        dopisat_chislo(r, a);
        dopisat_chislo(r, c.tip);
        dopisat_chislo(r, static_cast<uint64_t>(c.format));
        dopisat_chislo(r, c.chislo);
        dopisat_chislo(r, c.bayty.size());
        r += c.bayty;
    }
    return r;
}

std::optional<talvo::Soderzhimoe> BuferX::iz_baytov(const std::string& b) {
    if (b.empty()) return std::nullopt;
    if (b[0] == 'T') return talvo::Soderzhimoe::iz_teksta(b.substr(1));
    if (b[0] != 'S') return std::nullopt;
    auto sn = std::make_shared<Snimok>();
    for (size_t p = 1; p < b.size();) {
        uint64_t a = 0, tip = 0, format = 0, chislo = 0, dlina = 0;
        if (!prochitat_chislo(b, p, a) || !prochitat_chislo(b, p, tip) || !prochitat_chislo(b, p, format) ||
            !prochitat_chislo(b, p, chislo) || !prochitat_chislo(b, p, dlina) || b.size() - p < dlina)
            return std::nullopt;
        // Xlib will later read chislo items of this format from bayty, so the two lengths must
        // agree: 3 items of format 32 need 24 bytes on a 64-bit system.
        if (razmer_elementa(static_cast<int>(format)) * chislo != dlina) return std::nullopt;
        sn->celi.push_back({a, Snimok::Cel{tip, static_cast<int>(format), chislo, b.substr(p, dlina)}});
        p += dlina;
    }
    if (sn->celi.empty()) return std::nullopt;
    return talvo::Soderzhimoe{"", std::move(sn)};
}

void BuferX::zhdat_poteri() {
    std::unique_lock<std::mutex> z(signaly_);
    cv_.wait(z, [this] { return poteryan_; });
}

// zamok_ is held from the ownership check to the end, so moy_ cannot change while it is being
// handed over. Nothing is returned when there is no content of ours to pass on; a holder that
// fails to start or to take over is an exception.
std::optional<int> BuferX::otdat() {
    Zamok z(*this);
    if (otdan_ || std::holds_alternative<std::monostate>(moy_)) return std::nullopt;
    if (lib().XGetSelectionOwner(d_, atomy_.at("CLIPBOARD")) != okno_) return std::nullopt;
    talvo::Soderzhimoe s;
    if (const auto* sn = std::get_if<std::shared_ptr<const Snimok>>(&moy_))
        s.snimok = *sn;
    else
        s.tekst = std::get<std::string>(moy_);
    const std::string bayty = v_bayty(s);

    // This program again, started by exec: nothing of this multi-threaded process is inherited but
    // the two pipes and a null standard error.
    int vhod[2], vyhod[2];
    // Close-on-exec keeps the pipe ends themselves out of the child. The copies that dup2 makes as
    // descriptors 0 and 1 do not carry the flag and stay open.
    if (::pipe2(vhod, O_CLOEXEC) != 0)
        throw talvo::OshibkaOS(std::string("буфер: pipe: ") + std::strerror(errno));
    talvo::Deskriptor vhod_chitat(vhod[0]), vhod_pisat(vhod[1]);
    if (::pipe2(vyhod, O_CLOEXEC) != 0)
        throw talvo::OshibkaOS(std::string("буфер: pipe: ") + std::strerror(errno));
    talvo::Deskriptor vyhod_chitat(vyhod[0]), vyhod_pisat(vyhod[1]);
    posix_spawn_file_actions_t deystviya;
    posix_spawnattr_t svoystva;
    posix_spawn_file_actions_init(&deystviya);
    posix_spawn_file_actions_adddup2(&deystviya, vhod[0], 0);
    posix_spawn_file_actions_adddup2(&deystviya, vyhod[1], 1);
    posix_spawn_file_actions_addopen(&deystviya, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_init(&svoystva);
    // A session of its own detaches the holder from the client's terminal, so a hang-up there does
    // not reach it.
    posix_spawnattr_setflags(&svoystva, POSIX_SPAWN_SETSID);
    char imya[] = "talvo-bufer";
    char komanda[] = "derzhatel-bufera";
    char* argv[] = {imya, komanda, nullptr};
    pid_t pid = 0;
    // posix_spawn returns the error number instead of setting errno, hence strerror(r) below.
    const int r = ::posix_spawn(&pid, "/proc/self/exe", &deystviya, &svoystva, argv, environ);
    posix_spawn_file_actions_destroy(&deystviya);
    posix_spawnattr_destroy(&svoystva);
    if (r != 0) throw talvo::OshibkaOS(std::string("буфер: держатель не запущен: ") + std::strerror(r));
    (void)vhod_chitat.zakryt();
    (void)vyhod_pisat.zakryt();
    const bool otdano = zapisat_vse(vhod_pisat.rodnoy(), bayty);
    (void)vhod_pisat.zakryt();  // the end of the content
    // The holder says so once it owns the clipboard; until then the client still serves it.
    char otvet = 0;
    // The parent has closed its copy of the write end, so a holder that dies early causes a
    // hang-up: poll returns, read gives 0 bytes, and the five seconds are not waited out.
    pollfd p{vyhod_chitat.rodnoy(), POLLIN, 0};
    const bool gotov = otdano && talvo::bez_pereryva([&] { return ::poll(&p, 1, 5000); }) == 1 &&
                       talvo::bez_pereryva([&] { return ::read(vyhod_chitat.rodnoy(), &otvet, 1); }) == 1 &&
                       otvet == '1';
    if (!gotov) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        throw talvo::OshibkaOS("буфер: держатель не взял буфер");
    }
    // From here on get throws, set and clear return false, and the event thread leaves its loop.
    // The child is not waited for here.
    otdan_ = true;
    return static_cast<int>(pid);
}

// Exit codes: 2 for content that cannot be parsed, 3 when the clipboard could not be taken, 4 when
// the "1" could not be written, 0 after another program took over. Reading goes on to the end of
// the input, which comes when the client closes its pipe.
int derzhatel_bufera() {
    std::string bayty;
    char kusok[65536];
    ssize_t n = 0;
    while ((n = talvo::bez_pereryva([&] { return ::read(0, kusok, sizeof kusok); })) > 0)
        bayty.append(kusok, static_cast<size_t>(n));
    // Descriptor 0 stays taken, so that the X connection never lands on it.
    if (const int nul = ::open("/dev/null", O_RDONLY); nul >= 0 && nul != 0) {
        ::dup2(nul, 0);
        ::close(nul);
    }
    imya_processa("talvo-bufer");
    const std::optional<talvo::Soderzhimoe> s = BuferX::iz_baytov(bayty);
    if (!s) return 2;
    // Installed before BuferX opens its connection, so a server lost at any later point ends the
    // holder quietly.
    lib().XSetIOErrorHandler(vyyti_tiho);
    BuferX b;
    if (!b.set(*s)) return 3;
    if (const char da = '1'; ::write(1, &da, 1) != 1) return 4;
    // The pipe to the client is let go once the "1" is written; descriptor 1 itself stays taken,
    // by the null device.
    if (const int nul = ::open("/dev/null", O_WRONLY); nul >= 0 && nul != 1) {
        ::dup2(nul, 1);
        ::close(nul);
    }
    b.zhdat_poteri();
    return 0;
}

// The kernel keeps 15 characters of a thread name plus the ending zero, and names the calling
// thread only. The command line is overwritten in place, so the original argument strings must not
// be needed after this call.
void imya_processa(const std::string& imya) {
    ::prctl(PR_SET_NAME, imya.substr(0, 15).c_str(), 0, 0, 0);
    // Read with plain system calls: this also runs in the holder child.
    std::string stat;
    if (const talvo::Deskriptor fd(::open("/proc/self/stat", O_RDONLY | O_CLOEXEC)); fd) {
        char bufer[1024];
        ssize_t n = 0;
        while ((n = talvo::bez_pereryva([&] { return ::read(fd.rodnoy(), bufer, sizeof bufer); })) > 0)
            stat.append(bufer, static_cast<size_t>(n));
    }
    // The name in parentheses may itself contain spaces and brackets, so the fields are counted
    // from the last closing one.
    const auto skobka = stat.rfind(')');
    if (skobka == std::string::npos) return;
    std::istringstream polya(stat.substr(skobka + 1));
    std::string pole;
    unsigned long long nachalo = 0, konec = 0;
    // The first field after the name is number 3; 48 and 49 are the start and end addresses of the
    // argument strings.
    for (int nomer = 3; polya >> pole; ++nomer) {
        try {
            if (nomer == 48) nachalo = std::stoull(pole);
            if (nomer == 49) {
                konec = std::stoull(pole);
                break;
            }
        } catch (...) {
            return;
        }
    }
    // Without a usable range the memory is not touched, and only the thread name has changed.
    if (konec <= nachalo || nachalo == 0) return;
    char* oblast = reinterpret_cast<char*>(static_cast<uintptr_t>(nachalo));
    const size_t dlina = konec - nachalo;
    std::memset(oblast, 0, dlina);
    // At most dlina - 1 bytes are copied, so a zero always ends the name. For the holder's two
    // arguments the area is 12 + 17 = 29 bytes: "talvo-bufer" fills 11 and the other 18 stay zero.
    std::memcpy(oblast, imya.data(), std::min(imya.size(), dlina - 1));
}

}  // namespace talvo::x11
