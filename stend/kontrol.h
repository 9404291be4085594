// Control and observation of the stand: queued faults for requests by path prefix
// (POST /_stend/sboi), the list of every request served (GET /_stend/zhurnal), and the reset.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace stend {

using Json = nlohmann::ordered_json;

// One queued outcome. Every field but put is optional.
struct Sboy {
    std::string put;            // path prefix, "/v2/transcribe"
    std::optional<int> status;  // answer with this status instead of the service
    std::optional<Json> telo;   // the body of that answer (object → JSON, string → as is)
    int zaderzhka_ms = 0;       // wait before answering (before final on /v2/live)
    bool obryv = false;         // close the connection in the middle of the answer
    int raz = 1;                // how many requests it serves; 0 = every one until reset
    // /v2/live only:
    std::optional<std::string> route;       // the route named in ready
    std::optional<std::string> error;       // error reason sent after end, instead of final
    bool error_srazu = false;               // the error comes instead of ready
    bool molchat = false;                   // say nothing after end
    std::optional<long long> deadline_ms;   // deadlineMs of working (0: no working message)
    std::optional<std::string> esli_tekst;  // serves only a request whose recognised text is this
};

struct Zapis {
    double t = 0;
    std::uint64_t soed = 0;  // the number of the connection the request came on
    double t_otvet = 0;      // when the answer was ready to leave (set as the record is written)
    std::string metod, put, query;
    int status = 0;
    std::string content_type;
    std::size_t bajt = 0;
    std::optional<double> dlit_s;
    std::optional<std::string> tekst;
};

class Kontrol {
  public:
    // Adds one fault or a list of them; an error text when the JSON is not a fault.
    std::optional<std::string> dobavit(const Json& j);
    // The first queued fault whose prefix starts the path, used once. Without a text only faults
    // that name none; with the recognised text only faults that name this one.
    std::optional<Sboy> vzyat(const std::string& put, const std::optional<std::string>& tekst = std::nullopt);
    void zapisat(Zapis z);
    Json zhurnal() const;
    void sbros();

  private:
    mutable std::mutex zamok_;
    std::vector<Sboy> sboi_;
    std::vector<Zapis> zapisi_;
};

}  // namespace stend
