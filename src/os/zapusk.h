// The process's own start and end: its arguments and environment as UTF-8 whatever the system's code
// page, the trust store the system keeps for TLS, and an end that does not wait for anyone.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace talvo::os {

// The command line's arguments after the program's name, as UTF-8 (Windows hands main() its ANSI code
// page, so the wide command line is read there instead).
std::vector<std::string> argumenty(int argc, char** argv);

// An environment variable of this process as UTF-8; nothing when it is not set.
std::optional<std::string> peremennaya(const std::string& imya);
// Sets one for this process and the libraries in it (OpenSSL reads its own).
void ustanovit_peremennuyu(const std::string& imya, const std::string& znachenie);

// The root certificates of the system's own trust store, each in DER, for a TLS library that does not
// read that store itself; empty where the library's default paths are that store (Linux).
std::vector<std::string> kornevye_sertifikaty();

// Windows: the process draws its windows sharp on every monitor's scaling (per-monitor DPI awareness),
// asked before its first window. Elsewhere nothing.
void chetkost_na_monitorah();

// Windows: the program has no console of its own, so its absent standard output and error are opened
// on the console of the program that started it, when there is one, line-buffered and in UTF-8.
// Streams that exist (a pipe, a file) are left alone. Elsewhere nothing.
void konsol_roditelya();

// Windows: the ids of the processes attached to this process's console (room for 16; a count
// outside 1 to 16 gives none). Elsewhere none.
std::vector<long long> processy_konsoli();
// Windows: hides the console window this process is attached to. Elsewhere nothing.
void spryatat_okno_konsoli();

// Windows: lets any process bring its window to the front, handing on the right this process has
// (the person has just started it). Elsewhere nothing.
void razreshit_perednij_plan();

// Windows: creates the named marker (a mutex, not owned) once and keeps it for the life of the
// process, so that a program waiting for it knows while this one runs. Whether it is held; elsewhere
// false.
bool derzhat_metku(const std::string& imya);

// Windows: a message box with the text, the caption and one OK button, brought to the front; it
// returns once the person closes it, true. Elsewhere false (nothing is shown).
bool soobshchit_oknom(const std::string& tekst, const std::string& zagolovok);

// Ends the process at once with `kod`: background threads are not waited for and nothing is torn down.
[[noreturn]] void zavershit_srazu(int kod);

}  // namespace talvo::os
