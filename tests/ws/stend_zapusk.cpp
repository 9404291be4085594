#include "stend_zapusk.h"

#include <curl/curl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace talvo::test {

namespace {

std::size_t pisat_v_stroku(char* d, std::size_t r, std::size_t n, void* kuda) {
    static_cast<std::string*>(kuda)->append(d, r * n);
    return r * n;
}

// Stops the stand: the signal, then a bounded wait for its end; SIGKILL when it is still there after
// 20 s (a killed process is reaped at once).
void ostanovit(pid_t pid, int signal) {
    ::kill(pid, signal);
    const auto srok = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int st = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid || r < 0) return;
        if (std::chrono::steady_clock::now() > srok) {
            std::fprintf(stderr, "стенд %d не вышел за 20 с после сигнала %d — SIGKILL\n",
                         static_cast<int>(pid), signal);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &st, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

HttpOtvet http(const std::string& metod, const std::string& url, const std::string& telo,
               const std::string& tip, const std::string& token) {
    CURL* c = curl_easy_init();
    if (c == nullptr) throw std::runtime_error("curl_easy_init");
    HttpOtvet o;
    curl_slist* zag = nullptr;
    zag = curl_slist_append(zag, ("Content-Type: " + tip).c_str());
    if (!token.empty()) zag = curl_slist_append(zag, ("Authorization: Bearer " + token).c_str());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, zag);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    if (metod == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, telo.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(telo.size()));
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, pisat_v_stroku);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &o.telo);
    const CURLcode r = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &o.status);
    curl_slist_free_all(zag);
    curl_easy_cleanup(c);
    if (r != CURLE_OK) throw std::runtime_error(std::string("curl: ") + curl_easy_strerror(r));
    return o;
}

ZapushchennyyStend::ZapushchennyyStend(std::vector<std::string> argumenty) {
    std::vector<std::string> vse = {TALVO_STEND, "--port", "0", "--dir", papka_.put().string()};
    vse.insert(vse.end(), argumenty.begin(), argumenty.end());
    std::vector<char*> argv;
    for (auto& a : vse) argv.push_back(a.data());
    argv.push_back(nullptr);
    int truba[2];
    if (::pipe(truba) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t d;
    posix_spawn_file_actions_init(&d);
    posix_spawn_file_actions_adddup2(&d, truba[1], 1);
    posix_spawn_file_actions_addclose(&d, truba[0]);
    const int r = posix_spawn(&pid_, argv[0], &d, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&d);
    ::close(truba[1]);
    if (r != 0) {
        ::close(truba[0]);
        throw std::runtime_error("стенд не запустился");
    }
    // The first line of its output says where it listens; bounded wait (the model loads first).
    std::string stroka;
    const auto do_ = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (stroka.find('\n') == std::string::npos) {
        const auto ostalos =
            std::chrono::duration_cast<std::chrono::milliseconds>(do_ - std::chrono::steady_clock::now())
                .count();
        pollfd p{truba[0], POLLIN, 0};
        if (ostalos <= 0 || ::poll(&p, 1, static_cast<int>(ostalos)) <= 0) break;
        char buf[512];
        const ssize_t n = ::read(truba[0], buf, sizeof buf);
        if (n <= 0) break;
        stroka.append(buf, static_cast<std::size_t>(n));
    }
    ::close(truba[0]);
    try {
        const Json j = json_razobrat(stroka.substr(0, stroka.find('\n')));
        base_ = j.at("base").get<std::string>();
        ws_ = j.at("ws").get<std::string>();
    } catch (const std::exception&) {
        ostanovit(pid_, SIGKILL);
        throw std::runtime_error("стенд не сказал адрес: " + stroka);
    }
}

ZapushchennyyStend::~ZapushchennyyStend() {
    if (pid_ > 0) ostanovit(pid_, SIGTERM);
}

std::pair<std::string, std::string> ZapushchennyyStend::token(const std::string& email,
                                                              const std::string& parol) {
    const Json zapros = {{"email", email}, {"password", parol}, {"device_id", "test-ustroystvo"}};
    const HttpOtvet o = http("POST", base_ + "/api/client/token", zapros.dump());
    if (o.status != 200) throw std::runtime_error("дверь: " + std::to_string(o.status) + " " + o.telo);
    const Json j = json_razobrat(o.telo);
    return {j.at("access_token").get<std::string>(), j.value("tier", "")};
}

void ZapushchennyyStend::sboy(const Json& sboy) {
    const HttpOtvet o = http("POST", base_ + "/_stend/sboi", sboy.dump());
    if (o.status != 200) throw std::runtime_error("сбой не принят: " + o.telo);
}

void ZapushchennyyStend::sbros() {
    http("POST", base_ + "/_stend/sbros", "{}");
}

Json ZapushchennyyStend::zhurnal() {
    const Json j = json_razobrat(http("GET", base_ + "/_stend/zhurnal").telo);
    return j.is_object() ? j.value("zapisi", Json::array()) : j;
}

int ZapushchennyyStend::skolko(const std::string& put) {
    int n = 0;
    for (const auto& z : zhurnal())
        if (z.value("put", "") == put) ++n;
    return n;
}

std::string wav_iz(const std::vector<std::int16_t>& pcm) {
    const auto n = static_cast<std::uint32_t>(pcm.size() * 2);
    std::string w;
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) w.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    auto u16 = [&](std::uint16_t v) {
        w.push_back(static_cast<char>(v & 0xFF));
        w.push_back(static_cast<char>(v >> 8));
    };
    w += "RIFF";
    u32(36 + n);
    w += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(16000);
    u32(32000);
    u16(2);
    u16(16);
    w += "data";
    u32(n);
    for (const auto s : pcm) u16(static_cast<std::uint16_t>(s));
    return w;
}

std::vector<std::int16_t> ton(double sekund, double amplituda) {
    std::vector<std::int16_t> v(static_cast<std::size_t>(sekund * 16000));
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<std::int16_t>(amplituda *
                                         std::sin(2 * M_PI * (220.0 + 0.01 * static_cast<double>(i % 40000)) *
                                                  static_cast<double>(i) / 16000.0));
    return v;
}

std::vector<std::int16_t> rech(const std::string& tekst, const std::filesystem::path& papka) {
    const auto syroy = papka / "rech-flite.wav";
    const auto gotovyy = papka / "rech-16k.raw";
    const std::string k1 = "flite -voice slt -t '" + tekst + "' -o '" + syroy.string() + "' >/dev/null 2>&1";
    const std::string k2 = "sox '" + syroy.string() + "' -r 16000 -c 1 -b 16 -e signed-integer -t raw '" +
                           gotovyy.string() + "' >/dev/null 2>&1";
    if (std::system(k1.c_str()) != 0 || std::system(k2.c_str()) != 0) return {};
    const std::string b = prochitat(gotovyy);
    std::vector<std::int16_t> v(b.size() / 2);
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<std::int16_t>(static_cast<unsigned char>(b[2 * i]) |
                                         (static_cast<unsigned char>(b[2 * i + 1]) << 8));
    return v;
}

}  // namespace talvo::test
