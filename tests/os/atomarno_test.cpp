// The atomic replace of small state files.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include "fixtury.h"
#include "os/atomarno.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;

size_t vremennyh(const fs::path& papka) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(papka))
        if (e.path().filename().string().find(".tmp") != std::string::npos) ++n;
    return n;
}

TEST(ZapisatAtomarno, PishetCelikomS0600) {
    test::VremennayaPapka papka;
    const fs::path put = papka / "nastroyki.json";
    test::zapisat(put, "staroe");
#if !defined(_WIN32)
    ::chmod(put.c_str(), 0644);
#endif
    zapisat_atomarno(put, "новое\n");
    EXPECT_EQ(test::prochitat(put), "новое\n");
#if !defined(_WIN32)
    struct stat st {};
    ASSERT_EQ(::stat(put.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
#endif
    EXPECT_EQ(vremennyh(papka.put()), 0U);
}

// A rename that finds the target busy for the first `zanyato` tries.
struct ZanyatoePereimenovanie {
    int zanyato;
    std::errc oshibka = std::errc::permission_denied;
    int vyzovov = 0;
    std::error_code operator()(const fs::path& iz, const fs::path& v) {
        if (++vyzovov <= zanyato) return std::make_error_code(oshibka);
        return pereimenovat_sistemno(iz, v);
    }
};

TEST(ZapisatAtomarno, ZanyatyyFaylZapisanSPozdneyPopytki) {
    test::VremennayaPapka papka;
    test::ZapisannyyLog log;
    std::vector<double> pauzy;
    ZanyatoePereimenovanie pereim{2};
    zapisat_atomarno(papka / "vhod.json", "x", log.funkciya(), std::ref(pereim),
                     [&](double p) { pauzy.push_back(p); });
    EXPECT_EQ(test::prochitat(papka / "vhod.json"), "x");
    EXPECT_EQ(pauzy, (std::vector<double>{0.05, 0.1}));
    EXPECT_EQ(log.stroki(), std::vector<std::string>{"vhod.json: файл был занят, записан с 3-й попытки"});
}

TEST(ZapisatAtomarno, VsegdaZanyatyyOstavlyaetStaroeINetVremennogo) {
    test::VremennayaPapka papka;
    const fs::path put = papka / "istoriya.jsonl";
    test::zapisat(put, "staroe");
    std::vector<double> pauzy;
    ZanyatoePereimenovanie pereim{100, std::errc::device_or_resource_busy};
    EXPECT_THROW(zapisat_atomarno(put, "novoe", {}, std::ref(pereim), [&](double p) { pauzy.push_back(p); }),
                 fs::filesystem_error);
    EXPECT_EQ(pereim.vyzovov, 6);
    EXPECT_EQ(pauzy, (std::vector<double>(ZANYAT_PAUZY.begin(), ZANYAT_PAUZY.end())));
    EXPECT_EQ(test::prochitat(put), "staroe");
    EXPECT_EQ(vremennyh(papka.put()), 0U);
}

TEST(ZapisatAtomarno, InayaOshibkaSrazu) {
    test::VremennayaPapka papka;
    ZanyatoePereimenovanie pereim{100, std::errc::no_space_on_device};
    EXPECT_THROW(zapisat_atomarno(papka / "a.json", "x", {}, std::ref(pereim), [](double) {}),
                 fs::filesystem_error);
    EXPECT_EQ(pereim.vyzovov, 1);
    EXPECT_EQ(vremennyh(papka.put()), 0U);
    // A folder that does not exist fails at creation, before any rename.
    EXPECT_THROW(zapisat_atomarno(papka / "net" / "a.json", "x"), fs::filesystem_error);
}

}  // namespace
}  // namespace talvo
