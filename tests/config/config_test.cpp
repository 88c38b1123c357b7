/*
 * Drives the settings store through real files: creating defaults, reading partial or older
 * shapes, replacing unusable files, adopting a file from another folder, saving, and concurrent
 * updates. A test typically writes config.json by hand, builds a fresh manager with Store(), calls
 * Load, Save, UpdateToken or Get, and then compares the returned settings, the bytes on disk and
 * the log lines caught in a ring. Store() uses the fixture's current folder and ring, so a test
 * that swaps either one must do so before calling it. Expected settings are written as changes to
 * Default(), and expected files come from Encode or the literal default text.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "config/config.h"
#include "logging/ring.h"

namespace fs = std::filesystem;
using namespace qm::config;
using qm::logging::Entry;

namespace {

// The default file, byte for byte.
const std::string kDefaultFile = R"({
  "token": "",
  "cash_register": {
    "type": "tcp",
    "protocol": "",
    "tcp": {
      "host": "192.168.1.100",
      "port": 6666
    },
    "com": {
      "port": "COM1",
      "baudRate": 9600,
      "dataBits": 8,
      "parity": "none",
      "stopBits": 1
    }
  },
  "printers": [
    {
      "label": "Factura Printer",
      "default": ""
    },
    {
      "label": "Label Printer",
      "default": ""
    }
  ],
  "language": "uk"
})";

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qm-config-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Only the root is created here. The settings folder itself is left missing, so that a first
    // load has to create it.
    dir_ = root_ / "kv-printer";
    ring_ = std::make_shared<qm::logging::RingHandler>();
  }
  void TearDown() override { fs::remove_all(root_); }

  // Each call returns a new manager that has loaded nothing yet, over the same folder. Calling it
  // again therefore acts like a restart of the program: what the new manager knows has to come
  // from disk.
  std::shared_ptr<Manager> Store(std::vector<std::string> legacy = {}) {
    auto m = NewManager(dir_.string(), qm::logging::Logger(ring_));
    m->SetLegacyDirs(std::move(legacy));
    return m;
  }
  static void Write(const fs::path& p, const std::string& content) {
    // Creating the parent first lets a test place a file in a folder that doesn't exist yet; an
    // existing file is overwritten whole.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static unsigned Mode(const fs::path& p) {
    struct stat st{};
    // A failed stat gives 0xFFFF, which no masked mode can equal, so a missing file fails the
    // comparison.
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0xFFFF;
  }
  // The messages logged so far, each with its "error" or "src" field when it has one.
  std::vector<std::string> Logged() const {
    std::vector<std::string> out;
    auto all = ring_->Entries();
    if (!all) return out;
    for (const Entry& e : *all) {
      std::string s = e.Level + " " + e.Component + ": " + e.Message;
      // The order is fixed, "error" before "src", so the expected lines can be compared as plain
      // strings, such as "INFO config: adopted config from legacy Electron app src=/path".
      for (const char* k : {"error", "src"}) {
        if (auto it = e.Fields.find(k); it != e.Fields.end()) s += std::string(" ") + k + "=" + it->second.Text();
      }
      out.push_back(s);
    }
    return out;
  }

  fs::path root_, dir_;
  std::shared_ptr<qm::logging::RingHandler> ring_;
};

// Builds an expected record from the defaults plus the named changes, so a case also checks that
// the fields it doesn't mention kept their default values.
Config With(const std::function<void(Config&)>& change) {
  Config c = Default();
  change(c);
  return c;
}

}  // namespace

TEST_F(ConfigTest, FirstStartWritesTheDefaultFile) {
  auto store = Store();
  auto got = store->Load();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, Default());
  EXPECT_EQ(Read(dir_ / "config.json"), kDefaultFile);
  EXPECT_EQ(Mode(dir_ / "config.json"), 0600u);
  // The process umask trims the mode of a new folder, so it is part of the expectation: 0755 stays
  // 0755 under 022 but becomes 0700 under 077. umask can only be read by setting it, hence the
  // second call that puts it back.
  EXPECT_EQ(Mode(dir_), 0755u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
  EXPECT_EQ(store->Get(), Default());
  EXPECT_EQ(Logged(), (std::vector<std::string>{"INFO config: config file does not exist, creating default"}));
  EXPECT_FALSE(fs::exists(dir_ / "config.backup.json"));
  // Ties Encode to the same literal, since other tests use Encode to compute the file they expect.
  EXPECT_EQ(Encode(Default()), kDefaultFile);
}

TEST_F(ConfigTest, ReadingExistingFiles) {
  struct Case {
    std::string name, file;
    Config want;
    // True when Load is expected to write the file back in its present form; false means the file
    // must stay byte for byte as it was, even if keys are missing or oddly cased.
    bool rewritten;
  } cases[] = {
      {"only the token: everything else default, file untouched", R"({"token":"abc"})",
       With([](Config& c) { c.Token = "abc"; }), false},
      {"keys in any letter case, nested keys merge", R"({"TOKEN":"t","Cash_Register":{"TCP":{"PORT":1234}},"Language":"en"})",
       With([](Config& c) {
         c.Token = "t";
         c.CashRegister.TCP.Port = 1234;
         c.Language = "en";
       }),
       false},
      {"later of two matching keys wins", R"({"language":"ru","LANGUAGE":"en"})",
       With([](Config& c) { c.Language = "en"; }), false},
      {"partial serial settings", R"({"cash_register":{"type":"com","protocol":"postnet","com":{"baudRate":19200,"port":"/dev/ttyUSB0"}}})",
       With([](Config& c) {
         c.CashRegister.Type = "com";
         c.CashRegister.Protocol = "postnet";
         c.CashRegister.COM.BaudRate = 19200;
         c.CashRegister.COM.Port = "/dev/ttyUSB0";
       }),
       false},
      {"null leaves texts, integers and objects as they are",
       R"({"token":null,"cash_register":{"tcp":{"port":null,"host":null},"com":null},"language":null})", Default(), false},
      {"a slot without a label takes the default slot's", R"({"printers":[{"default":"HP LaserJet"}]})",
       With([](Config& c) { c.Printers = {{"Factura Printer", "HP LaserJet"}}; }), false},
      {"slots beyond the second start empty",
       R"({"printers":[{"default":"A"},{"label":"X"},{"label":"Third","default":"Z"}]})",
       With([](Config& c) { c.Printers = {{"Factura Printer", "A"}, {"X", ""}, {"Third", "Z"}}; }), false},
      {"printers missing: default slots, untouched", R"({"language":"en"})",
       With([](Config& c) { c.Language = "en"; }), false},
      {"printers empty: default slots, rewritten", R"({"token":"t","printers":[]})",
       With([](Config& c) { c.Token = "t"; }), true},
      {"printers null: default slots, rewritten", R"({"printers":null})", Default(), true},
      {"empty language becomes uk, rewritten", R"({"language":""})", Default(), true},
      {"unknown keys are ignored", R"({"theme":"dark","cash_register":{"extra":[1,2]}})", Default(), false},
      {"highest port", R"({"cash_register":{"tcp":{"port":65535}}})",
       With([](Config& c) { c.CashRegister.TCP.Port = 65535; }), false},
      {"a literal null file keeps the defaults", "null", Default(), false},
      {"flat register of the earlier release becomes tcp with its host and port",
       R"({"token":"t","cash_register":{"host":"10.1.2.3","port":5000,"protocol":"elzab","com":{"baudRate":1}}})",
       With([](Config& c) {
         // Only the host and port of the flat shape are carried over: its "elzab" protocol and
         // baud rate of 1 are dropped, so the expected record keeps the empty protocol and 9600.
         c.Token = "t";
         c.CashRegister.TCP = {"10.1.2.3", 5000};
       }),
       true},
      {"a flat host with a type is not the earlier release's",
       R"({"cash_register":{"type":"com","host":"10.1.2.3","port":5000}})",
       With([](Config& c) { c.CashRegister.Type = "com"; }), false},
  };
  for (const auto& c : cases) {
    // Clears the previous case's folder, so that a backup found below can only come from this
    // case.
    fs::remove_all(dir_);
    Write(dir_ / "config.json", c.file);
    auto store = Store();
    auto got = store->Load();
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name << "\n" << Encode(*got);
    EXPECT_EQ(store->Get(), c.want) << c.name;
    EXPECT_EQ(Read(dir_ / "config.json"), c.rewritten ? Encode(c.want) : c.file) << c.name;
    EXPECT_FALSE(fs::exists(dir_ / "config.backup.json")) << c.name;
  }
  // All cases share one ring, so this single check covers them all: neither a plain read nor a
  // rewrite to the present form is logged.
  EXPECT_EQ(Logged(), std::vector<std::string>{});
}

TEST_F(ConfigTest, UnusableFilesAreBackedUpAndReplacedByDefaults) {
  struct Case {
    std::string file, err;
  } cases[] = {
      {"",
       "invalid JSON: parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
       "expected '[', '{', or a literal"},
      {R"({"token":"s3cr3t")",
       "invalid JSON: parse error at line 1, column 18: syntax error while parsing object - unexpected end of input; "
       "expected '}'"},
      {R"({"token":"s3cr3t)",
       "invalid JSON: parse error at line 1, column 17: syntax error while parsing value - invalid string: missing "
       "closing quote"},
      {R"({"token":"s3cr3t",})",
       "invalid JSON: parse error at line 1, column 19: syntax error while parsing object key - unexpected '}'; "
       "expected string literal"},
      {R"([{"token":"s3cr3t"}])", "json: cannot unmarshal array into the settings record"},
      {R"({"token":"s3cr3t","language":"de"})", R"(language must be one of "uk"/"en"/"ru", got "de")"},
      {R"({"cash_register":{"tcp":{"port":65536}}})", "cash_register.tcp.port out of range: 65536"},
      {R"({"cash_register":{"tcp":{"port":0}}})", "cash_register.tcp.port out of range: 0"},
      {R"({"cash_register":{"type":"com","tcp":{"port":-1}}})", "cash_register.tcp.port out of range: -1"},
      {R"({"cash_register":{"tcp":{"port":"6666"}}})",
       "json: cannot unmarshal string into field cash_register.tcp.port of type int64"},
      {R"({"cash_register":{"tcp":{"port":6666.5}}})",
       "json: cannot unmarshal number 6666.5 into field cash_register.tcp.port of type int64"},
      {R"({"token":7})", "json: cannot unmarshal number into field token of type string"},
      {R"({"printers":{"label":"x"}})", "json: cannot unmarshal object into field printers of type array"},
      {R"({"printers":["Label Printer"]})", "json: cannot unmarshal string into field printers[0] of type object"},
      {R"({"cash_register":"tcp"})", "json: cannot unmarshal string into field cash_register of type object"},
      {R"({"cash_register":{"host":"10.1.2.3"}})", "cash_register.tcp.port out of range: 0"},
      {R"({"cash_register":{"host":"10.1.2.3","port":"80"}})",
       "json: cannot unmarshal string into field cash_register.port of type int64"},
      {R"({"cash_register":{"type":"TCP"}})", R"(cash_register.type must be "tcp" or "com", got "TCP")"},
      {R"({"cash_register":{"protocol":"fiskal"}})",
       R"(cash_register.protocol must be "", "elzab" or "postnet", got "fiskal")"},
      {R"({"cash_register":{"com":{"parity":"mark"}}})", R"(cash_register.com.parity must be none/even/odd, got "mark")"},
      {R"({"printers":[{"label":"A"},{"label":"B"},{"default":"C"}]})", "printers[2].label is empty"},
      {R"({"printers":[{"label":""}]})", "printers[0].label is empty"},
  };
  // Group 1 is the zone, either Z or an offset such as +01:00, and group 2 the error text, which
  // must stay on one line. The blank line at the end separates entries.
  const std::regex entry(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)\] config parse failed\nError: ([^\n]*)\n\n)");
  std::string errorsLog;
  for (const auto& c : cases) {
    // A new ring for each case keeps the log check to one line. The folder, in contrast, is not
    // cleared, so the errors log grows from case to case while the backup is overwritten.
    ring_ = std::make_shared<qm::logging::RingHandler>();
    Write(dir_ / "config.json", c.file);
    auto store = Store();
    auto got = store->Load();
    ASSERT_TRUE(got) << c.file << ": " << got.error().Text();
    EXPECT_EQ(*got, Default()) << c.file;
    EXPECT_EQ(Read(dir_ / "config.json"), kDefaultFile) << c.file;
    // The backup keeps the broken file unchanged, token included, which is why its mode must be
    // 0600. The logs get only the error text.
    EXPECT_EQ(Read(dir_ / "config.backup.json"), c.file);
    EXPECT_EQ(Mode(dir_ / "config.backup.json"), 0600u);
    EXPECT_EQ(Logged(), std::vector<std::string>{"ERROR config: config file is corrupted, restoring defaults error=" + c.err});

    // One more entry appended to the errors log, holding the same text.
    std::string now = Read(dir_ / "config-errors.log");
    // What earlier cases logged must still be there unchanged, which shows appending rather than
    // rewriting. It also makes the substr below valid, since the log is then at least that long.
    ASSERT_EQ(now.substr(0, errorsLog.size()), errorsLog) << c.file;
    std::string added = now.substr(errorsLog.size());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(added, m, entry)) << added;
    EXPECT_EQ(m[2].str(), c.err);
    // Several inputs break right at or after the token, so an error that quoted its surroundings
    // would put the token into the log.
    EXPECT_EQ(added.find("s3cr3t"), std::string::npos);
    errorsLog = now;
  }
  EXPECT_EQ(Mode(dir_ / "config-errors.log"), 0600u);
}

TEST_F(ConfigTest, AdoptsTheEarlierReleasesFile) {
  // Never created: a listed folder that doesn't exist has to be passed over in favour of the next
  // one.
  fs::path missing = root_ / "Nowhere";
  fs::path legacy = root_ / "Kv. Printer";
  std::string flat = R"({"token":"abc","cash_register":{"host":"10.0.0.9","port":6001},"language":"ru"})";
  Write(legacy / "config.json", flat);
  auto store = Store({missing.string(), legacy.string()});
  auto got = store->Load();
  ASSERT_TRUE(got) << got.error().Text();
  Config want = With([](Config& c) {
    c.Token = "abc";
    c.CashRegister.TCP = {"10.0.0.9", 6001};
    c.Language = "ru";
  });
  EXPECT_EQ(*got, want);
  EXPECT_EQ(Read(dir_ / "config.json"), Encode(want));  // migrated to the present shape
  EXPECT_EQ(Mode(dir_ / "config.json"), 0600u);
  // Adoption copies: the source file stays in place and in its old shape, while only the copy is
  // migrated.
  EXPECT_EQ(Read(legacy / "config.json"), flat);
  std::string src = (legacy / "config.json").string();
  EXPECT_EQ(Logged(), std::vector<std::string>{"INFO config: adopted config from legacy Electron app src=" + src});

  // With a file of our own, the earlier release's file is left alone.
  Write(legacy / "config.json", R"({"token":"other"})");
  // The folder now has its own config.json, so the changed legacy file must not be consulted and
  // the token stays "abc", not "other".
  auto again = Store({legacy.string()})->Load();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Token, "abc");
}

TEST_F(ConfigTest, AdoptedBrokenFileIsRepaired) {
  fs::path legacy = root_ / "Kv. Printer";
  // A flat host without a port migrates to port 0, which is out of range. The adopted copy then
  // takes the same path as a broken file of our own: backed up as it was, then replaced by the
  // defaults.
  Write(legacy / "config.json", R"({"cash_register":{"host":"10.0.0.9"}})");
  auto got = Store({legacy.string()})->Load();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Default());
  EXPECT_EQ(Read(dir_ / "config.backup.json"), R"({"cash_register":{"host":"10.0.0.9"}})");
  EXPECT_EQ(Read(dir_ / "config.json"), kDefaultFile);
}

TEST_F(ConfigTest, FolderOrFileThatCannotBeUsed) {
  fs::path blocker = root_ / "file";
  Write(blocker, "x");
  // The parent is a regular file, so the settings folder can't be created, whatever rights the
  // test runs with.
  dir_ = blocker / "kv-printer";
  auto store = Store();
  auto got = store->Load();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "create config dir: mkdir " + blocker.string() + ": not a directory");
  // Get falls back to the defaults and tries again (and logs) every time.
  ring_ = std::make_shared<qm::logging::RingHandler>();
  store = Store();
  EXPECT_EQ(store->Get(), Default());
  EXPECT_EQ(store->Get(), Default());
  std::string line = "ERROR config: config load failed, using defaults error=create config dir: mkdir " +
                     blocker.string() + ": not a directory";
  EXPECT_EQ(Logged(), (std::vector<std::string>{line, line}));

  dir_ = root_ / "kv-printer";
  // Unlike broken content, which Load repairs, a path that can't be read makes Load return an
  // error.
  fs::create_directories(dir_ / "config.json");  // a folder where the file belongs
  auto unreadable = Store()->Load();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().Text(), "read config: read " + (dir_ / "config.json").string() + ": is a directory");
}

TEST_F(ConfigTest, SaveValidatesWritesAndHandsOutCopies) {
  auto store = Store();
  ASSERT_TRUE(store->Load());
  // The first manager only served to write the default file. With a new ring and a new manager,
  // its "creating default" message stays out of the log check below.
  ring_ = std::make_shared<qm::logging::RingHandler>();
  store = Store();

  Config bad = With([](Config& c) { c.Printers[1].Label = ""; });
  auto r = store->Save(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "printers[1].label is empty");
  // Validation comes before writing, so a refused save leaves both the file and the settings in
  // use as they were.
  EXPECT_EQ(Read(dir_ / "config.json"), kDefaultFile);
  EXPECT_EQ(store->Get(), Default());

  Config good = With([](Config& c) {
    // Mixes characters that the file must escape (markup signs, quote, backslash, controls,
    // U+2028) with letters it must keep as they are, and ends with the byte FF, which is not valid
    // UTF-8.
    c.Token = "tok<&>\"\\\n\t\x01 Łódź \xe2\x80\xa8\xff";
    c.CashRegister.Protocol = "elzab";
    c.Printers[0].Default = "HP <A4>";
  });
  ASSERT_TRUE(store->Save(good));
  // Memory keeps the raw FF byte while the file gets U+FFFD, so this manager and one that rereads
  // the file differ in that one character.
  EXPECT_EQ(store->Get(), good);
  std::string file = Read(dir_ / "config.json");
  EXPECT_NE(file.find("  \"token\": \"tok\\u003c\\u0026\\u003e\\\"\\\\\\n\\t\\u0001 Łódź \\u2028\\ufffd\",\n"),
            std::string::npos)
      << file;
  EXPECT_NE(file.find("      \"default\": \"HP \\u003cA4\\u003e\"\n"), std::string::npos) << file;
  // The file ends at the closing brace, without a newline, as the default file does.
  EXPECT_EQ(file.back(), '}');
  // One line in all: the refused save added none, and neither did the Get that followed it.
  EXPECT_EQ(Logged(), std::vector<std::string>{"INFO config: config saved"});

  // Changing a copy changes nothing in the store.
  Config copy = store->Get();
  copy.Token = "changed";
  EXPECT_EQ(store->Get().Token, good.Token);

  // The file reads back as what was saved (the invalid byte excepted, which the file holds as U+FFFD).
  auto reread = Store()->Load();
  ASSERT_TRUE(reread);
  Config expect = good;
  expect.Token = "tok<&>\"\\\n\t\x01 Łódź \xe2\x80\xa8\xef\xbf\xbd";
  EXPECT_EQ(*reread, expect);
}

TEST_F(ConfigTest, UpdateTokenReplacesOnlyTheToken) {
  auto store = Store();
  ASSERT_TRUE(store->Load());
  Config start = With([](Config& c) { c.Language = "ru"; });
  ASSERT_TRUE(store->Save(start));
  ASSERT_TRUE(store->UpdateToken("new-token"));
  Config want = start;
  want.Token = "new-token";
  EXPECT_EQ(store->Get(), want);
  EXPECT_EQ(Read(dir_ / "config.json"), Encode(want));

  // Before any load, the file is read first.
  auto fresh = Store();
  // The file's language is "ru". Had the update started from the defaults instead of the file, the
  // language would have gone back to "uk" and the comparison below would fail.
  ASSERT_TRUE(fresh->UpdateToken("second"));
  want.Token = "second";
  EXPECT_EQ(fresh->Get(), want);
}

TEST_F(ConfigTest, ConcurrentSavesAndTokenUpdatesKeepFileAndMemoryTogether) {
  auto store = Store();
  ASSERT_TRUE(store->Load());
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Threads 0 and 2 set tokens, while 1 and 3 read the whole record, change the language and
        // save it, so both ways of writing compete for the same file.
        if (t % 2 == 0) {
          // In a thread, ASSERT_TRUE leaves only this lambda on failure; the other threads carry
          // on and the joins below still happen.
          ASSERT_TRUE(store->UpdateToken("t" + std::to_string(t) + "-" + std::to_string(i)));
        } else {
          Config c = store->Get();
          c.Language = (i % 2 == 0) ? "en" : "ru";
          ASSERT_TRUE(store->Save(c));
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  // Compared only after the joins, when no writer is left. If the file write and the memory update
  // were not done as one step, the last file written could belong to a different save than the
  // record in memory.
  EXPECT_EQ(Read(dir_ / "config.json"), Encode(store->Get()));
  // Whatever the interleaving, the token is one that an update set.
  EXPECT_TRUE(std::regex_match(store->Get().Token, std::regex(R"(t[02]-\d+)")));
}

TEST_F(ConfigTest, JsonFormRoundTripsForTheWindow) {
  Config c = With([](Config& x) {
    x.Token = "abc";
    x.Printers.push_back({"Third", "P3"});
  });
  Config back;
  ASSERT_TRUE(Decode(c.ToJson(), back));
  EXPECT_EQ(back, c);
  // The members come in the order of the settings file, not sorted by name: sorting would put
  // "cash_register" before "token".
  EXPECT_EQ(qm::base::Dump(Default().ToJson()),
            R"({"token":"","cash_register":{"type":"tcp","protocol":"","tcp":{"host":"192.168.1.100","port":6666},)"
            R"("com":{"port":"COM1","baudRate":9600,"dataBits":8,"parity":"none","stopBits":1}},)"
            R"("printers":[{"label":"Factura Printer","default":""},{"label":"Label Printer","default":""}],)"
            R"("language":"uk"})");
}

TEST(ConfigDir, FromTheEnvironment) {
  struct Case {
    // A null pointer means the variable is unset, while "" means set but empty; an empty value has
    // to be passed over just like a missing one.
    const char *appdata, *xdg, *home;
    std::string dir, legacy, err;
  } cases[] = {
      {"/r/AppData", "/x", "/h", "/r/AppData/kv-printer", "/r/AppData/Kv. Printer", ""},
      {"", "/x/cfg", "/h", "/x/cfg/kv-printer", "/x/cfg/Kv. Printer", ""},
      {nullptr, "", "/h", "/h/.config/kv-printer", "/h/.config/Kv. Printer", ""},
      {nullptr, "rel", "/h", "", "", "path in $XDG_CONFIG_HOME is relative"},
      {nullptr, nullptr, nullptr, "", "", "neither $XDG_CONFIG_HOME nor $HOME are defined"},
  };
  auto set = [](const char* k, const char* v) { v ? setenv(k, v, 1) : unsetenv(k); };
  // Each case sets or unsets all three variables, so nothing carries over from the case before.
  // APPDATA wins over XDG_CONFIG_HOME, which wins over HOME with ".config" added; a relative
  // XDG_CONFIG_HOME is an error even though HOME would do.
  for (const auto& c : cases) {
    set("APPDATA", c.appdata);
    set("XDG_CONFIG_HOME", c.xdg);
    set("HOME", c.home);
    auto d = Dir();
    // The legacy folder sits beside the present one under the same base. When no base can be
    // found, Dir reports the reason, while this list is simply empty.
    auto legacy = legacyElectronDirs();
    if (c.err.empty()) {
      ASSERT_TRUE(d) << c.dir;
      EXPECT_EQ(*d, c.dir);
      EXPECT_EQ(legacy, std::vector<std::string>{c.legacy});
    } else {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().Text(), c.err);
      EXPECT_TRUE(legacy.empty());
    }
  }
}
