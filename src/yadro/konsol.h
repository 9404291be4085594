// The console journal of the client: stamped lines on standard output, and the journal file once
// it is open.
#pragma once

#include <memory>
#include <string>

namespace talvo {

class Zhurnal;

// The journal function of the client: a stamped console line, and the journal file once it is open.
void log(const std::string& tekst);

// The open journal, or null before it is opened; every later line also goes to the one given.
std::shared_ptr<Zhurnal> otkrytyy_zhurnal();
void zadat_zhurnal_fayl(std::shared_ptr<Zhurnal> zhurnal);

// While alive, console journal lines are held back (a question is being asked); on the way out they
// are printed in their order. The journal file receives every line at once all the same.
class UderzhatKonsol {
  public:
    UderzhatKonsol();
    ~UderzhatKonsol();
    UderzhatKonsol(const UderzhatKonsol&) = delete;
    UderzhatKonsol& operator=(const UderzhatKonsol&) = delete;
};

// The console time stamp "%H:%M:%S.mmm" of a wall-clock moment.
std::string shtamp_konsoli(double moment);

}  // namespace talvo
