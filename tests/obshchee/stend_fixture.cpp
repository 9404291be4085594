#include "stend_fixture.h"

#include <curl/curl.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace talvo::test {

namespace {

size_t pisat_telo(char* d, size_t r, size_t n, void* cel) {
    static_cast<std::string*>(cel)->append(d, r * n);
    return r * n;
}

size_t pisat_zagolovok(char* d, size_t r, size_t n, void* cel) {
    std::string s(d, r * n);
    const auto dv = s.find(':');
    if (dv != std::string::npos) {
        std::string imya = s.substr(0, dv);
        for (auto& c : imya) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string v = s.substr(dv + 1);
        const auto a = v.find_first_not_of(" \t");
        const auto b = v.find_last_not_of(" \t\r\n");
        (*static_cast<std::map<std::string, std::string>*>(cel))[imya] =
            a == std::string::npos ? "" : v.substr(a, b - a + 1);
    }
    return r * n;
}

void curl_odin_raz() {
    static std::once_flag f;
    std::call_once(f, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

nlohmann::json HttpOtvet::json() const {
    return nlohmann::json::parse(telo, nullptr, false);
}

HttpOtvet http(const std::string& metod, const std::string& url, const std::string& telo,
               const std::vector<std::string>& zagolovki, const std::string& ca, double tajmaut_s) {
    curl_odin_raz();
    HttpOtvet o;
    CURL* c = curl_easy_init();
    if (!c) throw std::runtime_error("curl_easy_init");
    curl_slist* spisok = nullptr;
    for (const auto& z : zagolovki) spisok = curl_slist_append(spisok, z.c_str());
    spisok = curl_slist_append(spisok, "Expect:");
    char oshibka[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, metod.c_str());
    if (metod == "POST" || metod == "PUT" || !telo.empty()) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, telo.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(telo.size()));
    }
    if (metod == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, spisok);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, pisat_telo);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &o.telo);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, pisat_zagolovok);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &o.zagolovki);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, oshibka);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(tajmaut_s * 1000));
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    const CURLcode r = curl_easy_perform(c);
    if (r == CURLE_OK) {
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &o.status);
    } else {
        o.oshibka = oshibka[0] ? oshibka : curl_easy_strerror(r);
        o.status = 0;
    }
    curl_slist_free_all(spisok);
    curl_easy_cleanup(c);
    return o;
}

std::string put_stenda() {
    if (const char* e = std::getenv("TALVO_STEND"); e && *e) return e;
#ifdef TALVO_STEND_PUT
    return TALVO_STEND_PUT;
#else
    return "talvo-stend";
#endif
}

Stend::Stend(std::vector<std::string> argumenty) {
    bool est_papka = false;
    for (std::size_t i = 0; i < argumenty.size(); ++i)
        if (argumenty[i] == "--dir" && i + 1 < argumenty.size()) {
            est_papka = true;
            papka_ = argumenty[i + 1];
        }
    if (!est_papka) {
        std::string shablon = (std::filesystem::temp_directory_path() / "talvo-stend-test-XXXXXX").string();
        if (!mkdtemp(shablon.data()))
            throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
        papka_ = shablon;
        svoya_papka_ = true;
        argumenty.push_back("--dir");
        argumenty.push_back(papka_.string());
    }
    int truba[2];
    if (pipe2(truba, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    posix_spawn_file_actions_t d;
    posix_spawn_file_actions_init(&d);
    posix_spawn_file_actions_adddup2(&d, truba[1], 1);
    const std::string programma = put_stenda();
    std::vector<std::string> vse{programma};
    vse.insert(vse.end(), argumenty.begin(), argumenty.end());
    std::vector<char*> argv;
    for (auto& s : vse) argv.push_back(s.data());
    argv.push_back(nullptr);
    const int r = posix_spawn(&pid_, programma.c_str(), &d, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&d);
    close(truba[1]);
    if (r != 0) {
        close(truba[0]);
        throw std::runtime_error("стенд не запустился (" + programma + "): " + std::strerror(r));
    }
    // The ready line, within 120 s (the recognition model loads first).
    const auto srok = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::string prochitano;
    while (prochitano.find('\n') == std::string::npos) {
        const auto ostalos =
            std::chrono::duration_cast<std::chrono::milliseconds>(srok - std::chrono::steady_clock::now())
                .count();
        if (ostalos <= 0) break;
        pollfd p{truba[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(ostalos)) <= 0) continue;
        char b[512];
        const ssize_t n = read(truba[0], b, sizeof b);
        if (n <= 0) break;
        prochitano.append(b, static_cast<std::size_t>(n));
    }
    close(truba[0]);  // nothing else comes on standard output
    const auto konec = prochitano.find('\n');
    if (konec == std::string::npos) {
        ostanovit(SIGKILL);
        throw std::runtime_error("стенд не сказал о готовности: '" + prochitano + "'");
    }
    stroka_ = prochitano.substr(0, konec);
    const auto j = nlohmann::json::parse(stroka_, nullptr, false);
    if (!j.is_object() || !j.contains("base") || !j.contains("ws")) {
        ostanovit(SIGKILL);
        throw std::runtime_error("строка готовности не та: '" + stroka_ + "'");
    }
    base_ = j["base"];
    ws_ = j["ws"];
}

Stend::~Stend() {
    if (pid_ > 0) ostanovit();
    if (svoya_papka_) {
        std::error_code e;
        std::filesystem::remove_all(papka_, e);
    }
}

std::string Stend::ca() const {
    const auto p = papka_ / "ca.pem";
    return std::filesystem::exists(p) ? p.string() : std::string();
}

int Stend::ostanovit(int signal) {
    if (pid_ <= 0) return -1;
    kill(pid_, signal);
    int status = 0;
    const auto srok = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {  // bounded polling of the child's end
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) break;
        if (r < 0 || std::chrono::steady_clock::now() > srok) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            status = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    return status;
}

void Stend::sboy(const nlohmann::json& sboi) const {
    const auto o =
        http("POST", base_ + "/_stend/sboi", sboi.dump(), {"Content-Type: application/json"}, ca());
    if (o.status != 200)
        throw std::runtime_error("сбой не принят: " + std::to_string(o.status) + " " + o.telo);
}

nlohmann::json Stend::zhurnal() const {
    const auto o = http("GET", base_ + "/_stend/zhurnal", "", {}, ca());
    const auto j = o.json();
    if (o.status != 200 || !j.is_object()) throw std::runtime_error("журнал стенда не прочитан: " + o.telo);
    return j["zapisi"];
}

void Stend::sbros() const {
    const auto o = http("POST", base_ + "/_stend/sbros", "", {}, ca());
    if (o.status != 200) throw std::runtime_error("сброс не удался: " + o.telo);
}

nlohmann::json Stend::voyti(const std::string& email, const std::string& parol,
                            const std::string& device_id) const {
    const nlohmann::json telo = {{"email", email},
                                 {"password", parol},
                                 {"device_id", device_id},
                                 {"platform", "linux"},
                                 {"name", "test"}};
    const auto o =
        http("POST", base_ + "/api/client/token", telo.dump(), {"Content-Type: application/json"}, ca());
    if (o.status != 200)
        throw std::runtime_error("вход на стенде: HTTP " + std::to_string(o.status) + " " + o.telo);
    return o.json();
}

}  // namespace talvo::test
