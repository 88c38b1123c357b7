/*
 * Prints PDFs by running an external program and waiting for it, and answers printer queries from
 * the Windows spooler. A print first locates the program, then checks the printer name, then
 * starts the process with two reader threads draining its output. It then waits on the process and
 * a stop event together, so that exit, the time limit and a cancelled context all end the same
 * wait. The readers are joined on every path after a successful start, before the result is built.
 * The backend object changes nothing after construction, so concurrent prints share only its
 * settings and logger.
 */
#include "printing/backend_sumatra.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include <windows.h>
#include <winspool.h>

#include "apperr/apperr.h"
#include "base/quote.h"
#include "base/win.h"

namespace qm::printing {

namespace win = base::win;
using base::Clock;

namespace {

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// "60s", or "300ms" for a limit that is not whole seconds.
std::string LimitText(std::chrono::milliseconds d) {
  // 60000 ms has remainder 0 and gives "60s"; 1500 ms leaves 500 and gives "1500ms", so no
  // fraction is ever rounded away.
  return d.count() % 1000 == 0 ? fmt::format("{}s", d.count() / 1000) : fmt::format("{}ms", d.count());
}

// A missing path and a folder both give false, so a directory that happens to be named like the
// program is passed over.
bool IsFile(const std::string& path) {
  DWORD a = ::GetFileAttributesW(win::Widen(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string JoinFolder(std::string dir, std::string_view name) {
  // Adds a separator only where one is lacking: "C:\Tools" gains one, "C:\" does not. An empty
  // folder would give the bare name, a path relative to the current folder, so callers skip empty
  // folders first.
  if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') dir += '\\';
  return dir.append(name);
}

// The spooler's printers: local ones and the user's connections, names only, in the spooler's order.
base::Result<std::vector<std::string>> SpoolerNames() {
  constexpr DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
  DWORD needed = 0, count = 0;
  std::vector<BYTE> buf;
  // The first call passes no buffer and normally fails just to report the size needed. With no
  // printers it can succeed at once with count 0, and the null buffer is then never read.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (::EnumPrintersW(flags, nullptr, 4, buf.empty() ? nullptr : buf.data(), static_cast<DWORD>(buf.size()),
                        &needed, &count)) {
      std::vector<std::string> names;
      const auto* info = reinterpret_cast<const PRINTER_INFO_4W*>(buf.data());
      for (DWORD i = 0; i < count; ++i) {
        // The name pointers lead into buf, so each name is copied out before buf goes away.
        if (info[i].pPrinterName != nullptr) names.push_back(win::Narrow(info[i].pPrinterName));
      }
      return names;
    }
    DWORD err = ::GetLastError();
    if (err != ERROR_INSUFFICIENT_BUFFER) return base::Fail(win::SysError("EnumPrintersW", err));
    buf.resize(needed);  // printers added meanwhile make it grow again: ask once more
  }
  return base::Fail(win::SysError("EnumPrintersW", ERROR_INSUFFICIENT_BUFFER));
}

std::optional<std::string> DefaultPrinter() {
  // The first call only asks for the length, terminating zero included; zero means there is no
  // default printer. For a printer named "Lab", n is 4 and the name is cut back to 3 characters
  // below.
  DWORD n = 0;
  ::GetDefaultPrinterW(nullptr, &n);
  if (n == 0) return std::nullopt;
  std::wstring name(n, L'\0');
  if (!::GetDefaultPrinterW(name.data(), &n)) return std::nullopt;
  name.resize(n > 0 ? n - 1 : 0);  // n counts the terminating zero
  return win::Narrow(name);
}

// Collects everything a pipe delivers until its writing end is closed everywhere.
class PipeReader {
 public:
  explicit PipeReader(win::Handle rd) : rd_(std::move(rd)), t_([this] { Run(); }) {}
  ~PipeReader() { Join(); }
  // Joining first means data_ is complete and no longer being written by the thread. The text is
  // moved out, so call this once.
  std::string Take() {
    Join();
    return std::move(data_);
  }

 private:
  void Run() {
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(rd_.Get(), buf, sizeof buf, &n, nullptr) && n > 0) data_.append(buf, n);
  }
  void Join() {
    if (t_.joinable()) t_.join();
  }
  // Declaration order matters: members are initialised in this order and the thread starts using
  // rd_ and data_ at once, so t_ must stay last.
  win::Handle rd_;
  std::string data_;
  std::thread t_;
};

struct Pipe {
  win::Handle rd, wr;
};

base::Result<Pipe> NewPipe() {
  // Both ends are created inheritable, then the reading end has that flag removed. The writing end
  // must keep it, as a handle in the inherit list has to be inheritable.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE rd = nullptr, wr = nullptr;
  if (!::CreatePipe(&rd, &wr, &sa, 0)) return base::Fail(win::SysError("pipe", ::GetLastError()));
  Pipe p{win::Handle(rd), win::Handle(wr)};
  // Only the child's end is inherited.
  ::SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
  return p;
}

// Destroying this joins both readers, so it blocks until the writing ends of both pipes are
// closed.
struct Started {
  win::Handle process;
  std::unique_ptr<PipeReader> out, err;
};

// Starts the program with a hidden window, standard input from NUL and output and error into pipes of its
// own. Only those three handles are inherited, so that prints running at the same time never hold each
// other's pipes open.
base::Result<Started> Start(const std::wstring& program, std::wstring cmdline) {
  auto out = NewPipe();
  if (!out) return base::Fail(out.error());
  auto err = NewPipe();
  if (!err) return base::Fail(err.error());
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  // Reading from NUL reports end of input at once, so the child can't hang waiting for something
  // to be typed.
  win::Handle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
  if (!nul.Valid()) return base::Fail(win::SysError("open NUL", ::GetLastError()));

  // The attribute list keeps a pointer to this array rather than a copy, so it must live until
  // CreateProcessW has returned.
  HANDLE inherit[3] = {nul.Get(), out->wr.Get(), err->wr.Get()};
  // This call is expected to fail; it only reports how many bytes the list for one attribute
  // needs.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<BYTE> attrBuf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size)) {
    return base::Fail(win::SysError("InitializeProcThreadAttributeList", ::GetLastError()));
  }
  // Declared after attrBuf, so it is destroyed first and the list is deleted while its memory
  // still exists. It is created only once the list has been initialised.
  struct AttrGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrGuard() { ::DeleteProcThreadAttributeList(a); }
  } attrGuard{attrs};
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr,
                                   nullptr)) {
    return base::Fail(win::SysError("UpdateProcThreadAttribute", ::GetLastError()));
  }

  STARTUPINFOEXW si{};
  // The size of the extended structure, matching EXTENDED_STARTUPINFO_PRESENT; otherwise the
  // handle list would not be accepted.
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = nul.Get();
  si.StartupInfo.hStdOutput = out->wr.Get();
  si.StartupInfo.hStdError = err->wr.Get();
  PROCESS_INFORMATION pi{};
  // Inheritance must be TRUE for the handle list to work. CreateProcessW may write into the
  // command line, which is why Start takes its own modifiable copy.
  if (!::CreateProcessW(program.c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                        nullptr, &si.StartupInfo, &pi)) {
    return base::Fail(win::SysError("CreateProcessW", ::GetLastError()));
  }
  ::CloseHandle(pi.hThread);
  Started s;
  s.process.Reset(pi.hProcess);
  // The child holds its own copies now: reading ends when the child (and anything it passed them to) exits.
  out->wr.Reset();
  // If the parent kept a writing end open, ReadFile would never see the end of the pipe and Take
  // would block forever.
  err->wr.Reset();
  // Each pipe has its own thread because a child blocked on one full pipe could not go on to exit
  // or to fill the other.
  s.out = std::make_unique<PipeReader>(std::move(out->rd));
  s.err = std::make_unique<PipeReader>(std::move(err->rd));
  return s;
}

class SumatraBackend final : public Backend {
 public:
  SumatraBackend(logging::Logger log, SumatraSettings s) : log_(std::move(log)), s_(std::move(s)) {
    // Filling in the default here lets the other methods call PrinterNames without testing whether
    // it is set.
    if (!s_.PrinterNames) s_.PrinterNames = SpoolerNames;
  }

  std::string Name() const override { return "Windows SumatraPDF"; }

  std::map<std::string, std::string> Details(const base::Context&) const override {
    std::map<std::string, std::string> d;
    if (auto path = findSumatra()) {
      d["sumatraPDF"] = *path;
    } else {
      d["sumatraPDF"] = std::string(kNotFound);
      d["sumatraError"] = path.error().Text();
    }
    if (auto def = DefaultPrinter()) d["systemDefaultPrinter"] = *def;
    return d;
  }

  base::Result<std::vector<Printer>> List(const base::Context&) const override {
    auto names = s_.PrinterNames();
    if (!names) return base::Fail(base::Error::Wrap("enumerate printers", names.error()));
    std::optional<std::string> def = DefaultPrinter();
    std::vector<Printer> out;
    for (auto& n : *names) {
      // Compared before the name is moved into the result. When there is no default printer, no
      // entry is marked.
      bool isDefault = def && *def == n;
      out.push_back(Printer{std::move(n), isDefault, ""});
    }
    return out;
  }

  base::Result<void> Print(const base::Context& ctx, const Options& opts) const override {
    auto sumatra = findSumatra();
    if (!sumatra) return base::Fail(sumatra.error());
    const std::string& printer = opts.PrinterName;
    if (auto r = checkPrinterExists(printer); !r) return r;

    std::string settings = "noscale,paper=" + (opts.PaperSize.empty() ? std::string("A6") : opts.PaperSize);
    const std::vector<std::string> args = {"-print-to", printer, "-print-settings", settings, "-silent", opts.PDFPath};
    std::wstring program = win::Widen(*sumatra);
    // Each argument is quoted separately, so a printer name or path with spaces stays one
    // argument. The command string built alongside is unquoted and serves only the log.
    std::wstring cmdline = win::QuoteArg(program);
    std::string command = *sumatra;
    for (const auto& a : args) {
      cmdline += L' ';
      cmdline += win::QuoteArg(win::Widen(a));
      command += ' ';
      command += a;
    }
    log_.Info("executing SumatraPDF", {{"command", command}});

    // Taken before the launch, so the time spent starting the process counts towards the limit.
    auto start = Clock::now();
    auto started = Start(program, std::move(cmdline));
    if (!started) {
      return base::Fail(apperr::Error(apperr::PrintFailed, "cannot start SumatraPDF: " + started.error().Text(),
                                      started.error())
                            .With("printer", printer));
    }
    HANDLE process = started->process.Get();

    // The caller giving up (shutdown) ends the wait like the limit does.
    win::Handle stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    base::Registration reg = ctx.OnDone([h = stop.Get()] { ::SetEvent(h); });
    // Covers a context that had already ended before the callback was registered.
    if (ctx.Done()) ::SetEvent(stop.Get());
    // The process comes first because the lowest signalled index is reported: a run that finished
    // just as the caller gave up still counts as finished.
    HANDLE waits[2] = {process, stop.Get()};
    auto left = std::chrono::ceil<std::chrono::milliseconds>(start + s_.Limit - Clock::now()).count();
    // A negative remainder is raised to 0, since -1 cast to DWORD is INFINITE. Rounding up keeps
    // 0.4 ms left from becoming no wait at all.
    DWORD w = ::WaitForMultipleObjects(2, waits, FALSE, static_cast<DWORD>(std::max<long long>(left, 0)));
    reg.Reset();

    if (w != WAIT_OBJECT_0) {
      // Killed: its pipes close with it, so the readers end on their own.
      ::TerminateProcess(process, 1);
      ::WaitForSingleObject(process, INFINITE);
      started->out->Take();
      started->err->Take();
      if (w == WAIT_OBJECT_0 + 1) {
        auto err = ctx.Err().value_or(base::Canceled());
        return base::Fail(apperr::Error(apperr::PrintFailed, "SumatraPDF stopped: " + err.Text(), err)
                              .With("printer", printer));
      }
      log_.Error("SumatraPDF timed out", {{"command", command}});
      return base::Fail(
          apperr::Error(apperr::PrintFailed, "SumatraPDF did not finish within " + LimitText(s_.Limit))
              .With("printer", printer));
    }

    std::string stdoutText = started->out->Take();
    std::string stderrText = started->err->Take();
    std::string output(base::TrimSpace(stdoutText + " " + stderrText));
    DWORD code = 0;
    // Widening to 64 bits keeps large codes positive (0xC0000005 is logged as 3221225477) and
    // leaves -1 free to mean that the code could not be read.
    int64_t exitCode = ::GetExitCodeProcess(process, &code) ? static_cast<int64_t>(code) : -1;
    log_.Info("SumatraPDF finished", {{"exitCode", exitCode},
                                      {"duration", logging::DurationText(Clock::now() - start)},
                                      {"output", output}});
    if (exitCode == 0) return {};
    std::string msg = fmt::format("SumatraPDF exited with code {}", exitCode);
    if (!output.empty()) msg += ": " + output;
    base::Error waitErr = base::Error::Newf("exit status {}", exitCode);
    return base::Fail(apperr::Error(apperr::PrintFailed, std::move(msg), waitErr).With("printer", printer));
  }

 private:
  base::Result<std::string> findSumatra() const {
    constexpr std::string_view kExe = "SumatraPDF.exe";
    std::vector<std::string> searched;
    std::string folder = s_.ExeFolder ? *s_.ExeFolder : win::Narrow(win::ExeFolder());
    if (!folder.empty()) {
      std::string p = JoinFolder(folder, kExe);
      if (IsFile(p)) return p;
      searched.push_back(std::move(p));
    }
    // Along PATH only: the current folder is never searched, so that a file dropped there is not run.
    std::string path = win::Getenv("PATH");
    // For "C:\A;D:\B", 9 characters long, the entries start at 0 and 5; the last one sets at to
    // 10, which ends the loop.
    for (size_t at = 0; at <= path.size();) {
      size_t semi = path.find(';', at);
      if (semi == std::string::npos) semi = path.size();
      std::string dir = path.substr(at, semi - at);
      at = semi + 1;
      if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
      // An empty entry would turn into the bare file name and so search the current folder.
      if (dir.empty()) continue;
      // Folders from PATH are not added to searched; the error text just says "and PATH".
      std::string p = JoinFolder(dir, kExe);
      if (IsFile(p)) return p;
    }
    for (const char* var : {"ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA"}) {
      std::string base = win::Getenv(var);
      if (base.empty()) continue;
      std::string p = JoinFolder(JoinFolder(base, "SumatraPDF"), kExe);
      if (IsFile(p)) return p;
      searched.push_back(std::move(p));
    }
    log_.Error("SumatraPDF not found", {{"searched", Join(searched, " | ")}});
    std::string list = Join(searched, ", ");
    return base::Fail(apperr::Error(apperr::PrintBackendMissing,
                                    "SumatraPDF.exe not found (searched: " + list + ", and PATH)")
                          .With("searched", list));
  }

  // Nothing when the printer is installed (the exact name, letter case included) or when the list cannot
  // be read, so that printing goes ahead; otherwise "printer_missing".
  base::Result<void> checkPrinterExists(const std::string& name) const {
    // An empty list is not a failed one: it matches no name, so the print is refused with nothing
    // listed as available.
    auto names = s_.PrinterNames();
    if (!names) {
      log_.Warn("could not verify the printer name", {{"error", base::Error::Wrap("enumerate printers", names.error())}});
      return {};
    }
    for (const auto& n : *names) {
      if (n == name) return {};
    }
    log_.Error("configured printer is not present on this system",
               {{"configured", name}, {"available", Join(*names, " | ")}});
    std::string available = Join(*names, ", ");
    return base::Fail(apperr::Error(apperr::PrinterMissing,
                                    fmt::format("printer {} is not installed on this system (available: {})",
                                                base::Quote(name), available))
                          .With("printer", name)
                          .With("available", available));
  }

  logging::Logger log_;
  // Read without a lock by prints running at once, so it must not change after construction, and a
  // supplied PrinterNames must allow simultaneous calls.
  SumatraSettings s_;
};

}  // namespace

std::shared_ptr<Backend> NewSumatraBackend(const logging::Logger& log, SumatraSettings settings) {
  return std::make_shared<SumatraBackend>(log, std::move(settings));
}

// Default settings: the agent's own folder is searched first, a run may take 60 seconds, and names
// come from the spooler.
std::shared_ptr<Backend> NewBackend(const logging::Logger& log) { return NewSumatraBackend(log); }

}  // namespace qm::printing
