// The settings record through its file form: any record the window can save is written and read back
// unchanged (texts that are not UTF-8 come back with U+FFFD for each bad byte, as the file has always held
// them), and a stored record is stable: read back and written again, it stays the same text.
#include <fuzzer/FuzzedDataProvider.h>

#include "base/json.h"
#include "base/quote.h"
#include "config/config.h"
#include "support/support.h"

using namespace qm;

namespace {

std::string AsStored(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    base::Rune r = base::DecodeRune(s, i);
    if (r.valid) {
      out.append(s.substr(i, static_cast<size_t>(r.len)));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += static_cast<size_t>(r.len);
  }
  return out;
}

config::Config AsStored(config::Config c) {
  for (std::string* s : {&c.Token, &c.CashRegister.Type, &c.CashRegister.Protocol, &c.CashRegister.TCP.Host,
                         &c.CashRegister.COM.Port, &c.CashRegister.COM.Parity, &c.Language}) {
    *s = AsStored(*s);
  }
  for (auto& p : c.Printers) {
    p.Label = AsStored(p.Label);
    p.Default = AsStored(p.Default);
  }
  return c;
}

std::string Text(FuzzedDataProvider& in) { return in.ConsumeRandomLengthString(48); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  config::Config c;
  c.Token = Text(in);
  c.CashRegister.Type = Text(in);
  c.CashRegister.Protocol = Text(in);
  c.CashRegister.TCP.Host = Text(in);
  c.CashRegister.TCP.Port = in.ConsumeIntegral<int64_t>();
  c.CashRegister.COM.Port = Text(in);
  c.CashRegister.COM.BaudRate = in.ConsumeIntegral<int64_t>();
  c.CashRegister.COM.DataBits = in.ConsumeIntegral<int64_t>();
  c.CashRegister.COM.Parity = Text(in);
  c.CashRegister.COM.StopBits = in.ConsumeIntegral<int64_t>();
  c.Language = Text(in);
  size_t slots = in.ConsumeIntegralInRange<size_t>(0, 5);
  for (size_t i = 0; i < slots; ++i) c.Printers.push_back({Text(in), Text(in)});

  std::string file = config::Encode(c);
  auto j = base::ParseJson(file);
  fuzz::Check(j.has_value(), "the settings file is JSON", file);
  config::Config back = config::Default();
  auto d = config::Decode(*j, back);
  fuzz::Check(d.has_value(), "the settings file decodes", d ? "" : d.error().Text());
  fuzz::Check(back == AsStored(c), "decode(encode(c)) == c", file);
  // Once stored, a record comes back the same and is written the same.
  std::string file2 = config::Encode(back);
  config::Config back2 = config::Default();
  auto j2 = base::ParseJson(file2);
  fuzz::Check(j2 && config::Decode(*j2, back2) && back2 == back && config::Encode(back2) == file2,
              "the file form is stable", file2);
  for (char ch : file) fuzz::Check(ch != '<' && ch != '>' && ch != '&', "<, > and & are escaped", file);
  return 0;
}
