// The console the person types into.
#pragma once

#include <cstdio>

namespace talvo {

// Whether the stream is a terminal (a person typing, not a pipe or a file).
bool terminal(std::FILE* potok);
// Whether standard input is a terminal.
bool vvod_terminal();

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
