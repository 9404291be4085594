// The WebSocket client's framing and handshake checks, on bytes (the socket itself is exercised against
// the stand in tests/ws/).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "set/potok.h"
#include "yadro/config.h"
#include "yadro/kripto.h"
#include "yadro/utf8.h"

namespace talvo {
namespace {

// A byte source that hands out the given bytes in pieces of at most `kusok` bytes, then reports EOF.
struct Istochnik {
    std::string dannye;
    std::size_t kusok = 7;
    std::size_t poz = 0;
    Chitat funkciya() {
        return [this](char* kuda, std::size_t n) {
            const std::size_t m = std::min({n, kusok, dannye.size() - poz});
            std::copy_n(dannye.data() + poz, m, kuda);
            poz += m;
            return m;
        };
    }
};

// A frame as a server writes it: no mask unless given.
std::string server_kadr(int opcode, const std::string& p, bool fin = true) {
    std::string out;
    out.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    if (p.size() <= 125) {
        out.push_back(static_cast<char>(p.size()));
    } else if (p.size() <= 0xFFFF) {
        out.push_back(static_cast<char>(126));
        out.push_back(static_cast<char>(p.size() >> 8));
        out.push_back(static_cast<char>(p.size() & 0xFF));
    } else {
        out.push_back(static_cast<char>(127));
        for (int s = 56; s >= 0; s -= 8)
            out.push_back(static_cast<char>((static_cast<std::uint64_t>(p.size()) >> s) & 0xFF));
    }
    return out + p;
}

struct Priem {
    Istochnik ist;
    std::vector<std::string> pongi;
    ChitatelKadrov chitatel;
    explicit Priem(std::string dannye, std::size_t predel = PREDEL_SOOBSHCHENIYA)
        : ist{std::move(dannye)},
          chitatel(
              ist.funkciya(), [this](std::string_view p) { pongi.emplace_back(p); }, predel) {}
};

std::string obryv_tekst(ChitatelKadrov& c) {
    try {
        c.poluchit();
    } catch (const Obryv& e) {
        return e.what();
    }
    return "(нет обрыва)";
}

TEST(WsKadr, TriFormyDlinyIMaskaObratima) {
    const std::array<std::uint8_t, 4> maska{0x12, 0x34, 0x56, 0x78};
    struct Sluchay {
        std::size_t n;
        std::size_t zagolovok;  // bytes before the payload, mask included
        unsigned char bayt1;
    };
    for (const Sluchay& s : {Sluchay{0, 6, 0x80}, Sluchay{125, 6, 0x80 + 125}, Sluchay{126, 8, 0xFE},
                             Sluchay{65535, 8, 0xFE}, Sluchay{65536, 14, 0xFF}}) {
        std::string p(s.n, '\0');
        for (std::size_t i = 0; i < s.n; ++i) p[i] = static_cast<char>(i * 31 + 7);
        const std::string k = kadr(2, p, maska);
        ASSERT_EQ(k.size(), s.zagolovok + s.n) << s.n;
        EXPECT_EQ(static_cast<unsigned char>(k[0]), 0x82);
        EXPECT_EQ(static_cast<unsigned char>(k[1]), s.bayt1) << s.n;
        EXPECT_EQ(k.substr(s.zagolovok - 4, 4), "\x12\x34\x56\x78");
        if (s.n == 65535) {
            EXPECT_EQ(k.substr(2, 2), "\xFF\xFF");
        }
        if (s.n == 65536) {
            EXPECT_EQ(k.substr(2, 8), std::string("\0\0\0\0\0\x01\0\0", 8));
        }
        // The reader accepts masked frames: the payload comes back as it was.
        Priem pr(k);
        const Soobshchenie m = pr.chitatel.poluchit();
        EXPECT_EQ(m.vid, Vid::bayty);
        EXPECT_EQ(m.dannye, p) << s.n;
    }
}

TEST(WsKadr, KlyuchMaskiSvezhiyIzSluchaynogoIstochnika) {
    const std::string a = sluchaynye_bayty(4), b = sluchaynye_bayty(4);
    EXPECT_EQ(a.size(), 4u);
    EXPECT_NE(a, b);  // equal by chance once in 2^32
}

TEST(WsRukopozhatie, ZaprosRovnoTakoy) {
    EXPECT_EQ(
        zapros_rukopozhatiya("127.0.0.1:8080", "/v2/live?a=1", "dGhlIHNhbXBsZSBub25jZQ=="),
        "GET /v2/live?a=1 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        "User-Agent: talvo-desktop/" +
            VERSION + "\r\n\r\n");
    EXPECT_EQ(klyuch_prinyatiya("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(base64(sluchaynye_bayty(16)).size(), 24u);
}

TEST(WsRukopozhatie, OtvetProveryaetsya) {
    const std::string k = "dGhlIHNhbXBsZSBub25jZQ==";
    EXPECT_NO_THROW(proverit_otvet(
        "HTTP/1.1 101 Switching Protocols\r\nsEc-WebSocket-ACCEPT:   s3pPLMBiTxaQ9kYGzzhZRbK+xOo=  ", k));
    EXPECT_NO_THROW(
        proverit_otvet("HTTP/1.1 101\r\nX: y\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", k));
    struct Sluchay {
        std::string golova, tekst;
    };
    const std::string dlinnaya = "HTTP/1.1 200 " + std::string(100, 'x');
    for (const Sluchay& s : {
             Sluchay{"HTTP/1.1 200 OK\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=",
                     "рукопожатие: HTTP/1.1 200 OK"},
             Sluchay{dlinnaya, "рукопожатие: " + dlinnaya.substr(0, 80)},
             Sluchay{"HTTP/1.1 101 OK\r\nSec-WebSocket-Accept: AAAA",
                     "рукопожатие: Sec-WebSocket-Accept не тот"},
             Sluchay{"HTTP/1.1 101 OK", "рукопожатие: Sec-WebSocket-Accept не тот"},
             Sluchay{"HTTP/1.1 1010 OK\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=",
                     "рукопожатие: HTTP/1.1 1010 OK"},
             Sluchay{"HTTP/1.1 200 \xE9t\xE9", "рукопожатие: HTTP/1.1 200 \xC3\xA9t\xC3\xA9"},  // Latin-1
         }) {
        try {
            proverit_otvet(s.golova, k);
            ADD_FAILURE() << s.golova;
        } catch (const Obryv& e) {
            EXPECT_EQ(std::string(e.what()), s.tekst);
        }
    }
}

TEST(WsRukopozhatie, GolovaOtdelyaetsyaOstatokOstaetsyaVBufere) {
    const std::string ramka = server_kadr(1, "привет");
    Istochnik ist{"HTTP/1.1 101 X\r\nA: b\r\n\r\n" + ramka, 5};
    std::string bufer;
    EXPECT_EQ(prochitat_golovu(ist.funkciya(), bufer), "HTTP/1.1 101 X\r\nA: b");
    // The rest of the read is the first frame: the first poluchit returns it.
    ChitatelKadrov c(ist.funkciya(), [](std::string_view) {});
    c.polozhit(bufer);
    EXPECT_EQ(c.poluchit().dannye, "привет");
}

TEST(WsRukopozhatie, SlishkomDlinnyyIliOborvannyyOtvet) {
    Istochnik dlinnyy{"HTTP/1.1 101 X\r\n" + std::string(70000, 'a'), 65536};
    std::string bufer;
    try {
        prochitat_golovu(dlinnyy.funkciya(), bufer);
        ADD_FAILURE();
    } catch (const Obryv& e) {
        EXPECT_STREQ(e.what(), "ответ рукопожатия длиннее 64 КБ");
    }
    Istochnik korotkiy{"HTTP/1.1 101 X\r\n"};
    bufer.clear();
    try {
        prochitat_golovu(korotkiy.funkciya(), bufer);
        ADD_FAILURE();
    } catch (const Obryv& e) {
        EXPECT_STREQ(e.what(), "сокет закрыт");
    }
}

TEST(WsPriem, FragmentySPingomMezhduNimi) {
    Priem pr(server_kadr(1, "раз ", false) + server_kadr(9, "пинг") + server_kadr(0, "два ", false) +
             server_kadr(10, "чужой понг") + server_kadr(0, "три") +
             server_kadr(2, std::string("\0\xFF", 2)));
    const Soobshchenie m = pr.chitatel.poluchit();
    EXPECT_EQ(m.vid, Vid::tekst);
    EXPECT_EQ(m.dannye, "раз два три");
    EXPECT_EQ(pr.pongi, std::vector<std::string>{"пинг"});
    const Soobshchenie b = pr.chitatel.poluchit();
    EXPECT_EQ(b.vid, Vid::bayty);
    EXPECT_EQ(b.dannye, std::string("\0\xFF", 2));
    EXPECT_EQ(obryv_tekst(pr.chitatel), "сокет закрыт");
}

TEST(WsPriem, ZakrytieIOshibkiProtokola) {
    const std::string kod_i_prichina("\x03\xE8", 2);
    struct Sluchay {
        std::string dannye, tekst;
    };
    for (const Sluchay& s : {
             Sluchay{server_kadr(8, ""), "close 1005"}, Sluchay{server_kadr(8, "\x03"), "close 1005"},
             Sluchay{server_kadr(8, kod_i_prichina), "close 1000"},
             Sluchay{server_kadr(8, kod_i_prichina + "  пока  "), "close 1000   пока"},
             Sluchay{server_kadr(8, kod_i_prichina + std::string(100, 'z')),
                     "close 1000 " + std::string(80, 'z')},
             Sluchay{server_kadr(8, kod_i_prichina + "\xFF"
                                                     "ok"),
                     "close 1000 \xEF\xBF\xBDok"},
             Sluchay{server_kadr(3, "x"), "опкод 3 не поддерживается"},
             Sluchay{server_kadr(11, "x"), "опкод 11 не поддерживается"},
             Sluchay{server_kadr(0, "x"), "продолжение без начала сообщения"},
             Sluchay{server_kadr(1, "a", false) + server_kadr(1, "b"),
                     "новое сообщение внутри незаконченного"},
             Sluchay{server_kadr(1, "abc").substr(0, 3), "сокет закрыт"},  // cut mid-frame
         }) {
        Priem pr(s.dannye);
        EXPECT_EQ(obryv_tekst(pr.chitatel), s.tekst);
    }
}

TEST(WsPriem, PredelRazmeraBezVydeleniyaPamyati) {
    // A length of 2^63 is refused before anything is read or reserved.
    Priem ogromnyy(std::string("\x82\x7F\x80\0\0\0\0\0\0\0", 10));
    EXPECT_EQ(obryv_tekst(ogromnyy.chitatel), "сообщение длиннее 1048576 Б");
    // Fragments count together.
    Priem fragmenty(server_kadr(2, std::string(60, 'a'), false) + server_kadr(0, std::string(60, 'b')), 100);
    EXPECT_EQ(obryv_tekst(fragmenty.chitatel), "сообщение длиннее 100 Б");
    // Exactly the bound passes.
    Priem rovno(server_kadr(2, std::string(100, 'a')), 100);
    EXPECT_EQ(rovno.chitatel.poluchit().dannye.size(), 100u);
}

TEST(WsPriem, Utf8Ispravlyaetsya) {
    EXPECT_EQ(utf8::ispravit("abc"), "abc");
    EXPECT_EQ(utf8::ispravit("ж€😀"), "ж€😀");
    EXPECT_EQ(utf8::ispravit("a\xFF"
                             "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(utf8::ispravit("\xE2\x82"), "\xEF\xBF\xBD");                              // cut short: one
    EXPECT_EQ(utf8::ispravit("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    EXPECT_EQ(utf8::ispravit("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");                  // overlong
}

TEST(WsAdres, ChastiAdresa) {
    struct Sluchay {
        std::string url, host, host_port, put;
        int port;
    };
    for (const Sluchay& s : {
             Sluchay{"ws://127.0.0.1:8080/v2/live?token=a%2Fb&x=1", "127.0.0.1", "127.0.0.1:8080",
                     "/v2/live?token=a%2Fb&x=1", 8080},
             Sluchay{"wss://live.talvo.example/v2/live", "live.talvo.example", "live.talvo.example",
                     "/v2/live", 443},
             Sluchay{"ws://localhost", "localhost", "localhost", "/", 80},
             Sluchay{"ws://h:9?q", "h", "h:9", "/?q", 9},
             Sluchay{"ws://[::1]:7/p#frag", "::1", "[::1]:7", "/p", 7},
         }) {
        const ChastiUrl c = razobrat_url(s.url);
        EXPECT_EQ(c.host, s.host) << s.url;
        EXPECT_EQ(c.host_port, s.host_port) << s.url;
        EXPECT_EQ(c.put, s.put) << s.url;
        EXPECT_EQ(c.port, s.port) << s.url;
    }
    EXPECT_THROW(razobrat_url("live.example/x"), std::invalid_argument);
    EXPECT_THROW(razobrat_url("ws://h:99999/"), std::invalid_argument);
    EXPECT_THROW(razobrat_url("ws://:80/"), std::invalid_argument);
}

}  // namespace
}  // namespace talvo
