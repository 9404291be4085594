// The HTTP client library linked into the program (Windows, where it is built in statically).
#include <string>
#include <utility>
#include <vector>

#include "set/curl_tablica.h"

namespace talvo {

std::vector<std::string> imena_curl() {
    return {};
}

std::pair<Biblioteka, CurlTablica> zagruzit_curl(const std::vector<std::string>&) {
    CurlTablica t{&curl_global_init,   &curl_global_cleanup, &curl_easy_init,     &curl_easy_cleanup,
                  &curl_easy_reset,    &curl_easy_setopt,    &curl_easy_perform,  &curl_easy_getinfo,
                  &curl_easy_strerror, &curl_slist_append,   &curl_slist_free_all};
    t.global_init(CURL_GLOBAL_DEFAULT);
    return {Biblioteka(), t};
}

}  // namespace talvo
