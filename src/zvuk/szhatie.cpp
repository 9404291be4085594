#include "zvuk/szhatie.h"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "os/biblioteka.h"
#include "os/imya_potoka.h"
#include "os/sistema.h"
#include "yadro/config.h"
#include "yadro/oshibki.h"
#include "yadro/utf8.h"
#include "zvuk/wav.h"

namespace talvo {

namespace fs = std::filesystem;

// ---- The library --------------------------------------------------------------------------------

std::vector<std::string> kandidaty_opus() {
    std::vector<std::string> v;
    std::error_code e;
    const fs::path exe = put_programmy();
    const std::vector<std::string> imena =
        na_windows() ? std::vector<std::string>(std::begin(IMENA_WINDOWS), std::end(IMENA_WINDOWS))
                     : std::vector<std::string>(std::begin(IMENA_POSIX), std::end(IMENA_POSIX));
    if (!exe.empty()) {
        for (const fs::path& papka : {exe.parent_path(), exe.parent_path() / "lib"})
            for (const std::string& imya : imena)
                if (fs::exists(papka / imya, e)) v.push_back(utf8::iz_puti(papka / imya));
    }
    for (const std::string& imya : imena) v.push_back(imya);
    return v;
}

OpusBiblioteka zagruzit_opus(const std::vector<std::string>& kandidaty) {
    std::vector<std::string> zametki;
    for (const auto& put : kandidaty) {
        Biblioteka b = Biblioteka::otkryt({put});
        if (!b) {
            zametki.push_back(put + ": " + b.oshibka());
            continue;
        }
        OpusBiblioteka lib;
        lib.put = put;
        b.vzyat(lib.encoder_create, "opus_encoder_create");
        b.vzyat(lib.encode, "opus_encode");
        b.vzyat(lib.encoder_destroy, "opus_encoder_destroy");
        b.vzyat(lib.encoder_ctl, "opus_encoder_ctl");
        if (b.nedostayet().empty()) {
            b.ostavit_navsegda();  // the table outlives the loader object
            return lib;
        }
        zametki.push_back(put + ": нет функций кодера opus");
    }
    std::string s;
    for (size_t i = zametki.size() > 2 ? zametki.size() - 2 : 0; i < zametki.size(); ++i)
        s += (s.empty() ? "" : "; ") + zametki[i];
    throw NetKodeka("libopus не найдена (" + s + ")");
}

const OpusBiblioteka& biblioteka() {
    // Searched once per process and never destroyed: an encoder thread may still be using the table
    // while the process exits.
    return odin_raz<OpusBiblioteka, NetKodeka>([] { return zagruzit_opus(kandidaty_opus()); });
}

// ---- Ogg pages ----------------------------------------------------------------------------------

namespace {
const std::array<std::uint32_t, 256>& tablica_crc() {
    static const auto t = [] {
        std::array<std::uint32_t, 256> a{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t r = i << 24;
            for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
            a[i] = r;
        }
        return a;
    }();
    return t;
}

void polozhit_le(std::string& s, std::uint64_t v, int bayt) {
    for (int i = 0; i < bayt; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
std::uint64_t vzyat_le(const std::string& s, size_t i, int bayt) {
    std::uint64_t v = 0;
    for (int k = bayt - 1; k >= 0; --k)
        v = (v << 8) | static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    return v;
}
}  // namespace

std::uint32_t crc_ogg(const std::string& d) {
    const auto& t = tablica_crc();
    std::uint32_t crc = 0;
    for (unsigned char c : d) crc = (crc << 8) ^ t[((crc >> 24) ^ c) & 0xFF];
    return crc;
}

std::string sobrat_stranicu(std::uint8_t flag, std::int64_t granula, std::uint32_t serial,
                            std::uint32_t nomer, const std::vector<std::string>& pakety) {
    std::string doli;
    for (const auto& p : pakety) {
        doli.append(p.size() / 255, static_cast<char>(255));
        doli += static_cast<char>(p.size() % 255);
    }
    if (doli.size() > 255)
        throw NetKodeka("страница Ogg: " + std::to_string(doli.size()) + " долей, больше 255");
    std::string s = "OggS";
    s += '\0';
    s += static_cast<char>(flag);
    polozhit_le(s, static_cast<std::uint64_t>(granula), 8);
    polozhit_le(s, serial, 4);
    polozhit_le(s, nomer, 4);
    polozhit_le(s, 0, 4);
    s += static_cast<char>(doli.size());
    s += doli;
    for (const auto& p : pakety) s += p;
    const std::uint32_t crc = crc_ogg(s);
    for (int i = 0; i < 4; ++i) s[22 + static_cast<size_t>(i)] = static_cast<char>((crc >> (8 * i)) & 0xFF);
    return s;
}

std::vector<StranicaOgg> razobrat_ogg(const std::string& b) {
    std::vector<StranicaOgg> v;
    std::optional<std::string> nezakonchen;
    size_t i = 0;
    while (i < b.size()) {
        const std::string gde =
            " (страница " + std::to_string(v.size()) + ", байт " + std::to_string(i) + ")";
        if (b.size() - i < 27) throw PlohoyOgg("заголовок страницы обрезан" + gde);
        if (b.compare(i, 4, "OggS") != 0) throw PlohoyOgg("нет OggS" + gde);
        if (b[i + 4] != 0)
            throw PlohoyOgg("версия " + std::to_string(static_cast<unsigned char>(b[i + 4])) + gde);
        StranicaOgg s;
        s.flag = static_cast<std::uint8_t>(b[i + 5]);
        s.granula = static_cast<std::int64_t>(vzyat_le(b, i + 6, 8));
        s.serial = static_cast<std::uint32_t>(vzyat_le(b, i + 14, 4));
        s.nomer = static_cast<std::uint32_t>(vzyat_le(b, i + 18, 4));
        const auto crc = static_cast<std::uint32_t>(vzyat_le(b, i + 22, 4));
        const size_t doley = static_cast<unsigned char>(b[i + 26]);
        if (b.size() - i - 27 < doley) throw PlohoyOgg("таблица долей обрезана" + gde);
        size_t dlina = 0;
        for (size_t k = 0; k < doley; ++k) dlina += static_cast<unsigned char>(b[i + 27 + k]);
        const size_t vsego = 27 + doley + dlina;
        if (b.size() - i < vsego) throw PlohoyOgg("данные страницы обрезаны" + gde);
        std::string kopiya = b.substr(i, vsego);
        std::memset(kopiya.data() + 22, 0, 4);
        if (crc_ogg(kopiya) != crc) throw PlohoyOgg("контрольная сумма не сходится" + gde);
        if (!v.empty() && s.serial != v.front().serial) throw PlohoyOgg("другой серийный номер" + gde);
        if (s.nomer != v.size()) throw PlohoyOgg("номер страницы " + std::to_string(s.nomer) + gde);
        const bool prodolzhenie = (s.flag & 1) != 0;
        if (prodolzhenie != nezakonchen.has_value())
            throw PlohoyOgg((prodolzhenie ? "продолжение без начала" : "пакет оборван") + gde);
        std::string paket = nezakonchen.value_or("");
        nezakonchen.reset();
        size_t pos = i + 27 + doley;
        for (size_t k = 0; k < doley; ++k) {
            const size_t d = static_cast<unsigned char>(b[i + 27 + k]);
            paket.append(b, pos, d);
            pos += d;
            if (d < 255) {
                s.pakety.push_back(std::move(paket));
                paket.clear();
            } else if (k + 1 == doley) {
                nezakonchen = std::move(paket);
            }
        }
        v.push_back(std::move(s));
        i += vsego;
    }
    if (nezakonchen) throw PlohoyOgg("поток оборван посреди пакета");
    if (v.empty()) throw PlohoyOgg("пустой поток");
    return v;
}

// ---- Encoder ------------------------------------------------------------------------------------

namespace {
std::uint32_t sluchaynyy_serial() {
    std::uint32_t s = 0;
    unsigned char b[4] = {};
    zapolnit_sluchaynym(b, sizeof b);
    for (int i = 3; i >= 0; --i) s = (s << 8) | b[i];
    return s;
}
}  // namespace

Koder::Koder(int rate, int bitrate, const OpusBiblioteka& lib) : lib_(lib), rate_(rate) {
    bool dopustimaya = false;
    for (int c : CHASTOTY) dopustimaya = dopustimaya || c == rate;
    if (!dopustimaya) throw NetKodeka("частота " + std::to_string(rate) + " Гц — Opus её не берёт");
    int oshibka = 0;
    koder_ = lib_.encoder_create(rate, 1, OPUS_APPLICATION_AUDIO, &oshibka);
    if (koder_ == nullptr || oshibka != 0) {
        osvobodit();
        throw NetKodeka("opus_encoder_create: " + std::to_string(oshibka));
    }
    lib_.encoder_ctl(koder_, OPUS_SET_BITRATE, static_cast<std::int32_t>(bitrate));
    lib_.encoder_ctl(koder_, OPUS_SET_COMPLEXITY, static_cast<std::int32_t>(SLOZHNOST));
    std::int32_t zaderzhka = 0;
    lib_.encoder_ctl(koder_, OPUS_GET_LOOKAHEAD, &zaderzhka);
    zaderzhka_ = zaderzhka;
    k48_ = 48000 / rate;
    kadr_ = rate / 50;
    preskip_ = zaderzhka_ * k48_;
    serial_ = sluchaynyy_serial();

    std::string golova = "OpusHead";
    golova += '\x01';
    golova += '\x01';
    polozhit_le(golova, static_cast<std::uint16_t>(preskip_), 2);
    polozhit_le(golova, static_cast<std::uint32_t>(rate), 4);
    polozhit_le(golova, 0, 2);
    golova += '\0';
    std::string tegi = "OpusTags";
    polozhit_le(tegi, std::strlen(VENDOR), 4);
    tegi += VENDOR;
    polozhit_le(tegi, 0, 4);
    stranicy_ += sobrat_stranicu(2, 0, serial_, nomer_stranicy_++, {golova});
    stranicy_ += sobrat_stranicu(0, 0, serial_, nomer_stranicy_++, {tegi});
}

Koder::~Koder() {
    osvobodit();
}

void Koder::osvobodit() {
    if (koder_ != nullptr) lib_.encoder_destroy(koder_);
    koder_ = nullptr;
}

void Koder::stranica(std::uint8_t flag, std::int64_t granula) {
    stranicy_ += sobrat_stranicu(flag, granula, serial_, nomer_stranicy_++, pakety_);
    pakety_.clear();
}

void Koder::zakodirovat_kadr(const std::int16_t* kadr) {
    if (koder_ == nullptr) throw NetKodeka("opus_encode: кодер уже закрыт");
    unsigned char vyhod[4000];
    const std::int32_t n = lib_.encode(koder_, kadr, kadr_, vyhod, sizeof vyhod);
    if (n < 0) throw NetKodeka("opus_encode: " + std::to_string(n));
    // A full page goes out only when the next packet exists, so that the last page always holds at
    // least one packet: its granule position then never falls below the page before it, and readers
    // (opusinfo, decoders) accept the end trimming.
    if (pakety_.size() == PAKETOV_NA_STRANICU) stranica(0, kadrov_ * kadr_ * k48_);
    pakety_.emplace_back(reinterpret_cast<const char*>(vyhod), static_cast<size_t>(n));
    ++kadrov_;
}

void Koder::dobavit(const std::string& pcm) {
    n_ += static_cast<long long>(pcm.size() / 2);
    for (size_t i = 0; i + 1 < pcm.size(); i += 2)
        hvost_.push_back(static_cast<std::int16_t>(static_cast<unsigned char>(pcm[i]) |
                                                   (static_cast<unsigned char>(pcm[i + 1]) << 8)));
    size_t vzyato = 0;
    try {
        for (; hvost_.size() - vzyato >= static_cast<size_t>(kadr_); vzyato += static_cast<size_t>(kadr_))
            zakodirovat_kadr(hvost_.data() + vzyato);
    } catch (...) {
        hvost_.erase(hvost_.begin(), hvost_.begin() + static_cast<std::ptrdiff_t>(vzyato));
        throw;
    }
    hvost_.erase(hvost_.begin(), hvost_.begin() + static_cast<std::ptrdiff_t>(vzyato));
}

std::string Koder::zakryt() {
    try {
        // Enough frames that every input sample and the encoder's lookahead come out of the decoder.
        const long long nuzhno = (n_ + zaderzhka_ + kadr_ - 1) / kadr_;
        const long long dobavit = nuzhno - kadrov_;
        if (dobavit > 0) {
            hvost_.resize(static_cast<size_t>(dobavit * kadr_), 0);
            for (long long k = 0; k < dobavit; ++k) zakodirovat_kadr(hvost_.data() + k * kadr_);
        }
        hvost_.clear();
        stranica(4, preskip_ + n_ * k48_);
    } catch (...) {
        osvobodit();
        throw;
    }
    osvobodit();
    return std::move(stranicy_);
}

namespace {
// A WAV the encoder takes: readable, one channel of 16-bit samples.
Wav wav_dlya_kodera(const std::string& wav) {
    Wav w;
    try {
        w = prochitat_wav(wav);
    } catch (const PlohoyWav& e) {
        throw NetKodeka(std::string("не WAV: ") + e.what());
    }
    if (w.kanaly != 1 || w.bity != 16)
        throw NetKodeka("WAV " + std::to_string(w.kanaly) + " кан. " + std::to_string(w.bity) +
                        " бит — жмём только моно 16 бит");
    return w;
}
}  // namespace

std::pair<std::string, long long> wav_v_ogg(const std::string& wav, const OpusBiblioteka& lib) {
    const Wav w = wav_dlya_kodera(wav);
    Koder k(w.rate, BITRATE, lib);
    k.dobavit(w.dannye);
    const long long n = k.n();
    return {k.zakryt(), n};
}

std::pair<std::string, long long> wav_v_ogg(const std::string& wav) {
    // The form of the WAV is checked before the library is asked for.
    (void)wav_dlya_kodera(wav);
    return wav_v_ogg(wav, biblioteka());
}

std::optional<long long> otschetov(const std::string& wav) {
    try {
        return prochitat_wav(wav).otschetov();
    } catch (const PlohoyWav&) {
        return std::nullopt;
    }
}

namespace {
std::string kb(size_t bayt, int znakov) {
    char s[48];
    std::snprintf(s, sizeof s, "%.*f", znakov, static_cast<double>(bayt) / 1024.0);
    return s;
}
}  // namespace

Telo telo(const std::string& wav, const Gotovoe& gotovoe, const IstochnikOpus& lib, const Chasy& chasy) {
    const double nachalo = chasy.monotonno();
    const std::string wav_kb = kb(wav.size(), 0);
    if (gotovoe && otschetov(wav) == gotovoe->second)
        return {
            gotovoe->first, "audio/ogg",
            "тело ogg " + kb(gotovoe->first.size(), 1) + " КБ (wav " + wav_kb + " КБ, сжато по ходу записи)"};
    std::string ogg;
    try {
        (void)wav_dlya_kodera(wav);
        ogg = wav_v_ogg(wav, lib()).first;
    } catch (const std::exception& e) {
        return {wav, "audio/wav", "тело wav " + wav_kb + " КБ (ogg нет: " + vid_i_tekst(e) + ")"};
    }
    const long long ms = std::llrint((chasy.monotonno() - nachalo) * 1000.0);
    return {ogg, "audio/ogg",
            "тело ogg " + kb(ogg.size(), 1) + " КБ (wav " + wav_kb + " КБ, сжатие после стопа " +
                std::to_string(ms) + " мс)"};
}

// ---- Background encoder -------------------------------------------------------------------------

struct Szhimatel::Sostoyanie {
    struct Delo {
        enum Vid { Kusok, Konec, Otmena } vid;
        std::string pcm;
    };
    std::mutex m;
    std::condition_variable cv;
    std::deque<Delo> dela;
    bool gotovo = false;
    Gotovoe rezultat;
    std::string oshibka;
};

Szhimatel::Szhimatel(int rate, IstochnikOpus lib) : s_(std::make_shared<Sostoyanie>()) {
    std::thread([s = s_, rate, lib = std::move(lib)] {
        nazvat_potok("szhatie");
        Gotovoe rezultat;
        std::string oshibka;
        try {
            Koder k(rate, BITRATE, lib());
            for (bool dalshe = true; dalshe;) {
                Sostoyanie::Delo d;
                {
                    std::unique_lock<std::mutex> z(s->m);
                    s->cv.wait(z, [&] { return !s->dela.empty(); });
                    d = std::move(s->dela.front());
                    s->dela.pop_front();
                }
                switch (d.vid) {
                    case Sostoyanie::Delo::Kusok:
                        k.dobavit(d.pcm);
                        break;
                    case Sostoyanie::Delo::Konec: {
                        const long long n = k.n();
                        rezultat = std::make_pair(k.zakryt(), n);
                        dalshe = false;
                        break;
                    }
                    case Sostoyanie::Delo::Otmena:
                        dalshe = false;
                        break;
                }
            }
        } catch (const std::exception& e) {
            oshibka = vid_i_tekst(e);
        }
        {
            std::lock_guard<std::mutex> z(s->m);
            s->rezultat = std::move(rezultat);
            s->oshibka = std::move(oshibka);
            s->gotovo = true;
            s->dela.clear();
        }
        s->cv.notify_all();
    }).detach();
}

Szhimatel::~Szhimatel() {
    otmena();
}

void Szhimatel::kusok(std::string pcm) {
    {
        std::lock_guard<std::mutex> z(s_->m);
        if (s_->gotovo) return;  // a failed or finished encoder takes nothing more
        s_->dela.push_back({Sostoyanie::Delo::Kusok, std::move(pcm)});
    }
    s_->cv.notify_all();
}

void Szhimatel::konec() {
    {
        std::lock_guard<std::mutex> z(s_->m);
        if (s_->gotovo) return;
        s_->dela.push_back({Sostoyanie::Delo::Konec, {}});
    }
    s_->cv.notify_all();
}

void Szhimatel::otmena() {
    {
        std::lock_guard<std::mutex> z(s_->m);
        if (s_->gotovo) return;
        s_->dela.push_back({Sostoyanie::Delo::Otmena, {}});
    }
    s_->cv.notify_all();
}

Gotovoe Szhimatel::zhdat(double sekundy) {
    std::unique_lock<std::mutex> z(s_->m);
    s_->cv.wait_for(z, std::chrono::duration<double>(sekundy), [&] { return s_->gotovo; });
    return s_->gotovo ? s_->rezultat : std::nullopt;
}

std::string Szhimatel::oshibka() const {
    std::lock_guard<std::mutex> z(s_->m);
    return s_->oshibka;
}

// ---- Current recording and results by number ----------------------------------------------------

Zapisi::Zapisi(int rate, Log zhurnal, IstochnikOpus lib, double zhdat_s)
    : rate_(rate), zhurnal_(std::move(zhurnal)), lib_(std::move(lib)), zhdat_s_(zhdat_s) {}

void Zapisi::nachat() {
    try {
        (void)lib_();
    } catch (const std::exception& e) {
        std::lock_guard<std::mutex> z(zamok_);
        if (!skazano_net_ && zhurnal_) zhurnal_(std::string("сжатие: ") + e.what() + " — записи уйдут WAV");
        skazano_net_ = true;
        return;
    }
    auto novyy = std::make_shared<Szhimatel>(rate_, lib_);
    std::shared_ptr<Szhimatel> prezhniy;
    {
        std::lock_guard<std::mutex> z(tekushchiy_zamok_);
        prezhniy = std::exchange(tekushchiy_, std::move(novyy));
    }
    if (prezhniy) prezhniy->otmena();
}

void Zapisi::kusok(const std::string& pcm) {
    std::shared_ptr<Szhimatel> s;
    {
        std::lock_guard<std::mutex> z(tekushchiy_zamok_);
        s = tekushchiy_;
    }
    if (s) s->kusok(pcm);
}

void Zapisi::otmena() {
    std::shared_ptr<Szhimatel> s;
    {
        std::lock_guard<std::mutex> z(tekushchiy_zamok_);
        s = std::exchange(tekushchiy_, nullptr);
    }
    if (s) s->otmena();
}

Nomer Zapisi::privyazat(const std::function<Nomer()>& dobavit) {
    std::lock_guard<std::mutex> z(zamok_);
    std::shared_ptr<Szhimatel> s;
    {
        std::lock_guard<std::mutex> zt(tekushchiy_zamok_);
        s = std::exchange(tekushchiy_, nullptr);
    }
    Nomer seq = 0;
    try {
        seq = dobavit();
    } catch (...) {
        if (s) s->otmena();
        throw;
    }
    if (s) {
        s->konec();
        gotovye_[seq] = std::move(s);
        while (gotovye_.size() > HRANIT) {
            gotovye_.begin()->second->otmena();
            gotovye_.erase(gotovye_.begin());
        }
    }
    return seq;
}

Gotovoe Zapisi::vzyat(Nomer seq) {
    std::shared_ptr<Szhimatel> s;
    {
        std::lock_guard<std::mutex> z(zamok_);
        auto it = gotovye_.find(seq);
        if (it == gotovye_.end()) return std::nullopt;
        s = std::move(it->second);
        gotovye_.erase(it);
    }
    Gotovoe r = s->zhdat(zhdat_s_);
    if (!r && zhurnal_) {
        std::string prichina = s->oshibka();
        if (prichina.empty()) prichina = "не дожалось за " + chislo_kratko(zhdat_s_) + " с";
        zhurnal_("#" + std::to_string(seq) + " сжатие по ходу записи не вышло (" + prichina + ")");
    }
    return r;
}

}  // namespace talvo
