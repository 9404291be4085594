// The shape of a request's headers and of a server's answer, and the JSON poster as a function, so
// that the core can be handed a way to send without knowing the network.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "yadro/json_formy.h"

namespace talvo {

using Zagolovki = std::vector<std::pair<std::string, std::string>>;

// The answer of a server: the status (4xx and 5xx too) and the body, parsed when it is JSON,
// otherwise its text (UTF-8, undecodable bytes replaced) as a JSON string.
struct Otvet {
    long status = 0;
    Json telo;
    bool json = false;
    std::string tekst;  // the body as text, whatever it held
};

// address, body, time-out in seconds, extra headers → the answer.
using PostJson = std::function<Otvet(const std::string&, const Json&, double, const Zagolovki&)>;

}  // namespace talvo
