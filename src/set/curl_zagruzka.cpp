// The HTTP client library opened while the program runs (Linux): the program does not link it.
#include <string>
#include <utility>
#include <vector>

#include "os/biblioteka.h"
#include "set/curl_tablica.h"
#include "yadro/oshibki.h"

namespace talvo {

std::vector<std::string> imena_curl() {
    return {"libcurl.so.4", "libcurl-gnutls.so.4", "libcurl-nss.so.4"};
}

std::pair<Biblioteka, CurlTablica> zagruzit_curl(const std::vector<std::string>& imena) {
    Biblioteka b = Biblioteka::otkryt(imena);
    if (!b) throw SvyaziNet("libcurl не загрузилась (" + b.oshibka() + ")");
    CurlTablica t{};
    b.vzyat(t.global_init, "curl_global_init");
    b.vzyat(t.global_cleanup, "curl_global_cleanup");
    b.vzyat(t.easy_init, "curl_easy_init");
    b.vzyat(t.easy_cleanup, "curl_easy_cleanup");
    b.vzyat(t.easy_reset, "curl_easy_reset");
    b.vzyat(t.easy_setopt, "curl_easy_setopt");
    b.vzyat(t.easy_perform, "curl_easy_perform");
    b.vzyat(t.easy_getinfo, "curl_easy_getinfo");
    b.vzyat(t.easy_strerror, "curl_easy_strerror");
    b.vzyat(t.slist_append, "curl_slist_append");
    b.vzyat(t.slist_free_all, "curl_slist_free_all");
    if (!b.nedostayet().empty()) throw SvyaziNet(b.imya() + ": нет функции " + b.nedostayet().front());
    t.global_init(CURL_GLOBAL_DEFAULT);
    return {std::move(b), t};
}

}  // namespace talvo
