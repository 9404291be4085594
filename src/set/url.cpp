#include "set/url.h"

#include <stdexcept>
#include <string_view>

namespace talvo {

namespace {
char nizhniy(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

ChastiUrl razobrat_url(const std::string& url) {
    ChastiUrl c;
    std::string_view s = url;
    const std::size_t shema = s.find("://");
    if (shema == std::string_view::npos) throw std::invalid_argument("адрес без схемы");
    for (const char ch : s.substr(0, shema)) c.shema.push_back(nizhniy(ch));
    s.remove_prefix(shema + 3);
    if (const std::size_t reshetka = s.find('#'); reshetka != std::string_view::npos)
        s = s.substr(0, reshetka);
    const std::size_t konec_hosta = s.find_first_of("/?");
    std::string_view hp = s.substr(0, konec_hosta);
    const std::string_view ostatok =
        konec_hosta == std::string_view::npos ? std::string_view() : s.substr(konec_hosta);
    if (const std::size_t at = hp.rfind('@'); at != std::string_view::npos) hp.remove_prefix(at + 1);
    c.host_port = std::string(hp);
    std::string_view host = hp;
    std::string_view port;
    if (!host.empty() && host.front() == '[') {
        const std::size_t zakr = host.find(']');
        if (zakr == std::string_view::npos) throw std::invalid_argument("адрес: нет ']'");
        if (zakr + 1 < host.size() && host[zakr + 1] == ':') port = host.substr(zakr + 2);
        host = host.substr(1, zakr - 1);
    } else if (const std::size_t dvoet = host.rfind(':'); dvoet != std::string_view::npos) {
        port = host.substr(dvoet + 1);
        host = host.substr(0, dvoet);
    }
    if (host.empty()) throw std::invalid_argument("адрес без хоста");
    c.host = std::string(host);
    if (!port.empty()) {
        int p = 0;
        for (const char ch : port) {
            if (ch < '0' || ch > '9' || p > 65535) throw std::invalid_argument("адрес: порт не число");
            p = p * 10 + (ch - '0');
        }
        if (p < 1 || p > 65535) throw std::invalid_argument("адрес: порт вне 1–65535");
        c.port = p;
    } else {
        c.port = c.shema == "wss" || c.shema == "https" ? 443 : 80;
    }
    // Path, then "?" and the query when there is one.
    std::string_view put = ostatok, query;
    if (const std::size_t vopros = ostatok.find('?'); vopros != std::string_view::npos) {
        put = ostatok.substr(0, vopros);
        query = ostatok.substr(vopros + 1);
    }
    c.put = put.empty() ? "/" : std::string(put);
    if (!query.empty()) c.put += "?" + std::string(query);
    return c;
}

namespace {

int shestnadcat(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string raskodirovat(std::string_view s) {
    std::string r;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            r.push_back(' ');
        } else if (s[i] == '%' && i + 2 < s.size() && shestnadcat(s[i + 1]) >= 0 &&
                   shestnadcat(s[i + 2]) >= 0) {
            r.push_back(static_cast<char>(shestnadcat(s[i + 1]) * 16 + shestnadcat(s[i + 2])));
            i += 2;
        } else {
            r.push_back(s[i]);
        }
    }
    return r;
}

}  // namespace

std::map<std::string, std::string> parametry_zaprosa(std::string_view stroka) {
    std::map<std::string, std::string> r;
    while (!stroka.empty()) {
        const auto amp = stroka.find('&');
        const std::string_view para = stroka.substr(0, amp);
        const auto ravno = para.find('=');
        if (!para.empty()) {
            std::string imya = raskodirovat(para.substr(0, ravno));
            std::string znachenie =
                ravno == std::string_view::npos ? "" : raskodirovat(para.substr(ravno + 1));
            r.emplace(std::move(imya), std::move(znachenie));  // the first value stays
        }
        if (amp == std::string_view::npos) break;
        stroka.remove_prefix(amp + 1);
    }
    return r;
}

}  // namespace talvo
