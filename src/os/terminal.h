// The console the person types into.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

namespace talvo {

// Whether the stream is a terminal (a person typing, not a pipe or a file).
bool terminal(std::FILE* potok);
// Whether standard input is a terminal.
bool vvod_terminal();

// One line typed into `vvod`, without its line end (a CR before the LF goes too); none at the end of
// input. A Windows console hands out UTF-16: a line typed there is read as such and given as UTF-8.
std::optional<std::string> prochitat_stroku(std::FILE* vvod);

// One line of `vvod` read byte by byte, as above (the systems' common part).
inline std::optional<std::string> prochitat_stroku_baytami(std::FILE* vvod) {
    std::string s;
    for (;;) {
        const int c = std::fgetc(vvod);
        if (c == EOF) {
            if (s.empty()) return std::nullopt;
            break;
        }
        if (c == '\n') break;
        s.push_back(static_cast<char>(c));
    }
    if (!s.empty() && s.back() == '\r') s.pop_back();
    return s;
}

// While the object lives, what is typed into the terminal behind `vvod` is not shown; the line end
// still is. What was typed ahead stays. Nothing changes when `vvod` is not a terminal.
class BezEha {
  public:
    explicit BezEha(std::FILE* vvod);
    ~BezEha() { vernut(); }
    BezEha(const BezEha&) = delete;
    BezEha& operator=(const BezEha&) = delete;

    // Whether echo was turned off (the stream is a terminal).
    bool terminal() const { return terminal_; }
    // Shows what is typed again (once).
    void vernut();

  private:
    int fd_ = -1;
    bool terminal_ = false;
    bool vernuto_ = false;
    unsigned char bylo_[64] = {};  // the terminal's settings before
};

}  // namespace talvo
