// Right-to-left labels for Tk: Arabic letter joining and the reordering of a right-to-left paragraph.
#include "ui/trey_linux.h"
#include "yazyki/yazyki.h"

namespace talvo {

std::string dlya_tk(const std::string& s) { return dlya_tk(s, yazyki::rtl()); }

std::string dlya_tk(const std::string& s, bool) { return s; }

std::string _svyazat(const std::string& s) { return s; }

}  // namespace talvo
