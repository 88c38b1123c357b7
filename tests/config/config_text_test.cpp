// A settings file holding text that is not valid Unicode is read as Go's decoder reads it, not reset.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/config.h"

namespace fs = std::filesystem;
using namespace qm::config;

TEST(ConfigText, BadTextIsReplacedAndTheRestKept) {
  const std::string fffd = "\xEF\xBF\xBD";
  // The first two labels are raw strings, so the file gets the escape as six characters and the
  // JSON decoder meets half a surrogate pair; the third puts the byte 0xFF itself into the file.
  // Each costs exactly one U+FFFD.
  struct Case {
    std::string name, label, want;
  } cases[] = {
      {"half an emoji", R"(Etykieta \ud83d)", "Etykieta " + fffd},
      {"a low half alone", R"(\udc00Etykieta)", fffd + "Etykieta"},
      {"a byte that is not UTF-8", "Etykieta \xFF", "Etykieta " + fffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = fs::temp_directory_path() / ("qm-config-text-" + std::to_string(::getpid()));
    // All cases share this folder, so it is emptied before each one.
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "config.json", std::ios::binary)
        << R"({"token":"tok-123","printers":[{"label":")" << c.label
        << R"(","default":"HP"},{"label":"Label Printer","default":""}],"language":"en"})";

    auto got = NewManager(dir.string(), qm::logging::Default())->Load();
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Token, "tok-123");
    ASSERT_EQ(got->Printers.size(), 2u);
    EXPECT_EQ(got->Printers[0].Label, c.want);
    EXPECT_EQ(got->Printers[0].Default, "HP");
    EXPECT_EQ(got->Language, "en");
    // A backup here would mean that Load took the file for broken and replaced it with the
    // defaults.
    EXPECT_FALSE(fs::exists(dir / "config.backup.json"));
    fs::remove_all(dir);
  }
}
