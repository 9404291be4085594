#include "stranicy.h"

namespace stend {

std::optional<HttpOtvet> stranica(Server&, const Zapros&) { return std::nullopt; }

}  // namespace stend
