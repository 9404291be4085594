// The clipboard and key presser of a Wayland session, through the wl-clipboard tools and ydotool.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "os/protsess.h"
#include "sloy/linux/sloy_linux_os.h"

namespace talvo {

class BuferWl : public BuferOS {
  public:
    using Zapusk = std::function<ItogProgrammy(const std::vector<std::string>&, const std::string& vhod,
                                               double limit_s)>;
    explicit BuferWl(Zapusk z = nullptr);
    std::optional<Soderzhimoe> get(double timeout = 1.0) override;
    bool set(const Soderzhimoe& s) override;
    bool clear() override;
    bool zhdat_zabora(double s) override;

  private:
    Zapusk z_;
};

class KlavishiYdotool : public KlavishiOS {
  public:
    static const std::vector<std::string> CTRL_V;
    static const std::vector<std::string> SHIFT_ENTER;
    explicit KlavishiYdotool(BuferWl::Zapusk z = nullptr);
    void ctrl_v() override;
    void napechatat(const std::string& tekst) override;

  private:
    BuferWl::Zapusk z_;
};

}  // namespace talvo
