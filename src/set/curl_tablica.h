// The HTTP client library as one small table of the functions the client calls. On Linux it is opened
// at the first request, so that the short commands (--version, toggle) start without it and its many
// dependencies, and let go when no request has run for a while, so that the idle client does not hold
// it; where the program links it (Windows) the table holds the linked functions.
#pragma once

#include <curl/curl.h>

#include <string>
#include <utility>
#include <vector>

#include "os/biblioteka.h"

namespace talvo {

struct CurlTablica {
    CURLcode (*global_init)(long flags);
    void (*global_cleanup)();
    CURL* (*easy_init)();
    void (*easy_cleanup)(CURL* h);
    void (*easy_reset)(CURL* h);
    CURLcode (*easy_setopt)(CURL* h, CURLoption chto, ...);
    CURLcode (*easy_perform)(CURL* h);
    CURLcode (*easy_getinfo)(CURL* h, CURLINFO chto, ...);
    const char* (*easy_strerror)(CURLcode kod);
    curl_slist* (*slist_append)(curl_slist* spisok, const char* stroka);
    void (*slist_free_all)(curl_slist* spisok);
};

// The library's names, in the order tried.
std::vector<std::string> imena_curl();

// Seconds without a request after which the library is let go (opening it again costs a few
// milliseconds, once).
constexpr double PROSTOY_CURL_S = 30.0;

// Opens the first of `imena` that loads, takes the table and initialises the library. A library that
// does not load, or lacks a function, is SvyaziNet naming the library and the loader's reason: a
// request then fails as one that got no answer. The library comes back empty where the program links
// the functions.
std::pair<Biblioteka, CurlTablica> zagruzit_curl(const std::vector<std::string>& imena);

// The process's library, held by each request: opened at the first, let go PROSTOY_CURL_S after the
// last where the program opened it itself; a failure to open is raised again at every request.
PoNadobnosti<CurlTablica>& curl_biblioteka();

}  // namespace talvo
