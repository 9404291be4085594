#include "slova.h"

#include <utility>

namespace stend {

namespace {

using Para = std::pair<const char*, const char*>;  // ru, en

const std::map<std::string, Para>& SLOVA() {
    static const std::map<std::string, Para> s = {
        {"neverno", {"Неверная почта или пароль", "Wrong e-mail or password"}},
        {"mnogo_popytok",
         {"Слишком много попыток входа — подождите несколько минут",
          "Too many login attempts — wait a few minutes"}},
        {"limit_ustroystv",
         {"Подключено предельное число устройств ({limit}) — отключите одно в кабинете",
          "The device limit ({limit}) is reached — disconnect one in your account"}},
        {"vhod_ustarel",
         {"Вход устарел или отозван — войдите снова", "The login has expired or was revoked — log in again"}},
        {"dlinnaya", {"Запись слишком длинная (больше {n} с)", "The recording is too long (over {n} s)"}},
        {"ne_zvuk", {"Сервис не смог прочитать запись", "The service could not read the recording"}},
        {"stt_unavailable",
         {"Распознавание речи временно недоступно", "Speech recognition is temporarily unavailable"}},
        {"quota_exceeded", {"Минуты тарифа закончились", "The plan's minutes are used up"}},
        {"empty_input", {"Речи не слышно", "No speech was heard"}},
        {"kod_neveren",
         {"Код входа недействителен или уже использован", "The login code is invalid or was already used"}},
        {"plohoy_zapros", {"Неверный запрос", "Bad request"}},
        {"sboy", {"Сервис временно недоступен", "The service is temporarily unavailable"}},
        {"ne_naydeno", {"Не найдено", "Not found"}},
    };
    return s;
}

}  // namespace

std::string yazyk_iz(const std::string& lang) {
    return lang.rfind("ru", 0) == 0 ? "ru" : "en";
}

std::string slovo(const std::string& lang, const std::string& klyuch,
                  const std::map<std::string, std::string>& zamena) {
    const auto it = SLOVA().find(klyuch);
    std::string t =
        it == SLOVA().end() ? klyuch : (yazyk_iz(lang) == "ru" ? it->second.first : it->second.second);
    for (const auto& [imya, znach] : zamena) {
        const std::string metka = "{" + imya + "}";
        for (auto p = t.find(metka); p != std::string::npos; p = t.find(metka, p + znach.size()))
            t.replace(p, metka.size(), znach);
    }
    return t;
}

}  // namespace stend
