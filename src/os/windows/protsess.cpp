#include "os/protsess.h"

#include <windows.h>
// after windows.h
#include <tlhelp32.h>
#include <winver.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "os/fayl.h"
#include "os/imya_potoka.h"
#include "os/windows/shiroko.h"

namespace talvo {

namespace {

HANDLE ruchka(const Deskriptor& d) {
    return static_cast<HANDLE>(d.rodnoy());
}

// Environment names are the same whatever their case on Windows.
bool to_zhe_imya(const std::wstring& a, const std::wstring& b) {
    return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The environment block of CreateProcessW: "name=value" entries sorted by name without regard to
// case, each ended by a zero, and one more zero at the end.
std::wstring blok_okruzheniya(const Okruzhenie& env) {
    std::vector<std::pair<std::wstring, std::wstring>> pary;
    for (const auto& [k, v] : env)
        if (!taynaya_peremennaya(k)) pary.emplace_back(os::shiroko(k), os::shiroko(v));
    std::sort(pary.begin(), pary.end(), [](const auto& a, const auto& b) {
        return ::CompareStringOrdinal(a.first.c_str(), static_cast<int>(a.first.size()), b.first.c_str(),
                                      static_cast<int>(b.first.size()), TRUE) == CSTR_LESS_THAN;
    });
    std::wstring blok;
    for (const auto& [k, v] : pary) blok += k + L'=' + v + L'\0';
    blok += L'\0';
    if (pary.empty()) blok += L'\0';
    return blok;
}

// One argument in the form that CommandLineToArgvW and the C runtime take apart again: quoted when
// it is empty or holds white space or a quote; inside quotes, backslashes are doubled before a quote
// and before the closing one, and a quote is escaped.
void dobavit_argument(std::wstring& stroka, const std::wstring& arg) {
    if (!stroka.empty()) stroka += L' ';
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        stroka += arg;
        return;
    }
    stroka += L'"';
    std::size_t slesham = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++slesham;
            continue;
        }
        stroka.append(c == L'"' ? slesham * 2 + 1 : slesham, L'\\');
        slesham = 0;
        stroka += c;
    }
    stroka.append(slesham * 2, L'\\');
    stroka += L'"';
}

std::wstring komandnaya_stroka(const std::vector<std::string>& argv) {
    std::wstring s;
    for (const auto& a : argv) dobavit_argument(s, os::shiroko(a));
    return s;
}

// The program's file: a name is looked for (with .exe added when it has no suffix) beside this
// program, in the system's folders and on PATH; a path is taken as it is.
std::wstring nayti_programmu(const std::string& imya) {
    const std::wstring w = os::shiroko(imya);
    std::wstring put(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n =
            ::SearchPathW(nullptr, w.c_str(), L".exe", static_cast<DWORD>(put.size()), put.data(), nullptr);
        if (n == 0) return L"";
        if (n < put.size()) return put.substr(0, n);
        put.resize(n);
    }
}

// The null device, for standard streams that go nowhere.
Deskriptor nulevoe_ustroystvo() {
    const HANDLE h = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
    return Deskriptor(h == INVALID_HANDLE_VALUE ? NET_DESKRIPTORA : h);
}

// Starts a program with the three standard streams given and no other handle of this process:
// inheritable copies of the three are made for it alone (a list of handles), so that programs started
// at the same time from other threads never receive each other's pipe ends. The process's handle
// and id, or an empty handle.
struct Zapushchen {
    Deskriptor protsess;
    DWORD nomer = 0;
};

Zapushchen nachat(const std::vector<std::string>& argv, const std::wstring* okruzhenie, DWORD flagi,
                  const HANDLE (&potoki)[3]) {
    Zapushchen z;
    if (argv.empty()) return z;
    const std::wstring programma = nayti_programmu(argv[0]);
    if (programma.empty()) return z;
    std::wstring stroka = komandnaya_stroka(argv);

    Deskriptor kopii[3];
    HANDLE spisok[3];
    DWORD v_spiske = 0;
    for (int i = 0; i < 3; ++i) {
        HANDLE kopiya = nullptr;
        if (potoki[i] == nullptr || potoki[i] == INVALID_HANDLE_VALUE ||
            ::DuplicateHandle(::GetCurrentProcess(), potoki[i], ::GetCurrentProcess(), &kopiya, 0, TRUE,
                              DUPLICATE_SAME_ACCESS) == 0)
            continue;
        kopii[i] = Deskriptor(kopiya);
        spisok[v_spiske++] = kopiya;
    }
    SIZE_T razmer = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &razmer);
    std::vector<unsigned char> atributy(razmer);
    auto* spisok_atributov = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(atributy.data());
    if (::InitializeProcThreadAttributeList(spisok_atributov, 1, 0, &razmer) == 0) return z;
    const bool est_spisok =
        v_spiske > 0 && ::UpdateProcThreadAttribute(spisok_atributov, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                    spisok, v_spiske * sizeof(HANDLE), nullptr, nullptr) != 0;

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = ruchka(kopii[0]);
    si.StartupInfo.hStdOutput = ruchka(kopii[1]);
    si.StartupInfo.hStdError = ruchka(kopii[2]);
    si.lpAttributeList = est_spisok ? spisok_atributov : nullptr;
    PROCESS_INFORMATION pi{};
    const BOOL ok =
        ::CreateProcessW(programma.c_str(), stroka.data(), nullptr, nullptr, est_spisok ? TRUE : FALSE,
                         flagi | CREATE_UNICODE_ENVIRONMENT | (est_spisok ? EXTENDED_STARTUPINFO_PRESENT : 0),
                         okruzhenie != nullptr ? const_cast<wchar_t*>(okruzhenie->c_str()) : nullptr, nullptr,
                         &si.StartupInfo, &pi);
    ::DeleteProcThreadAttributeList(spisok_atributov);
    if (ok == 0) return z;
    ::CloseHandle(pi.hThread);
    z.protsess = Deskriptor(pi.hProcess);
    z.nomer = pi.dwProcessId;
    return z;
}

// Waits for the program's end in a named thread of its own, then lets its handle go.
void pozhat_v_fone(Deskriptor protsess, const std::string& imya_potoka_) {
    std::thread([p = std::move(protsess), imya_potoka_] {
        nazvat_potok(imya_potoka_);
        ::WaitForSingleObject(ruchka(p), INFINITE);
    }).detach();
}

// A pipe whose end in this process works with overlapped reads and writes, so that one wait covers
// the program's end, its output and its input at once (anonymous pipes cannot be waited for).
// `k_programme`: the end for the program, for reading (its input) or writing (its output).
struct AsinhronnayaTruba {
    Deskriptor zdes;
    Deskriptor k_programme;
};

AsinhronnayaTruba sozdat_asinhronnuyu_trubu(bool programma_chitaet) {
    static std::atomic<unsigned> schetchik{0};
    const std::wstring imya = L"\\\\.\\pipe\\talvo-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(schetchik++);
    AsinhronnayaTruba t;
    const HANDLE zdes =
        ::CreateNamedPipeW(imya.c_str(),
                           (programma_chitaet ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) |
                               FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                           PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                           65536, 65536, 0, nullptr);
    if (zdes == INVALID_HANDLE_VALUE) return t;
    t.zdes = Deskriptor(zdes);
    const HANDLE tam = ::CreateFileW(imya.c_str(), programma_chitaet ? GENERIC_READ : GENERIC_WRITE, 0,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
    if (tam == INVALID_HANDLE_VALUE) return {};
    t.k_programme = Deskriptor(tam);
    return t;
}

// One overlapped operation on a pipe end: started, then finished when its event fires.
struct Operatsiya {
    OVERLAPPED o{};
    bool idet = false;
    Operatsiya() { o.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    ~Operatsiya() { ::CloseHandle(o.hEvent); }
    Operatsiya(const Operatsiya&) = delete;
    Operatsiya& operator=(const Operatsiya&) = delete;

    // Starts a read or a write; the bytes moved at once (0 when it waits), or -1 when the pipe is done.
    long long nachat(const Deskriptor& d, bool pisat, void* bufer, std::size_t n) {
        ::ResetEvent(o.hEvent);
        DWORD sdelano = 0;
        const auto skolko = static_cast<DWORD>(std::min<std::size_t>(n, 1U << 20));
        const BOOL ok = pisat ? ::WriteFile(ruchka(d), bufer, skolko, &sdelano, &o)
                              : ::ReadFile(ruchka(d), bufer, skolko, &sdelano, &o);
        if (ok != 0) return sdelano;
        if (::GetLastError() != ERROR_IO_PENDING) return -1;
        idet = true;
        return 0;
    }
    // The bytes of a finished operation, or -1 when it failed (the other end went).
    long long itog(const Deskriptor& d, bool zhdat) {
        DWORD sdelano = 0;
        if (::GetOverlappedResult(ruchka(d), &o, &sdelano, zhdat ? TRUE : FALSE) == 0) {
            if (::GetLastError() == ERROR_IO_INCOMPLETE) return 0;
            idet = false;
            return -1;
        }
        idet = false;
        return sdelano;
    }
    // Stops an operation that still runs and waits until the system has let its buffer go; the bytes
    // it moved before it stopped.
    DWORD otmenit(const Deskriptor& d) {
        if (!idet) return 0;
        ::CancelIoEx(ruchka(d), &o);
        DWORD sdelano = 0;
        if (::GetOverlappedResult(ruchka(d), &o, &sdelano, TRUE) == 0) sdelano = 0;
        idet = false;
        return sdelano;
    }
};

}  // namespace

Okruzhenie okruzhenie_processa() {
    Okruzhenie r;
    wchar_t* blok = ::GetEnvironmentStringsW();
    if (blok == nullptr) return r;
    for (const wchar_t* e = blok; *e != L'\0';) {
        const std::wstring_view s(e);
        // Names may begin with "=" (the working folders of drives, "=C:").
        const auto p = s.find(L'=', 1);
        if (p != std::wstring_view::npos) r[os::uzko(s.substr(0, p))] = os::uzko(s.substr(p + 1));
        e += s.size() + 1;
    }
    ::FreeEnvironmentStringsW(blok);
    return r;
}

bool taynaya_peremennaya(const std::string& imya) {
    const std::wstring w = os::shiroko(imya);
    for (const char* t : TAYNYE_PEREMENNYE)
        if (to_zhe_imya(w, os::shiroko(t))) return true;
    return false;
}

ItogProgrammy zapustit(const std::vector<std::string>& argv, const Okruzhenie& env, const std::string& vhod,
                       double limit_s, std::size_t predel) {
    ItogProgrammy itog;
    AsinhronnayaTruba v = sozdat_asinhronnuyu_trubu(true);
    AsinhronnayaTruba iz = sozdat_asinhronnuyu_trubu(false);
    const Deskriptor nul = nulevoe_ustroystvo();
    if (!v.zdes || !iz.zdes) return itog;
    const std::wstring blok = blok_okruzheniya(env);
    const HANDLE potoki[3] = {ruchka(v.k_programme), ruchka(iz.k_programme), ruchka(nul)};
    Zapushchen z = nachat(argv, &blok, CREATE_NO_WINDOW, potoki);
    v.k_programme.zakryt();
    iz.k_programme.zakryt();
    if (!z.protsess) {
        itog.kod = 127;
        return itog;
    }

    Deskriptor vhod_d = std::move(v.zdes);
    if (vhod.empty()) vhod_d.zakryt();
    Deskriptor vyvod_d = std::move(iz.zdes);
    Operatsiya zapis, chtenie;
    std::size_t napisano = 0;
    char bufer[4096];
    // Moves what can move without waiting; a pipe that is done is closed.
    auto dvigat = [&] {
        while (vhod_d && !zapis.idet) {
            const long long n =
                zapis.nachat(vhod_d, true, const_cast<char*>(vhod.data() + napisano), vhod.size() - napisano);
            if (n < 0) napisano = vhod.size();
            if (n > 0) napisano += static_cast<std::size_t>(n);
            if (napisano >= vhod.size()) vhod_d.zakryt();
            if (n == 0) break;
        }
        while (vyvod_d && !chtenie.idet && !itog.lishnee) {
            const long long n = chtenie.nachat(vyvod_d, false, bufer, sizeof bufer);
            if (n < 0) vyvod_d.zakryt();
            if (n > 0) itog.vyvod.append(bufer, static_cast<std::size_t>(n));
            itog.lishnee = itog.vyvod.size() > predel;
            if (n == 0) break;
        }
    };
    auto zabrat = [&](bool zhdat) {
        if (zapis.idet) {
            const long long n = zapis.itog(vhod_d, zhdat);
            if (n < 0) napisano = vhod.size();
            if (n > 0) napisano += static_cast<std::size_t>(n);
            if (napisano >= vhod.size() && !zapis.idet) vhod_d.zakryt();
        }
        if (chtenie.idet) {
            const long long n = chtenie.itog(vyvod_d, zhdat);
            if (n < 0) vyvod_d.zakryt();
            if (n > 0) itog.vyvod.append(bufer, static_cast<std::size_t>(n));
            itog.lishnee = itog.vyvod.size() > predel;
        }
    };

    const auto konec = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_s);
    bool konchilsya = false;
    while (!konchilsya) {
        dvigat();
        if (itog.lishnee) break;
        const auto ostalos =
            std::chrono::duration_cast<std::chrono::milliseconds>(konec - std::chrono::steady_clock::now());
        if (ostalos.count() <= 0) {
            itog.prervan = true;
            break;
        }
        HANDLE zhdat[3] = {ruchka(z.protsess)};
        DWORD skolko = 1;
        if (zapis.idet) zhdat[skolko++] = zapis.o.hEvent;
        if (chtenie.idet) zhdat[skolko++] = chtenie.o.hEvent;
        const DWORD r = ::WaitForMultipleObjects(skolko, zhdat, FALSE, static_cast<DWORD>(ostalos.count()));
        if (r == WAIT_OBJECT_0) konchilsya = true;
        zabrat(false);
        if (itog.lishnee) break;
    }
    if (!konchilsya) {
        ::TerminateProcess(ruchka(z.protsess), 1);
        ::WaitForSingleObject(ruchka(z.protsess), INFINITE);
    }
    // What is left in the pipe: the program has ended, so what it wrote is there already; a helper
    // it left behind holding the pipe is not waited for.
    zapis.otmenit(vhod_d);
    for (;;) {
        zabrat(false);
        DWORD est = 0;
        if (!vyvod_d || chtenie.idet || itog.lishnee ||
            ::PeekNamedPipe(ruchka(vyvod_d), nullptr, 0, nullptr, &est, nullptr) == 0 || est == 0)
            break;
        dvigat();
    }
    itog.vyvod.append(bufer, chtenie.otmenit(vyvod_d));
    DWORD kod = 0;
    if (!itog.prervan && !itog.lishnee && ::GetExitCodeProcess(ruchka(z.protsess), &kod) != 0)
        itog.kod = static_cast<int>(kod);
    return itog;
}

std::optional<int> zapustit_otdelno(const std::vector<std::string>& argv, const Okruzhenie& env,
                                    const std::string& imya_potoka_) {
    const Deskriptor nul = nulevoe_ustroystvo();
    const std::wstring blok = blok_okruzheniya(env);
    const HANDLE potoki[3] = {ruchka(nul), ruchka(nul), ruchka(nul)};
    Zapushchen z = nachat(argv, &blok, DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, potoki);
    if (!z.protsess) return std::nullopt;
    pozhat_v_fone(std::move(z.protsess), imya_potoka_);
    return static_cast<int>(z.nomer);
}

std::optional<int> zapustit_bez_konsoli(const std::vector<std::string>& argv, const Okruzhenie& env,
                                        const std::string& imya_potoka_) {
    const Deskriptor nul = nulevoe_ustroystvo();
    const std::wstring blok = blok_okruzheniya(env);
    const HANDLE potoki[3] = {ruchka(nul), ruchka(nul), ruchka(nul)};
    Zapushchen z = nachat(argv, &blok, CREATE_NO_WINDOW, potoki);
    if (!z.protsess) return std::nullopt;
    pozhat_v_fone(std::move(z.protsess), imya_potoka_);
    return static_cast<int>(z.nomer);
}

bool zapustit_v_fone(const std::vector<std::string>& argv, const std::string& imya_potoka_) {
    const std::wstring blok = blok_okruzheniya(okruzhenie_processa());
    const HANDLE potoki[3] = {::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE),
                              ::GetStdHandle(STD_ERROR_HANDLE)};
    Zapushchen z = nachat(argv, &blok, 0, potoki);
    if (!z.protsess) return false;
    pozhat_v_fone(std::move(z.protsess), imya_potoka_);
    return true;
}

std::optional<long long> roditel_pid() {
    // A Toolhelp snapshot: PssCaptureSnapshot is absent under Wine, where calling it stops the process.
    const HANDLE snimok = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snimok == INVALID_HANDLE_VALUE) return std::nullopt;
    const DWORD ya = ::GetCurrentProcessId();
    std::optional<long long> otvet;
    PROCESSENTRY32W zapis{};
    zapis.dwSize = sizeof zapis;
    for (BOOL est = ::Process32FirstW(snimok, &zapis); est != 0; est = ::Process32NextW(snimok, &zapis)) {
        if (zapis.th32ProcessID != ya) continue;
        if (zapis.th32ParentProcessID != 0) otvet = static_cast<long long>(zapis.th32ParentProcessID);
        break;
    }
    ::CloseHandle(snimok);
    return otvet;
}

std::optional<std::filesystem::path> obraz_processa(long long pid) {
    const HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (h == nullptr) return std::nullopt;
    wchar_t bufer[1024];
    DWORD dlina = 1024;
    const BOOL est = ::QueryFullProcessImageNameW(h, 0, bufer, &dlina);
    ::CloseHandle(h);
    if (est == 0 || dlina == 0) return std::nullopt;
    return std::filesystem::path(std::wstring(bufer, dlina));
}

bool ubit_process(long long pid) {
    const HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
    if (h == nullptr) return false;
    const BOOL est = ::TerminateProcess(h, 0);
    ::CloseHandle(h);
    return est != 0;
}

std::optional<std::vector<int>> versiya_fayla(const std::filesystem::path& put) {
    const std::wstring imya = put.wstring();
    DWORD nenuzhno = 0;
    const DWORD razmer = ::GetFileVersionInfoSizeW(imya.c_str(), &nenuzhno);
    if (razmer == 0) return std::nullopt;
    std::vector<unsigned char> dannye(razmer);
    if (::GetFileVersionInfoW(imya.c_str(), 0, razmer, dannye.data()) == 0) return std::nullopt;
    void* koren = nullptr;
    UINT dlina = 0;
    if (::VerQueryValueW(dannye.data(), L"\\", &koren, &dlina) == 0 || koren == nullptr || dlina < 16)
        return std::nullopt;
    const auto* info = static_cast<const VS_FIXEDFILEINFO*>(koren);
    return std::vector<int>{
        static_cast<int>(HIWORD(info->dwFileVersionMS)), static_cast<int>(LOWORD(info->dwFileVersionMS)),
        static_cast<int>(HIWORD(info->dwFileVersionLS)), static_cast<int>(LOWORD(info->dwFileVersionLS))};
}

void zhdat_konca_processa(long long pid, double) {
    const HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (h == nullptr) return;  // cannot be watched: counts as ended
    ::WaitForSingleObject(h, INFINITE);
    ::CloseHandle(h);
}

}  // namespace talvo
