// The window's page: one self-contained HTML document (markup, styles and script, nothing loaded from
// elsewhere) with the strings it needs built in, so that it paints in the right language and
// direction before its first request.
#pragma once

#include <optional>
#include <string>

#include "yadro/json_formy.h"

namespace talvo::okno {

// A strings table as a script object literal: identifier keys bare, other keys quoted, strings as
// JSON strings with non-ASCII characters as they are, and every "</" written "<\/" so that no text
// can close the script block.
std::string _js(const Json& tablica);

// The page for a language (default: the current one): the document's language and direction, and
// `T` holding the Russian and English tables and, for any other language, its table merged over its
// fallbacks.
std::string sobrat(std::optional<std::string> kod = std::nullopt);

}  // namespace talvo::okno
