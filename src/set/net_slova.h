// The person's words of the network failures, from the language files.
#pragma once

#include "yazyki/yazyki.h"

namespace talvo::net_slova {
inline constexpr yazyki::Stroka NET_SVYAZI{"net_svyazi"};
inline constexpr yazyki::Stroka NEDOSTUPEN{"net_nedostupen"};
inline constexpr yazyki::Stroka PROKSI{"net_proksi"};
}  // namespace talvo::net_slova
