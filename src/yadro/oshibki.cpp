#include "yadro/oshibki.h"

#include <filesystem>
#include <new>
#include <system_error>

#include "yadro/json_formy.h"
#include "yazyki/yazyki.h"

namespace talvo {

std::string SvyaziNet::cheloveku() const {
    if (slova_ && !slova_->empty()) return *slova_;
    return yazyki::t("net_svyazi");
}

std::string vid_oshibki(const std::exception& e) {
    if (const auto* o = dynamic_cast<const Oshibka*>(&e)) return o->vid();
    if (dynamic_cast<const std::filesystem::filesystem_error*>(&e) != nullptr) return "OSError";
    if (dynamic_cast<const std::system_error*>(&e) != nullptr) return "OSError";
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return "MemoryError";
    if (dynamic_cast<const Json::exception*>(&e) != nullptr) return "ValueError";
    if (dynamic_cast<const std::invalid_argument*>(&e) != nullptr) return "ValueError";
    if (dynamic_cast<const std::out_of_range*>(&e) != nullptr) return "ValueError";
    if (dynamic_cast<const std::runtime_error*>(&e) != nullptr) return "RuntimeError";
    return "Exception";
}

namespace {
template <class F>
auto s_isklyucheniem(const std::exception_ptr& e, F&& f,
                     decltype(f(std::declval<const std::exception&>())) inache) {
    try {
        if (e) std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return f(x);
    } catch (...) {
    }
    return inache;
}
}  // namespace

std::string vid_oshibki(const std::exception_ptr& e) {
    return s_isklyucheniem(
        e, [](const std::exception& x) { return vid_oshibki(x); }, std::string("Exception"));
}

std::string vid_i_tekst(const std::exception& e) {
    return vid_oshibki(e) + ": " + e.what();
}

std::string soobshchenie(const std::exception_ptr& e) {
    return s_isklyucheniem(
        e, [](const std::exception& x) { return std::string(x.what()); }, std::string());
}

std::string slovami(const std::exception& e) {
    if (const auto* o = dynamic_cast<const Oshibka*>(&e)) {
        std::string s = o->cheloveku();
        if (!s.empty()) return s;
    }
    return yazyki::t("net_nepredvidennaya");
}

std::string slovami(const std::exception_ptr& e) {
    return s_isklyucheniem(
        e, [](const std::exception& x) { return slovami(x); }, yazyki::t("net_nepredvidennaya"));
}

std::string tehnika(const std::exception& e) {
    const std::string slova = slovami(e);
    const std::string msg = e.what();
    if (msg.empty() || msg == slova) return slova;
    return slova + " (" + vid_i_tekst(e) + ")";
}

std::string tehnika(const std::exception_ptr& e) {
    return s_isklyucheniem(
        e, [](const std::exception& x) { return tehnika(x); }, yazyki::t("net_nepredvidennaya"));
}

}  // namespace talvo
