// The built page is compiled in whole: every file, byte for byte, with its MIME type, and everything the
// page refers to is there.
#include "ui/assets/assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace qm::ui::assets {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes unchanged for an exact comparison. A file that cannot be opened
// reads as an empty string.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// References in index.html (href and src attributes) that point into the page itself.
std::vector<std::string> LocalRefs(std::string_view html) {
  std::vector<std::string> out;
  static const std::regex ref(R"re((?:href|src)="([^"]+)")re");
  // The regex iterators point into this copy, so it has to outlive the loop.
  const std::string text(html);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), ref); it != std::sregex_iterator(); ++it) {
    std::string r = (*it)[1].str();
    // Absolute URLs and inline data have no embedded file. A leading "./" is cut from the rest, so
    // "./assets/a.js" becomes "assets/a.js", the form in which paths are looked up.
    if (r.find("://") != std::string::npos || r.starts_with("data:")) continue;
    if (r.starts_with("./")) r.erase(0, 2);
    out.push_back(r);
  }
  return out;
}

TEST(PageAssets, IndexIsTheKvPrinterPage) {
  const Asset* index = Find("index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->MimeType, "text/html");
  EXPECT_NE(index->Data.find("<title>Kv. Printer</title>"), std::string_view::npos);
  EXPECT_NE(index->Data.find(R"(<html lang="uk">)"), std::string_view::npos);
  EXPECT_NE(index->Data.find(R"(<div id="root"></div>)"), std::string_view::npos);
}

TEST(PageAssets, EveryReferenceOfTheIndexIsEmbedded) {
  const Asset* index = Find("index.html");
  ASSERT_NE(index, nullptr);
  const auto refs = LocalRefs(index->Data);
  // Without this, a pattern that matches nothing would let the loop below pass without checking a
  // single reference.
  ASSERT_FALSE(refs.empty());
  int scripts = 0, styles = 0;
  for (const auto& r : refs) {
    const Asset* a = Find(r);
    EXPECT_NE(a, nullptr) << r;
    // Skips only this reference, so one run reports each missing file without dereferencing null.
    if (a == nullptr) continue;
    if (r.starts_with("assets/") && a->MimeType == "text/javascript") ++scripts;
    if (r.starts_with("assets/") && a->MimeType == "text/css") ++styles;
  }
  // The index must refer to exactly one script and one stylesheet under assets/; files elsewhere
  // are not counted.
  EXPECT_EQ(scripts, 1);
  EXPECT_EQ(styles, 1);
  for (const char* icon : {"favicon.ico", "favicon.svg", "favicon-96x96.png", "apple-touch-icon.png", "site.webmanifest"}) {
    EXPECT_NE(std::find(refs.begin(), refs.end(), icon), refs.end()) << icon;
  }
}

TEST(PageAssets, ManifestIconsAreEmbedded) {
  const Asset* m = Find("site.webmanifest");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->MimeType, "application/manifest+json");
  // Malformed JSON makes parse throw, and a missing key makes at() throw; either fails the test.
  const auto json = nlohmann::json::parse(m->Data);
  EXPECT_EQ(json.at("display"), "standalone");
  std::set<std::string> icons;
  for (const auto& icon : json.at("icons")) {
    icons.insert(icon.at("src").get<std::string>());
    EXPECT_EQ(icon.at("purpose"), "maskable");
    const Asset* a = Find(icon.at("src").get<std::string>());
    ASSERT_NE(a, nullptr) << icon.at("src");
    EXPECT_EQ(a->MimeType, "image/png");
  }
  // Comparing whole sets also rejects an additional icon, not just a missing one.
  EXPECT_EQ(icons, (std::set<std::string>{"web-app-manifest-192x192.png", "web-app-manifest-512x512.png"}));
}

TEST(PageAssets, EmbeddedBytesEqualTheBuiltFiles) {
  const fs::path dist = QM_PAGE_DIST;
  std::set<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(dist)) {
    // Paths are made relative to the build folder with forward slashes, the form embedded paths
    // use, so the sets can be compared on any platform.
    if (e.is_regular_file()) on_disk.insert(fs::relative(e.path(), dist).generic_string());
  }
  std::set<std::string> embedded;
  for (const Asset& a : All()) {
    embedded.insert(std::string(a.Path));
    EXPECT_EQ(a.Data, ReadFile(dist / a.Path)) << a.Path;
  }
  // The loop checks the contents of what is embedded; this also catches a built file that was left
  // out.
  EXPECT_EQ(embedded, on_disk);
}

TEST(PageAssets, TypesFollowTheFileKind) {
  struct Case {
    std::string suffix;
    std::string mime;
    // The bytes a file of this kind starts with. An empty value matches any content, so scripts
    // and styles are checked by type alone. Values containing zero bytes are built with an
    // explicit length, because a plain C string would end at the first zero.
    std::string magic;
  };
  const std::vector<Case> cases = {
      {".js", "text/javascript", ""},
      {".css", "text/css", ""},
      {".svg", "image/svg+xml", "<svg"},
      {".png", "image/png", std::string("\x89PNG\r\n\x1a\n", 8)},
      {".ico", "image/x-icon", std::string("\0\0\1\0", 4)},
      {".html", "text/html", "<!doctype html>"},
  };
  std::set<std::string> seen;
  for (const Asset& a : All()) {
    for (const auto& c : cases) {
      if (!a.Path.ends_with(c.suffix)) continue;
      seen.insert(c.suffix);
      EXPECT_EQ(a.MimeType, c.mime) << a.Path;
      EXPECT_TRUE(a.Data.starts_with(c.magic)) << a.Path;
    }
  }
  // Each kind must occur at least once; otherwise a case with no matching file would pass
  // unchecked.
  EXPECT_EQ(seen.size(), cases.size());
}

TEST(PageAssets, FindTakesRequestPaths) {
  const auto all = All();
  ASSERT_FALSE(all.empty());
  // Strictly ascending paths mean the list is sorted and has no duplicates.
  for (size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1].Path, all[i].Path);
  for (const Asset& a : all) {
    // Addresses are compared, not contents: Find must return the very element that All exposes, so
    // neither may hand out copies.
    EXPECT_EQ(Find(a.Path), &a) << a.Path;
    EXPECT_EQ(Find("/" + std::string(a.Path)), &a) << a.Path;
  }
  EXPECT_EQ(Find("/"), Find("index.html"));
  EXPECT_EQ(Find(""), Find("index.html"));
  // Only one leading slash is accepted, so "//index.html" fails. Matching is exact and
  // case-sensitive, folders are not assets, and ".." is not resolved.
  for (const char* missing : {"nope.html", "//index.html", "index.htm", "assets", "assets/", "INDEX.HTML", "../index.html"}) {
    EXPECT_EQ(Find(missing), nullptr) << missing;
  }
}

}  // namespace
}  // namespace qm::ui::assets
