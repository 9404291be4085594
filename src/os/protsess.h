// Other programs: started with their arguments and environment, fed and read through pipes, waited
// for up to a deadline and killed past it, or started on their own and left running.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace talvo {

// A program's environment: name → value.
using Okruzhenie = std::map<std::string, std::string>;

// The whole environment of this process.
Okruzhenie okruzhenie_processa();

// Variables that carry the person's secrets (the password of a developer login, the log hub's token):
// no program this process starts ever receives them, whatever environment it is given.
inline constexpr const char* TAYNYE_PEREMENNYE[] = {"TALVO_DESKTOP_PASSWORD", "TALVO_HUB_TOKEN"};
bool taynaya_peremennaya(const std::string& imya);

// How a program ended: its exit code (-1 when it did not exit by itself or wrote past the cap), what it
// wrote to its standard output, whether it was killed at the deadline, and whether it wrote more than
// the caller would read (and was killed for it).
struct ItogProgrammy {
    int kod = -1;
    std::string vyvod;
    bool prervan = false;
    bool lishnee = false;
};

// Runs a program found on PATH with exactly `env`, writes `vhod` to its standard input, collects its
// standard output (standard error goes nowhere), and kills it when it runs past `limit_s` seconds or
// writes more than `predel` bytes (then `vyvod` holds no more than a read past the cap brought).
// The program has ended when it exits, even if a helper it left behind still holds the output.
// A program that cannot start gives exit code 127.
ItogProgrammy zapustit(const std::vector<std::string>& argv, const Okruzhenie& env,
                       const std::string& vhod = "", double limit_s = 5.0,
                       std::size_t predel = static_cast<std::size_t>(-1));

// Starts a program detached (new session, null standard streams) and lets a thread named
// `imya_potoka` reap it. Its process id, or nothing when it did not start.
std::optional<int> zapustit_otdelno(const std::vector<std::string>& argv, const Okruzhenie& env,
                                    const std::string& imya_potoka);

// Starts a program that shows its own window (the client's window, a browser) with null standard
// streams and without a console window of its own: on Windows with CREATE_NO_WINDOW, elsewhere in a
// new session as zapustit_otdelno does. A thread named `imya_potoka` reaps it. Its process id, or
// nothing when it did not start.
std::optional<int> zapustit_bez_konsoli(const std::vector<std::string>& argv, const Okruzhenie& env,
                                        const std::string& imya_potoka);

// Starts a program found on PATH with this process's environment and standard streams, and lets a
// thread named `imya_potoka` reap it. Whether it started.
bool zapustit_v_fone(const std::vector<std::string>& argv, const std::string& imya_potoka);

// ---------------------------------------------------------------- other running processes

// This process's parent: its id, or nothing when the system does not tell (or names none).
std::optional<long long> roditel_pid();

// The full path of a running process's program file; nothing when the process is gone, belongs to
// another user or may not be looked at.
std::optional<std::filesystem::path> obraz_processa(long long pid);

// Ends a process at once with exit code 0; false when it cannot be reached.
bool ubit_process(long long pid);

// The file version a program file carries in its properties (Windows' version resource), its four
// parts most significant first; nothing when it has none or elsewhere.
std::optional<std::vector<int>> versiya_fayla(const std::filesystem::path& put);

// Returns once the process has ended. Windows waits on the process itself, and at once when it
// cannot be opened. Elsewhere a parent counts as ended once this process has been handed to another
// one; the end is looked at every `period` seconds, or sooner when the system signals it.
void zhdat_konca_processa(long long pid, double period);

}  // namespace talvo
