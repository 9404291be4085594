// The HTTP client library as one small table of the functions the client calls. On Linux it is opened
// at the first request, so that the short commands (--version, toggle) start without it and its many
// dependencies; where the program links it (Windows) the table holds the linked functions.
#pragma once

#include <curl/curl.h>

#include <string>
#include <vector>

namespace talvo {

struct CurlTablica {
    CURLcode (*global_init)(long flags);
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

// Opens the first of `imena` that loads, takes the table and initialises the library once. A library
// that does not load, or lacks a function, is SvyaziNet naming the library and the loader's reason:
// a request then fails as one that got no answer.
CurlTablica zagruzit_curl(const std::vector<std::string>& imena);

// The process's table: loaded at the first call and kept; a failure is raised again at every call.
const CurlTablica& curl_tablica();

}  // namespace talvo
