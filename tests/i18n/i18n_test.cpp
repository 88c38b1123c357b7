/*
 * Checks the lookup of interface texts by key in English and Russian. A new translator reports an
 * empty language but already answers in English, and the unsupported codes tried here switch it to
 * "en". A key without a text comes back unchanged, which the tests use to detect missing
 * translations. One translator may be read while another thread switches its language.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>
#include <thread>

#include "i18n/i18n.h"

using qm::i18n::Translator;

namespace {

// A key added here must have different texts in the two languages, and its English text must not
// repeat another one, or the count of distinct texts below no longer fits.
const char* kKeys[] = {"tray.printServer",  "tray.cashServer",    "tray.register",       "tray.openWindow",
                       "tray.testRegister", "tray.reconnect",     "tray.showLogs",       "tray.quit",
                       "status.connected",  "status.connecting",  "status.reconnecting", "status.error",
                       "status.disconnected", "register.connected", "register.waiting",  "update.notifyTitle",
                       "update.notifyMessage"};

}  // namespace

TEST(Translator, LanguagesAndFallbacks) {
  struct Case {
    std::optional<std::string> set;  // nullopt: never set
    std::string lang, quit, connecting;
  } cases[] = {
      {std::nullopt, "", "Quit", "connecting…"},
      {"ru", "ru", "Выйти", "подключение…"},
      {"en", "en", "Quit", "connecting…"},
      {"uk", "en", "Quit", "connecting…"},
      {"", "en", "Quit", "connecting…"},
      {"de", "en", "Quit", "connecting…"},
      {"RU", "en", "Quit", "connecting…"},
  };
  for (const auto& c : cases) {
    Translator t;
    if (c.set) t.SetLanguage(*c.set);
    EXPECT_EQ(t.Language(), c.lang) << c.lang;
    EXPECT_EQ(t.T("tray.quit"), c.quit) << c.lang;
    EXPECT_EQ(t.T("status.connecting"), c.connecting) << c.lang;
    EXPECT_EQ(t.T("no.such.key"), "no.such.key");
  }
}

TEST(Translator, EveryKeyHasItsOwnTextInBothLanguages) {
  Translator en, ru;
  en.SetLanguage("en");
  ru.SetLanguage("ru");
  std::set<std::string> enTexts;
  for (const char* k : kKeys) {
    // T returns the key itself when it finds no text, so a result equal to the key means the
    // translation is missing.
    EXPECT_NE(en.T(k), k) << k;
    EXPECT_NE(ru.T(k), k) << k;
    EXPECT_NE(ru.T(k), en.T(k)) << k;
    enTexts.insert(en.T(k));
  }
  // "connected" is shared by the connection and the register status words; everything else differs.
  EXPECT_EQ(enTexts.size(), std::size(kKeys) - 1);
  // T leaves %s in place; putting the version in is up to the caller.
  EXPECT_EQ(en.T("update.notifyMessage"), "Version %s is ready to install");
  EXPECT_EQ(ru.T("update.notifyTitle"), "Доступно обновление Quillmark");
  EXPECT_EQ(ru.T("register.connected"), "подключена");
  EXPECT_EQ(ru.T("status.connected"), "подключено");
}

TEST(Translator, SwitchingWhileReadingNeverMixes) {
  Translator t;
  t.SetLanguage("en");
  std::atomic<bool> stop{false};
  std::thread switcher([&] {
    // Even rounds set English and odd ones Russian, so the language keeps changing for as long as
    // the reader runs.
    for (int i = 0; !stop.load(); ++i) t.SetLanguage(i % 2 ? "ru" : "en");
  });
  for (int i = 0; i < 20000; ++i) {
    std::string s = t.T("tray.quit");
    ASSERT_TRUE(s == "Quit" || s == "Выйти") << s;
  }
  // The flag must be set before the join, or the switcher would never leave its loop. The join in
  // turn keeps t and stop alive until the thread has finished with them.
  stop = true;
  switcher.join();
}
