#include "set/podklyuchenie.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "os/zapusk.h"
#include "yadro/openssl.h"
#include "yadro/oshibki.h"

namespace talvo {

namespace {

std::string oshibki_ssl() {
    std::string out;
    while (const unsigned long e = openssl().ERR_get_error()) {
        char buf[256];
        openssl().ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out;
}

std::string sreda(const char* imya) {
    return os::peremennaya(imya).value_or("");
}

// The process's one TLS context. The trust store is read when the context is made, so a changed
// SSL_CERT_FILE or SSL_CERT_DIR (the bundle start-up found, a test's own authority) makes a new one;
// connections keep the context they were opened with.
std::shared_ptr<SSL_CTX> kontekst_tls() {
    static std::mutex zamok;
    static std::shared_ptr<SSL_CTX> kontekst;
    static std::pair<std::string, std::string> otkuda;
    std::lock_guard<std::mutex> z(zamok);
    std::pair<std::string, std::string> seychas{sreda("SSL_CERT_FILE"), sreda("SSL_CERT_DIR")};
    if (kontekst && seychas == otkuda) return kontekst;
    try {
        openssl();
    } catch (const OpenSslNet& e) {
        throw OshibkaTls(std::string("TLS: ") + e.what());
    }
    std::shared_ptr<SSL_CTX> novyy(openssl().SSL_CTX_new(openssl().TLS_client_method()),
                                   [](SSL_CTX* k) { openssl().SSL_CTX_free(k); });
    if (!novyy) throw OshibkaTls("TLS: " + oshibki_ssl());
    openssl().SSL_CTX_set_default_verify_paths(novyy.get());  // honours SSL_CERT_FILE / SSL_CERT_DIR
    if (seychas.first.empty() && seychas.second.empty()) {
        // Where the system keeps its trust store outside files (Windows), its roots are added.
        X509_STORE* hranilishche = openssl().SSL_CTX_get_cert_store(novyy.get());
        for (const std::string& der : os::kornevye_sertifikaty()) {
            const auto* p = reinterpret_cast<const unsigned char*>(der.data());
            std::unique_ptr<X509, void (*)(X509*)> x(
                openssl().d2i_X509(nullptr, &p, static_cast<long>(der.size())),
                [](X509* c) { openssl().X509_free(c); });
            if (x) openssl().X509_STORE_add_cert(hranilishche, x.get());  // a duplicate is refused harmlessly
        }
        openssl().ERR_clear_error();
    }
    openssl().SSL_CTX_set_verify(novyy.get(), SSL_VERIFY_PEER, nullptr);
    openssl().SSL_CTX_ctrl(novyy.get(), SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
    openssl().SSL_CTX_set_options(novyy.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    openssl().SSL_CTX_ctrl(novyy.get(), SSL_CTRL_MODE,
                           SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER, nullptr);
    kontekst = std::move(novyy);
    otkuda = std::move(seychas);
    return kontekst;
}

bool eto_adres(const std::string& host) {
    // An address literal has no server name; the certificate is checked against the address.
    ASN1_OCTET_STRING* a = openssl().a2i_IPADDRESS(host.c_str());
    if (a == nullptr) return false;
    openssl().ASN1_OCTET_STRING_free(a);
    return true;
}

}  // namespace

void Podklyuchenie::OsvoboditSsl::operator()(ssl_st* ssl) const noexcept {
    openssl().SSL_free(ssl);
}

Podklyuchenie::Podklyuchenie(const std::string& host, int port, bool tls, double taymaut)
    : tcp_(os::Tcp::soedinit(host, port, taymaut)), srok_(taymaut) {
    if (tls) rukopozhatie_tls(host);
}

Podklyuchenie::~Podklyuchenie() {
    zakryt();
}

void Podklyuchenie::ustanovit_srok(std::optional<double> sekund) {
    srok_.store(sekund ? *sekund : -1.0);
}

os::Srok Podklyuchenie::srok_do() const {
    const double s = srok_.load();
    return os::srok_cherez(s < 0 ? std::nullopt : std::optional<double>(s));
}

void Podklyuchenie::rukopozhatie_tls(const std::string& host) {
    const std::shared_ptr<SSL_CTX> kontekst = kontekst_tls();
    ssl_.reset(openssl().SSL_new(kontekst.get()));
    if (!ssl_ || openssl().SSL_set_fd(ssl_.get(), tcp_->deskriptor()) != 1)
        throw OshibkaTls("TLS: " + oshibki_ssl());
    if (eto_adres(host)) {
        if (openssl().X509_VERIFY_PARAM_set1_ip_asc(openssl().SSL_get0_param(ssl_.get()), host.c_str()) != 1)
            throw OshibkaTls("TLS: " + oshibki_ssl());
    } else {
        // Server name indication and the certificate's name: a host name, never an address literal.
        if (openssl().SSL_set1_host(ssl_.get(), host.c_str()) != 1) throw OshibkaTls("TLS: " + oshibki_ssl());
        openssl().SSL_ctrl(ssl_.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                           const_cast<char*>(host.c_str()));
    }
    const os::Srok do_ = srok_do();
    try {
        os::Tcp::Zanyato z(*tcp_, true);
        for (;;) {
            openssl().ERR_clear_error();
            errno = 0;
            const int r = openssl().SSL_connect(ssl_.get());
            const int sys = errno;
            if (r == 1) break;
            const int oshibka = openssl().SSL_get_error(ssl_.get(), r);
            if (oshibka == SSL_ERROR_WANT_READ) {
                tcp_->zhdat(os::Tcp::Zhdat::chtenie, do_, "TLS");
            } else if (oshibka == SSL_ERROR_WANT_WRITE) {
                tcp_->zhdat(os::Tcp::Zhdat::zapis, do_, "TLS");
            } else {
                const long proverka = openssl().SSL_get_verify_result(ssl_.get());
                if (proverka != X509_V_OK)
                    throw OshibkaTls(std::string("TLS: сертификат не принят: ") +
                                     openssl().X509_verify_cert_error_string(proverka));
                provalit_tls(oshibka, sys, "TLS");
            }
        }
    } catch (const os::SoketZakryt& e) {
        throw Obryv(e.what());
    }
}

void Podklyuchenie::provalit_tls(int oshibka, int sys, const char* chto) {
    if (tcp_->zakryt_li()) throw Obryv("сокет закрыт");
    if (oshibka == SSL_ERROR_SYSCALL) {
        const std::string ssl = oshibki_ssl();
        if (sys != 0) throw std::system_error(sys, std::generic_category(), chto);
        if (ssl.empty()) throw Obryv("сокет закрыт");
        throw OshibkaTls(std::string(chto) + ": " + ssl);
    }
    throw OshibkaTls(std::string(chto) + ": TLS: " + oshibki_ssl());
}

std::size_t Podklyuchenie::chitat(char* kuda, std::size_t n) {
    const os::Srok do_ = srok_do();
    try {
        if (!ssl_) return tcp_->chitat(kuda, n, do_);
        os::Tcp::Zanyato z(*tcp_, true);  // a TLS read may write (alerts, key updates)
        for (;;) {
            int r = 0, oshibka = 0, sys = 0;
            {
                std::lock_guard<std::mutex> zs(zamok_ssl_);
                openssl().ERR_clear_error();
                errno = 0;
                r = openssl().SSL_read(ssl_.get(), kuda, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
                sys = errno;
                oshibka = r > 0 ? SSL_ERROR_NONE : openssl().SSL_get_error(ssl_.get(), r);
            }
            if (r > 0) return static_cast<std::size_t>(r);
            if (oshibka == SSL_ERROR_ZERO_RETURN) return 0;
            if (oshibka == SSL_ERROR_WANT_READ) {
                tcp_->zhdat(os::Tcp::Zhdat::chtenie, do_, "чтение");
            } else if (oshibka == SSL_ERROR_WANT_WRITE) {
                tcp_->zhdat(os::Tcp::Zhdat::zapis, do_, "чтение");
            } else {
                provalit_tls(oshibka, sys, "чтение");
            }
        }
    } catch (const os::SoketZakryt& e) {
        throw Obryv(e.what());
    }
}

void Podklyuchenie::pisat(std::string_view dannye) {
    const os::Srok do_ = srok_do();
    try {
        if (!ssl_) return tcp_->pisat(dannye, do_);
        os::Tcp::Zanyato z(*tcp_, true);
        while (!dannye.empty()) {
            int r = 0, oshibka = 0, sys = 0;
            {
                std::lock_guard<std::mutex> zs(zamok_ssl_);
                openssl().ERR_clear_error();
                errno = 0;
                r = openssl().SSL_write(ssl_.get(), dannye.data(),
                                        static_cast<int>(std::min<std::size_t>(dannye.size(), 1 << 30)));
                sys = errno;
                oshibka = r > 0 ? SSL_ERROR_NONE : openssl().SSL_get_error(ssl_.get(), r);
            }
            if (r > 0) {
                dannye.remove_prefix(static_cast<std::size_t>(r));
            } else if (oshibka == SSL_ERROR_WANT_WRITE) {
                tcp_->zhdat(os::Tcp::Zhdat::zapis, do_, "запись");
            } else if (oshibka == SSL_ERROR_WANT_READ) {
                tcp_->zhdat(os::Tcp::Zhdat::chtenie, do_, "запись");
            } else if (oshibka == SSL_ERROR_ZERO_RETURN) {
                throw Obryv("сокет закрыт");
            } else {
                provalit_tls(oshibka, sys, "запись");
            }
        }
    } catch (const os::SoketZakryt& e) {
        throw Obryv(e.what());
    }
}

bool Podklyuchenie::tikho() {
    if (ssl_) {
        std::lock_guard<std::mutex> zs(zamok_ssl_);
        if (openssl().SSL_pending(ssl_.get()) > 0) return false;
    }
    return tcp_->tikho();
}

void Podklyuchenie::zakryt() noexcept {
    tcp_->zakryt();
}

}  // namespace talvo
