// The tray's menu, titles, icon states and pictures, over a facility that records what it was given.
#include <gtest/gtest.h>
#include <png.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include "i18n/i18n.h"
#include "printing/capture_log.h"
#include "tray/facility.h"
#include "tray/icon.h"

namespace qm::tray {
namespace {

// Runs the facility's "loop" on the caller: Ready at once, on Run.
class RecordingFacility final : public Facility {
 public:
  struct Entry {
    std::string Title;
    bool Enabled = false;
    bool Separator = false;
  };
  // Shared by the test and the facility, which the tray owns, so a test can inspect it without
  // reaching through the tray. The facility's methods take mu before touching it, and tests take
  // it to read.
  struct State {
    std::mutex mu;
    std::vector<Entry> menu;
    std::string tooltip;
    std::vector<Picture> icons;
    Hooks hooks;
    int quits = 0;
    int runs = 0;
  };
  explicit RecordingFacility(std::shared_ptr<State> s) : s_(std::move(s)) {}

  base::Result<void> Run(Hooks hooks) override {
    {
      std::lock_guard<std::mutex> g(s_->mu);
      s_->runs++;
      s_->hooks = hooks;
    }
    // Called after mu is released: Ready leads back into AddItem, SetIcon and the other methods
    // here, which lock mu themselves and would deadlock.
    hooks.Ready();
    return {};
  }
  void Quit() override {
    std::lock_guard<std::mutex> g(s_->mu);
    s_->quits++;
  }
  void SetTooltip(const std::string& text) override {
    std::lock_guard<std::mutex> g(s_->mu);
    s_->tooltip = text;
  }
  ItemId AddItem(const std::string& title, bool enabled) override {
    std::lock_guard<std::mutex> g(s_->mu);
    s_->menu.push_back({title, enabled, false});
    // The id is the entry's index in menu, separators included: after three items and a separator
    // the next item gets 4. SetTitle and the click test rely on this.
    return static_cast<ItemId>(s_->menu.size() - 1);
  }
  void AddSeparator() override {
    std::lock_guard<std::mutex> g(s_->mu);
    s_->menu.push_back({"", false, true});
  }
  void SetIcon(const Picture& p) override {
    std::lock_guard<std::mutex> g(s_->mu);
    // Pictures are kept in order, so the last is the current icon and the count tells how often
    // one was set.
    s_->icons.push_back(p);
  }
  void SetTitle(ItemId item, const std::string& title) override {
    std::lock_guard<std::mutex> g(s_->mu);
    // An id that was never handed out throws here instead of passing unnoticed.
    s_->menu.at(item).Title = title;
  }

 private:
  std::shared_ptr<State> s_;
};

// Counts the runs of each action and lets a test wait for them.
struct Calls {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> n;
  // The returned function points back to this object, so Calls must stay in place and outlive
  // every action made from it.
  std::function<void()> Count(std::string name) {
    return [this, name] {
      std::lock_guard<std::mutex> g(mu);
      n[name]++;
      cv.notify_all();
    };
  }
  bool Wait(const std::string& name, int atLeast) {
    std::unique_lock<std::mutex> lk(mu);
    // An action that never ran is created with count 0 by n[name]. The result is false after ten
    // seconds, and runs beyond atLeast are not noticed.
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return n[name] >= atLeast; });
  }
};

// Everything a tray test needs, with English titles. Members are destroyed in reverse order, so
// tray, declared last, goes first, while the counters its actions point to still exist.
struct Fixture {
  i18n::Translator tr;
  testsupport::CaptureLog log;
  Calls calls;
  std::shared_ptr<RecordingFacility::State> st = std::make_shared<RecordingFacility::State>();
  std::unique_ptr<Tray> tray;

  Fixture() {
    tr.SetLanguage("en");
    Actions a{.Show = calls.Count("show"),
              .TestCash = calls.Count("test"),
              .Reconnect = calls.Count("reconnect"),
              .OpenLogs = calls.Count("logs"),
              .Quit = calls.Count("quit"),
              .Ready = calls.Count("ready")};
    tray = NewWithFacility(std::move(a), tr, log.Logger(), std::make_unique<RecordingFacility>(st));
  }
  std::vector<std::string> Titles() {
    std::lock_guard<std::mutex> g(st->mu);
    std::vector<std::string> out;
    for (auto& e : st->menu) out.push_back(e.Separator ? "-" : e.Title);
    return out;
  }
  RGBA LastMarker() {
    std::lock_guard<std::mutex> g(st->mu);
    // (27, 27) is the centre of the marker square, which spans 25 to 29 both ways. At least one
    // icon must have been set before.
    return st->icons.back().At(27, 27);
  }
  size_t Icons() {
    std::lock_guard<std::mutex> g(st->mu);
    return st->icons.size();
  }
};

const RGBA kGreen{16, 185, 129, 255}, kAmber{245, 158, 11, 255}, kRed{239, 68, 68, 255};

// Red wins when either connection is "error", green needs both to be exactly "connected", and
// everything else is amber. Unknown words, empty strings and a different case such as "Connected"
// therefore count as not connected.
TEST(TrayIconState, MarkerFollowsBothConnections) {
  struct Case {
    std::string printer, cash;
    RGBA want;
  } cases[] = {
      {"connected", "connected", kGreen},   {"connected", "connecting", kAmber},
      {"disconnected", "disconnected", kAmber}, {"error", "connected", kRed},
      {"connected", "error", kRed},         {"reconnecting", "error", kRed},
      {"bogus", "connected", kAmber},       {"Connected", "connected", kAmber},
      {"bogus", "error", kRed},             {"", "", kAmber},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(renderIcon(iconState(c.printer, c.cash)).At(27, 27), c.want) << c.printer << " / " << c.cash;
  }
}

TEST(TrayMenu, BuiltOnReadyThenTitledBySetStatus) {
  Fixture f;
  // Before the menu exists a status is only recorded.
  f.tray->SetStatus("connected", "error", true);
  EXPECT_TRUE(f.Titles().empty());
  EXPECT_EQ(f.Icons(), 0u);

  ASSERT_TRUE(f.tray->Start());
  ASSERT_TRUE(f.calls.Wait("ready", 1));
  // The fresh menu shows placeholders, not the status given before Start.
  EXPECT_EQ(f.Titles(), (std::vector<std::string>{"Print server: \u2026", "Cash server: \u2026",
                                                  "ELZAB register: \u2026", "-", "Open window", "Test register",
                                                  "Reconnect", "Show logs", "-", "Quit"}));
  {
    std::lock_guard<std::mutex> g(f.st->mu);
    EXPECT_EQ(f.st->tooltip, "Quillmark");
    std::vector<bool> enabled;
    for (auto& e : f.st->menu) {
      if (!e.Separator) enabled.push_back(e.Enabled);
    }
    // Ten entries less two separators leave eight: three status lines that cannot be clicked, then
    // five commands.
    EXPECT_EQ(enabled, (std::vector<bool>{false, false, false, true, true, true, true, true}));
  }
  // Amber, although the "error" given before Start would have made it red.
  EXPECT_EQ(f.LastMarker(), kAmber);
  EXPECT_EQ(f.log.WithMessage("tray ready").size(), 1u);
  EXPECT_EQ(f.log.WithMessage("tray ready")[0].Attrs["component"], "tray");

  f.tray->SetStatus("connected", "connecting", false);
  EXPECT_EQ(f.Titles()[0], "Print server: connected");
  EXPECT_EQ(f.Titles()[1], "Cash server: connecting\u2026");
  EXPECT_EQ(f.Titles()[2], "ELZAB register: waiting");
  EXPECT_EQ(f.LastMarker(), kAmber);

  // A word the tray does not know reads as disconnected. The third argument switches the register
  // line between "connected" and "waiting".
  f.tray->SetStatus("gone", "connected", true);
  EXPECT_EQ(f.Titles()[0], "Print server: disconnected");
  EXPECT_EQ(f.Titles()[2], "ELZAB register: connected");

  // A second Start builds nothing more.
  ASSERT_TRUE(f.tray->Start());
  EXPECT_EQ(f.Titles().size(), 10u);
  f.tray->Stop();
  f.tray->Stop();
  std::lock_guard<std::mutex> g(f.st->mu);
  // Neither the second Start nor the second Stop reached the facility.
  EXPECT_EQ(f.st->runs, 1);
  EXPECT_EQ(f.st->quits, 1);
}

// The status is set once, before the loop, so each language must render the remembered status
// again and leave the marker red. "uk" expects the English titles; as it follows "ru", they cannot
// simply be left over from the previous case.
TEST(TrayMenu, RetranslateInEachLanguage) {
  struct Case {
    std::string lang;
    std::vector<std::string> titles;
  } cases[] = {
      {"ru",
       {"Сервер печати: подключено", "Сервер кассы: ошибка", "Касса ELZAB: ожидание", "-", "Открыть окно",
        "Тест кассы", "Переподключить", "Показать логи", "-", "Выйти"}},
      {"uk",
       {"Print server: connected", "Cash server: error", "ELZAB register: waiting", "-", "Open window",
        "Test register", "Reconnect", "Show logs", "-", "Quit"}},
      {"en",
       {"Print server: connected", "Cash server: error", "ELZAB register: waiting", "-", "Open window",
        "Test register", "Reconnect", "Show logs", "-", "Quit"}},
  };
  Fixture f;
  ASSERT_TRUE(f.tray->Start());
  f.tray->SetStatus("connected", "error", false);
  for (const auto& c : cases) {
    f.tr.SetLanguage(c.lang);
    f.tray->Retranslate();
    EXPECT_EQ(f.Titles(), c.titles) << c.lang;
    EXPECT_EQ(f.LastMarker(), kRed) << c.lang;
  }
}

TEST(TrayMenu, ClicksRunTheirActions) {
  Fixture f;
  ASSERT_TRUE(f.tray->Start());
  ASSERT_TRUE(f.calls.Wait("ready", 1));
  Facility::Hooks hooks;
  {
    std::lock_guard<std::mutex> g(f.st->mu);
    // The hooks are copied so that mu is free while they run; a hook that reaches the facility
    // would otherwise deadlock.
    hooks = f.st->hooks;
  }
  // Items 4..7 and 9 are the commands (3 and 8 are separators); the status lines do nothing.
  std::pair<int, std::string> clicks[] = {{4, "show"}, {5, "test"}, {6, "reconnect"}, {7, "logs"}, {9, "quit"}};
  for (auto& [item, name] : clicks) {
    hooks.Clicked(item);
    hooks.Clicked(item);
  }
  hooks.Clicked(0);
  hooks.Activated();
  // Each command was clicked twice; "show" expects a third run because Activated triggers it too.
  for (auto& [item, name] : clicks) EXPECT_TRUE(f.calls.Wait(name, name == "show" ? 3 : 2)) << name;
}

TEST(TrayMenu, AbsentActionsAndAbsentReadyAreHarmless) {
  i18n::Translator tr;
  testsupport::CaptureLog log;
  auto st = std::make_shared<RecordingFacility::State>();
  // All actions are empty functions here, and calling an empty std::function throws, so the tray
  // has to test each one before use. Start covers Ready, item 9 covers Quit and Activated covers
  // Show.
  auto tray = NewWithFacility(Actions{}, tr, log.Logger(), std::make_unique<RecordingFacility>(st));
  ASSERT_TRUE(tray->Start());
  // A translator never set speaks English.
  {
    std::lock_guard<std::mutex> g(st->mu);
    EXPECT_EQ(st->menu.back().Title, "Quit");
  }
  Facility::Hooks hooks;
  {
    std::lock_guard<std::mutex> g(st->mu);
    hooks = st->hooks;
  }
  hooks.Clicked(9);
  hooks.Activated();
  tray->Stop();
}

// Decodes a PNG into RGBA with libpng.
Picture DecodePNG(const uint8_t* data, size_t size) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  // On failure the result is an empty Picture, so the callers' size checks fail.
  if (!png_image_begin_read_from_memory(&img, data, size)) return {};
  // Asks libpng to convert whatever the file holds to 8-bit RGBA, the layout of Pix.
  img.format = PNG_FORMAT_RGBA;
  Picture p(static_cast<int>(img.width), static_cast<int>(img.height));
  if (!png_image_finish_read(&img, nullptr, p.Pix.data(), 0, nullptr)) return {};
  return p;
}

uint32_t LE32(const std::vector<uint8_t>& b, size_t at) {
  // Lowest byte first: 22, 0, 0, 0 gives 22 and 0, 1, 0, 0 gives 256. The top byte is cast before
  // shifting because a value of 128 or more would not fit a signed int. The caller must make sure
  // four bytes are there.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

TEST(TrayPicture, IcoCarriesThePngOfTheIcon) {
  Picture icon = renderIcon("problem");
  auto png = encodePNG(icon);
  auto ico = encodeICO(icon);
  ASSERT_TRUE(png && ico);
  // An ICO with one picture has a 6-byte header and one 16-byte directory entry, 22 bytes in all,
  // followed here by the PNG unchanged.
  ASSERT_EQ(ico->size(), png->size() + 22);
  // Three 16-bit little-endian numbers: reserved 0, type 1 for an icon, and one picture.
  EXPECT_EQ(std::vector<uint8_t>(ico->begin(), ico->begin() + 6), (std::vector<uint8_t>{0, 0, 1, 0, 1, 0}));
  // The directory entry holds width, height, palette size (0 for none) and a reserved byte, then
  // planes and bits per pixel as 16-bit numbers, then the data's length and its offset as 32-bit
  // ones.
  EXPECT_EQ((*ico)[6], 32);
  EXPECT_EQ((*ico)[7], 32);
  EXPECT_EQ((*ico)[8], 0);
  EXPECT_EQ((*ico)[9], 0);
  EXPECT_EQ((*ico)[10] | (*ico)[11] << 8, 1);
  EXPECT_EQ((*ico)[12] | (*ico)[13] << 8, 32);
  EXPECT_EQ(LE32(*ico, 14), png->size());
  EXPECT_EQ(LE32(*ico, 18), 22u);
  EXPECT_TRUE(std::equal(png->begin(), png->end(), ico->begin() + 22));

  Picture back = DecodePNG(ico->data() + 22, ico->size() - 22);
  ASSERT_EQ(back.W, 32);
  ASSERT_EQ(back.H, 32);
  EXPECT_EQ(back.Pix, icon.Pix);
}

TEST(TrayPicture, MarkerSquareAndGradient) {
  auto png = encodePNG(renderIcon("ok"));
  ASSERT_TRUE(png);
  Picture p = DecodePNG(png->data(), png->size());
  ASSERT_EQ(p.W, 32);
  for (int y = 0; y < 32; y++) {
    for (int x = 0; x < 32; x++) {
      // Both bounds are inclusive, so the marker is 5 by 5 pixels. Only there may colour appear;
      // the gradient and letters around it must stay grey, and every pixel opaque.
      bool inMarker = x >= 25 && x <= 29 && y >= 25 && y <= 29;
      RGBA c = p.At(x, y);
      EXPECT_EQ(c.A, 255) << x << "," << y;
      if (inMarker) {
        EXPECT_EQ(c, kGreen) << x << "," << y;
      } else {
        EXPECT_TRUE(c.R == c.G && c.G == c.B) << "grey outside the marker at " << x << "," << y;
      }
    }
  }
  // Corners of the gradient and a letter's ink.
  EXPECT_EQ(p.At(0, 0), (RGBA{255, 255, 255, 255}));
  // The gradient runs from white at the top left to grey 140 at the bottom right.
  EXPECT_EQ(p.At(31, 31), (RGBA{140, 140, 140, 255}));
  EXPECT_EQ(p.At(3, 11), (RGBA{0, 0, 0, 255}));  // the Q's left stroke
  // A point beside the letter, showing that the black is a stroke and not a filled area.
  EXPECT_NE(p.At(1, 16), (RGBA{0, 0, 0, 255}));
}

TEST(TrayPicture, ProductAtEverySize) {
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    Picture p = renderProduct(size);
    auto png = encodePNG(p);
    ASSERT_TRUE(png) << size;
    Picture back = DecodePNG(png->data(), png->size());
    ASSERT_EQ(back.W, size);
    ASSERT_EQ(back.H, size);
    EXPECT_EQ(back.At(0, 0), (RGBA{255, 255, 255, 255})) << size;
    EXPECT_EQ(back.At(size - 1, size - 1), (RGBA{140, 140, 140, 255})) << size;
    // The letters are there: the darkest pixel is (nearly) black.
    int darkest = 255;
    for (int y = 0; y < size; y++) {
      for (int x = 0; x < size; x++) darkest = std::min<int>(darkest, back.At(x, y).R);
    }
    // The gradient's dark corner is 140, so a value below 40 can only come from the letters. The
    // limit is not 0, which leaves room for strokes that are not fully black.
    EXPECT_LT(darkest, 40) << size;
  }
}

}  // namespace
}  // namespace qm::tray
