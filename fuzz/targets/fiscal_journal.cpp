// The fiscal journal file as a crash, a full disk or a damaged disk may leave it: any bytes in
// "fiscal-journal.log". Properties: opening never fails on content and never loses a uuid recorded done in
// a record that checks out; the compacted file opens again to the same states; records written afterwards
// read back; a record encodes and decodes to itself.
#include <fuzzer/FuzzedDataProvider.h>

#include <filesystem>
#include <map>

#include "base/osfile.h"
#include "base/quote.h"
#include "journal/journal.h"
#include "support/support.h"

using namespace qm;

namespace {

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    base::Rune r = base::DecodeRune(s, i);
    if (!r.valid) return false;
    i += static_cast<size_t>(r.len);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string uuid = in.ConsumeRandomLengthString(64);
  std::string raw = in.ConsumeRemainingBytesAsString();

  // A record encodes and decodes to itself (uuids come from JSON, so they are UTF-8, and a frame without
  // one is never taken on).
  if (ValidUTF8(uuid) && !uuid.empty()) {
    std::string line = journal::EncodeRecord(1765800000000, journal::State::Done, uuid);
    fuzz::Check(line.ends_with('\n') && line.find('\n') == line.size() - 1, "a record is one line", line);
    auto rec = journal::DecodeRecord(std::string_view(line).substr(0, line.size() - 1));
    fuzz::Check(rec && rec->UUID == uuid && rec->St == journal::State::Done && rec->At == 1765800000000,
                "a record decodes to itself", [&] { return base::Quote(line); });
  }

  // What the file says: the last state per uuid of the lines that check out.
  std::map<std::string, journal::State> want;
  for (auto& line : fuzz::SplitOn(raw, "\n")) {
    if (auto rec = journal::DecodeRecord(line)) {
      auto& st = want[rec->UUID];
      if (st != journal::State::Done) st = rec->St;
    }
  }

  auto& dir = fuzz::PrivateDir::Get();
  dir.Fresh();
  const std::string file = dir.Path() + "/" + std::string(journal::FileName);
  fuzz::Check(base::WriteFileAtomic(file, raw, 0600).has_value(), "write the journal");
  auto j = journal::Journal::Open(dir.Path(), fuzz::QuietLogger());
  fuzz::Check(j.has_value(), "the journal opens whatever it holds", j ? "" : j.error().Text());
  for (auto& [u, st] : want) {
    if (st == journal::State::Done) {
      fuzz::Check((*j)->Get(u) == journal::State::Done, "a uuid recorded done stays done", [&] { return base::Quote(u); });
    }
  }
  if (ValidUTF8(uuid) && !uuid.empty()) {
    fuzz::Check((*j)->Started(uuid).has_value(), "record started");
    fuzz::Check((*j)->Done(uuid).has_value(), "record done");
  }
  std::map<std::string, journal::State> before;
  for (auto& [u, st] : want) before[u] = (*j)->Get(u);
  j->reset();

  auto again = journal::Journal::Open(dir.Path(), fuzz::QuietLogger());
  fuzz::Check(again.has_value(), "the compacted journal opens");
  for (auto& [u, st] : before) {
    fuzz::Check((*again)->Get(u) == st || (st == journal::State::Started && (*again)->Get(u) == journal::State::Done),
                "the compacted journal keeps every state", [&] { return base::Quote(u); });
  }
  if (ValidUTF8(uuid) && !uuid.empty()) {
    fuzz::Check((*again)->Get(uuid) == journal::State::Done, "a uuid written done reads back done after reopening",
                [&] { return base::Quote(uuid); });
  }
  return 0;
}
