// The WebView2 runtime is reached through its loader library, WebView2Loader.dll: beside the program
// (where the installer puts it), else wherever the system's search finds one. Its environment and
// controller are COM objects; the host that drives them plugs in behind VebOkno here. Until it does,
// a present loader is reported as a runtime without host, so the window process takes its fallback.
#include <stdexcept>
#include <string>

#include "os/biblioteka.h"
#include "os/sistema.h"
#include "ui/veb_okno.h"
#include "yadro/utf8.h"

namespace talvo {

std::unique_ptr<VebOkno> sozdat_veb_okno(const ParametryVebOkna&) {
    const std::string ryadom = utf8::iz_puti(put_programmy().parent_path() / "WebView2Loader.dll");
    Biblioteka zagruzchik = Biblioteka::otkryt({ryadom, "WebView2Loader.dll"});
    if (!zagruzchik) throw std::runtime_error("WebView2Loader.dll не найден (" + zagruzchik.oshibka() + ")");
    if (zagruzchik.simvol("CreateCoreWebView2EnvironmentWithOptions") == nullptr)
        throw std::runtime_error(zagruzchik.imya() + ": нет CreateCoreWebView2EnvironmentWithOptions");
    throw std::runtime_error(zagruzchik.imya() + " есть, но хоста WebView2 в этой сборке нет");
}

}  // namespace talvo
