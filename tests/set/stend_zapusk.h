// Starts talvo-stend on a free port for one test and stops it with the object.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "json_formy.h"
#include "net.h"

extern char** environ;

namespace talvo::test {

class ZapushchennyyStend {
public:
    explicit ZapushchennyyStend(const std::filesystem::path& papka, std::vector<std::string> dop = {}) {
        std::vector<std::string> args = {TALVO_STEND, "--port", "0", "--dir", papka.string(), "--stt", "tekst:hello"};
        args.insert(args.end(), dop.begin(), dop.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int truba[2];
        if (::pipe(truba) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t d;
        posix_spawn_file_actions_init(&d);
        posix_spawn_file_actions_adddup2(&d, truba[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&d, truba[0]);
        if (::posix_spawn(&pid_, argv[0], &d, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn");
        posix_spawn_file_actions_destroy(&d);
        ::close(truba[1]);
        // The ready line, within 60 seconds.
        std::string stroka;
        const auto do_ = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (stroka.find('\n') == std::string::npos && std::chrono::steady_clock::now() < do_) {
            pollfd p{truba[0], POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char b[512];
            const ssize_t n = ::read(truba[0], b, sizeof b);
            if (n <= 0) break;
            stroka.append(b, static_cast<size_t>(n));
        }
        ::close(truba[0]);
        if (stroka.find('\n') == std::string::npos) {
            ostanovit();
            throw std::runtime_error("стенд не поднялся: " + stroka);
        }
        const Json j = json_razobrat(stroka.substr(0, stroka.find('\n')));
        baza = j["base"].get<std::string>();
    }
    ~ZapushchennyyStend() { ostanovit(); }
    void ostanovit() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int st = 0;
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
    }
    // Every request the stand served.
    Json zhurnal() const { return get_json(baza + "/_stend/zhurnal").telo["zapisi"]; }
    size_t skolko(const std::string& metod, const std::string& put) const {
        size_t n = 0;
        for (const auto& z : zhurnal()) n += z["metod"] == metod && z["put"] == put;
        return n;
    }
    std::string baza;

private:
    pid_t pid_ = -1;
};

}  // namespace talvo::test
