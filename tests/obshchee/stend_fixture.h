// The stand (talvo-stend) for integration and system tests: started on a free port with its own
// folder, its ready line read, stopped with SIGTERM at the end; plus a small libcurl helper for
// talking to it and its control endpoints. Link the CMake target talvo_stend_fixtura.
#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace talvo::test {

struct HttpOtvet {
    long status = 0;  // 0 when there was no answer (see oshibka)
    std::string telo;
    std::map<std::string, std::string> zagolovki;  // names in lower case
    std::string oshibka;                           // libcurl's error text when the transfer failed
    nlohmann::json json() const;                   // the body as JSON (discarded value when not JSON)
};

// One request. zagolovki are "Name: value" lines. ca: a CA file for https (empty: system store).
// Redirects are never followed.
HttpOtvet http(const std::string& metod, const std::string& url, const std::string& telo = "",
               const std::vector<std::string>& zagolovki = {}, const std::string& ca = "",
               double tajmaut_s = 60);

class Stend {
  public:
    // Starts build/stend/talvo-stend (or $TALVO_STEND) with these arguments plus --dir of its own
    // (unless given) and waits up to 120 s for its ready line; throws std::runtime_error otherwise.
    explicit Stend(std::vector<std::string> argumenty = {});
    ~Stend();  // stops it when still running
    Stend(const Stend&) = delete;
    Stend& operator=(const Stend&) = delete;

    const std::string& base() const { return base_; }  // http(s)://127.0.0.1:PORT
    const std::string& ws() const { return ws_; }      // ws(s)://127.0.0.1:PORT
    pid_t pid() const { return pid_; }
    const std::string& stroka_gotovnosti() const { return stroka_; }  // the ready line as printed
    const std::filesystem::path& papka() const { return papka_; }
    std::string ca() const;  // papka/ca.pem with --tls, else ""

    // Sends the signal (SIGTERM by default) and waits up to 20 s; the exit status as from waitpid
    // (use WIFEXITED/WEXITSTATUS), or -1 when it had to be killed.
    int ostanovit(int signal = 15);

    // Control: queue faults (one object or a list), read the journal of requests, reset both.
    void sboy(const nlohmann::json& sboi) const;
    nlohmann::json zhurnal() const;  // the list of records
    void sbros() const;
    // The password door for the default account or another: the answer's JSON (status 200 expected).
    nlohmann::json voyti(const std::string& email = "test@example.com", const std::string& parol = "test",
                         const std::string& device_id = "talvo-desktop-test") const;

  private:
    std::string base_, ws_, stroka_;
    std::filesystem::path papka_;
    bool svoya_papka_ = false;
    pid_t pid_ = -1;
};

// Path of the stand's program.
std::string put_stenda();

}  // namespace talvo::test
