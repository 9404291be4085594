// The stand's words for people (refusal details, page texts) in Russian and English.
#pragma once

#include <map>
#include <string>

namespace stend {

// "ru…" gives Russian, anything else English.
std::string yazyk_iz(const std::string& lang);

// The text of key in language lang, with {name} placeholders filled from zamena.
std::string slovo(const std::string& lang, const std::string& klyuch,
                  const std::map<std::string, std::string>& zamena = {});

}  // namespace stend
