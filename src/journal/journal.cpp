#include "journal/journal.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "base/paths.h"
#include "base/json.h"
#include "base/osfile.h"
#include "base/timefmt.h"
#include "journal/file.h"

namespace qm::journal {

namespace {

constexpr std::array<uint32_t, 256> MakeCRCTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr auto kCRCTable = MakeCRCTable();

std::string_view StateName(State s) {
  switch (s) {
    case State::Done:
      return "done";
    case State::Closing:
      return "closing";
    default:
      return "started";
  }
}

}  // namespace

uint32_t CRC32(std::string_view data) {
  uint32_t c = 0xFFFFFFFFu;
  for (char ch : data) c = kCRCTable[(c ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::string EncodeRecord(int64_t at, State state, std::string_view uuid) {
  // Keys in a fixed order; the uuid, outside text, is escaped by the encoder, so a line never holds a line
  // feed of its own.
  std::string json = base::Dump(base::Json{{"at", at}, {"state", StateName(state)}, {"uuid", std::string(uuid)}});
  return fmt::format("{:08x} {}\n", CRC32(json), json);
}

std::optional<Record> DecodeRecord(std::string_view line) {
  if (line.size() < 10 || line[8] != ' ') return std::nullopt;
  uint32_t want = 0;
  for (size_t i = 0; i < 8; ++i) {
    char c = line[i];
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<uint32_t>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
    want = want << 4 | d;
  }
  std::string_view json = line.substr(9);
  if (CRC32(json) != want) return std::nullopt;
  auto j = base::ParseInput(json);
  if (!j || !j->is_object()) return std::nullopt;
  Record r;
  std::string state;
  if (!base::ReadInt(*j, "at", r.At, "at") || !base::ReadString(*j, "state", state, "state") ||
      !base::ReadString(*j, "uuid", r.UUID, "uuid") || r.UUID.empty()) {
    return std::nullopt;
  }
  if (state == "started") {
    r.St = State::Started;
  } else if (state == "closing") {
    r.St = State::Closing;
  } else if (state == "done") {
    r.St = State::Done;
  } else {
    return std::nullopt;
  }
  return r;
}

Journal::Journal(std::string path, std::unique_ptr<detail::AppendFile> file, logging::Logger log, Options opts)
    : path_(std::move(path)), file_(std::move(file)), log_(std::move(log)), opts_(std::move(opts)) {}

Journal::~Journal() = default;

base::Result<std::unique_ptr<Journal>> Journal::Open(const std::string& dir, logging::Logger log, Options opts) {
  if (!opts.Now) opts.Now = base::NowMillis;
  log = log.With("component", "journal");
  std::string path = base::JoinPath(dir, FileName);

  std::string raw;
  if (auto r = base::ReadFile(path); r) {
    raw = std::move(*r);
  } else if (!r.error().Is(base::ErrNotExist())) {
    return base::Fail(base::Error::Wrap("read fiscal journal", r.error()));
  }

  // Each uuid's last state (done stays done), the time of its last record and that record's position.
  struct Entry {
    State St;
    int64_t At;
    size_t Seq;
  };
  std::map<std::string, Entry, std::less<>> entries;
  size_t seq = 0, skipped = 0;
  for (size_t pos = 0; pos < raw.size();) {
    size_t end = raw.find('\n', pos);
    if (end == std::string::npos) end = raw.size();
    std::string_view line = std::string_view(raw).substr(pos, end - pos);
    pos = end + 1;
    // A last line without its line feed counts when it checks out: a write cut off just before the line
    // feed left the record whole, and its "done" must not be forgotten. A line cut off earlier fails its
    // checksum or is no JSON object.
    auto rec = DecodeRecord(line);
    if (!rec) {
      ++skipped;
      continue;
    }
    auto [it, added] = entries.try_emplace(std::move(rec->UUID), Entry{rec->St, rec->At, seq});
    if (!added) {
      if (it->second.St != State::Done) it->second.St = rec->St;
      it->second.At = std::max(it->second.At, rec->At);
      it->second.Seq = seq;
    }
    ++seq;
  }
  if (skipped > 0) log.Warn("skipping unreadable fiscal journal records", {{"path", path}, {"skipped", skipped}});

  // The newest KeepCount uuids, and every one recorded within KeepAge.
  std::vector<std::pair<size_t, std::string>> order;
  order.reserve(entries.size());
  for (const auto& [uuid, e] : entries) order.emplace_back(e.Seq, uuid);
  std::sort(order.begin(), order.end());
  const int64_t oldest = opts.Now() - opts.KeepAge.count();
  std::string compacted;
  size_t interrupted = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    auto it = entries.find(order[i].second);
    bool recent = order.size() - i <= opts.KeepCount;
    if (!recent && it->second.At < oldest) {
      entries.erase(it);
      continue;
    }
    compacted += EncodeRecord(it->second.At, it->second.St, it->first);
    if (it->second.St == State::Started || it->second.St == State::Closing) ++interrupted;
  }
  // Rewritten every time: records appended later must not follow a torn line.
  if (auto r = detail::ReplaceSync(path, compacted); !r) {
    return base::Fail(base::Error::Wrap("compact fiscal journal", r.error()));
  }
  auto file = detail::AppendFile::Open(path);
  if (!file) return base::Fail(base::Error::Wrap("open fiscal journal", file.error()));

  std::unique_ptr<Journal> j(new Journal(path, std::move(*file), log, std::move(opts)));
  for (auto& [uuid, e] : entries) j->states_.emplace(uuid, e.St);
  log.Info("fiscal journal opened", {{"path", path}, {"tasks", j->states_.size()}, {"interrupted", interrupted}});
  return j;
}

State Journal::Get(std::string_view uuid) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = states_.find(uuid);
  return it == states_.end() ? State::None : it->second;
}

base::Result<void> Journal::Started(std::string_view uuid) { return record(uuid, State::Started); }

base::Result<void> Journal::Closing(std::string_view uuid) { return record(uuid, State::Closing); }

base::Result<void> Journal::Done(std::string_view uuid) { return record(uuid, State::Done); }

std::vector<std::string> Journal::InDoubt() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::string> out;
  for (const auto& [uuid, st] : states_) {
    if (st == State::Closing) out.push_back(uuid);
  }
  return out;
}

size_t Journal::Size() const {
  std::lock_guard<std::mutex> g(mu_);
  return states_.size();
}

base::Result<void> Journal::record(std::string_view uuid, State state) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = states_.find(uuid);
  if (it == states_.end()) {
    it = states_.emplace(std::string(uuid), state).first;
  } else if (it->second == State::Done) {
    return {};
  } else {
    it->second = state;
  }
  // Under the lock, so that the file holds the records in the order of the states above.
  if (auto r = file_->AppendSync(EncodeRecord(opts_.Now(), state, uuid)); !r) {
    return base::Fail(base::Error::Wrap("write fiscal journal", r.error()));
  }
  return {};
}

}  // namespace qm::journal
