// quillmark-window on a virtual display: it shows the page it is given on standard input, comes to the front
// on "show", and ends with status 0 when its window is closed or its input ends. Needs an X display
// (scripts/test-desktop runs it under Xvfb).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "support/http_server.h"
#include "support/process.h"

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#undef Status  // the test server's reply has a member of that name

extern char** environ;

namespace qm::window {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kPageColour = "#C81E78";  // rgb(200,30,120)
const std::string kCoverColour = "#0000FF";

// The window program with its standard input on a pipe and its output in a file.
class WindowProgram {
 public:
  WindowProgram() {
    char tmpl[] = "/tmp/qm-window-out-XXXXXX";
    int out = ::mkstemp(tmpl);
    outPath_ = tmpl;
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    posix_spawn_file_actions_adddup2(&fa, out, 2);
    std::string path = testsupport::BuildDir() + "/quillmark-window";
    char* argv[] = {path.data(), nullptr};
    if (posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out);
    in_ = in[1];
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }
  ~WindowProgram() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      Wait(10s);
    }
    CloseInput();
    if (pidfd_ >= 0) ::close(pidfd_);
    ::unlink(outPath_.c_str());
  }

  void Send(const std::string& line) { ASSERT_EQ(::write(in_, line.data(), line.size()), (ssize_t)line.size()); }
  void CloseInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // The exit status, or nothing when it has not ended within `within`.
  std::optional<int> Wait(std::chrono::milliseconds within) {
    if (status_) return status_;
    pollfd p{pidfd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return std::nullopt;
    int st = 0;
    ::waitpid(pid_, &st, 0);
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }
  std::string Output() const {
    std::string s;
    FILE* f = std::fopen(outPath_.c_str(), "r");
    if (!f) return s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, pidfd_ = -1;
  std::optional<int> status_;
  std::string outPath_;
};

// The colour of one screen pixel as "#RRGGBB", from a screenshot of the whole screen.
std::string ScreenPixel(int x, int y) {
  std::string cmd = "import -window root -crop 1x1+" + std::to_string(x) + "+" + std::to_string(y) +
                    " +repage -depth 8 txt:- 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  auto hash = out.find('#', out.find("0,0:"));
  return hash == std::string::npos ? out : out.substr(hash, 7);
}

class Screen {
 public:
  Screen() : d_(XOpenDisplay(nullptr)) {
    if (d_) XDamageQueryExtension(d_, &damageEvent_, &damageError_);
  }
  ~Screen() {
    if (d_) XCloseDisplay(d_);  // frees the damage record too, if its window has not already taken it along
  }
  Display* D() const { return d_; }

  // The mapped top-level window titled "Quillmark".
  Window FindWindow() {
    Window root = DefaultRootWindow(d_), parent, *kids = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (!XQueryTree(d_, root, &root, &parent, &kids, &n)) return 0;
    for (unsigned i = 0; i < n; i++) {
      char* name = nullptr;
      XWindowAttributes a;
      if (XFetchName(d_, kids[i], &name) && name && std::string(name) == "Quillmark" &&
          XGetWindowAttributes(d_, kids[i], &a) && a.map_state == IsViewable) {
        found = kids[i];
      }
      if (name) XFree(name);
    }
    if (kids) XFree(kids);
    return found;
  }

  // Follows the drawing and the stacking of w from now on.
  void Watch(Window w) {
    watched_ = w;
    damage_ = XDamageCreate(d_, w, XDamageReportNonEmpty);
    XSelectInput(d_, w, StructureNotifyMask);
    XSync(d_, False);
  }

  // Re-checks pred after every drawing or stacking change of the watched window, for up to `within`.
  bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds within) {
    auto deadline = Clock::now() + within;
    for (;;) {
      XDamageSubtract(d_, damage_, None, None);  // re-arms the report before looking
      XSync(d_, False);
      if (pred()) return true;
      bool changed = false;
      while (!changed) {
        while (!changed && XPending(d_)) {
          XEvent e;
          XNextEvent(d_, &e);
          changed = e.type == damageEvent_ + XDamageNotify || e.type == ConfigureNotify || e.type == Expose;
        }
        if (changed) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return pred();
        pollfd p{ConnectionNumber(d_), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left));
      }
    }
  }

  // The centre of w on the screen.
  std::pair<int, int> Centre(Window w) {
    XWindowAttributes a;
    XGetWindowAttributes(d_, w, &a);
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(d_, w, DefaultRootWindow(d_), a.width / 2, a.height / 2, &x, &y, &child);
    return {x, y};
  }
  std::pair<int, int> Size(Window w) {
    XWindowAttributes a;
    XGetWindowAttributes(d_, w, &a);
    return {a.width, a.height};
  }

  // A plain blue window over the whole screen, on top of everything; shown once the server has mapped it.
  Window Cover() {
    int s = DefaultScreen(d_);
    Window c = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, DisplayWidth(d_, s), DisplayHeight(d_, s), 0, 0,
                                   0x0000FF);
    XSetWindowAttributes attr;
    attr.override_redirect = True;
    XChangeWindowAttributes(d_, c, CWOverrideRedirect, &attr);
    XSelectInput(d_, c, StructureNotifyMask);
    XMapRaised(d_, c);
    XEvent e;
    do {
      XWindowEvent(d_, c, StructureNotifyMask, &e);
    } while (e.type != MapNotify);
    XSync(d_, False);
    return c;
  }

  // What a window manager sends when the user closes a window.
  void Close(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, w, False, NoEventMask, &e);
    XFlush(d_);
  }

 private:
  Display* d_;
  int damageEvent_ = 0, damageError_ = 0;
  Damage damage_ = 0;
  Window watched_ = 0;
};

const std::string kPaintedScript = "requestAnimationFrame(() => requestAnimationFrame(() => fetch('/painted')));";

// A one-colour page running a script; by default it asks for /painted once it has been drawn.
testsupport::HttpServer PageServer(const std::string& script = kPaintedScript) {
  return testsupport::HttpServer([script](const testsupport::HttpRequest& r) {
    testsupport::HttpReply rep;
    if (r.Target.starts_with("/painted")) {
      rep.Status = 204;
      return rep;
    }
    rep.Headers = {{"Content-Type", "text/html; charset=utf-8"}};
    rep.Body =
        "<!doctype html><html><body style=\"margin:0;background:rgb(200,30,120)\">"
        "<script>" + script + "</script></body></html>";
    return rep;
  });
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(screen_.D(), nullptr) << "no X display: run under scripts/test-desktop"; }

  // Starts the program on the page and waits until the page is on the screen; returns the window.
  Window Open(WindowProgram& prog, testsupport::HttpServer& page) {
    prog.Send(page.URL() + "/?ticket=0123456789abcdef\n");
    EXPECT_TRUE(page.WaitRequests(2, 30s)) << prog.Output();
    Window w = screen_.FindWindow();
    EXPECT_NE(w, 0u) << prog.Output();
    if (!w) return 0;
    screen_.Watch(w);
    auto [x, y] = screen_.Centre(w);
    EXPECT_TRUE(screen_.WaitUntil([&] { return ScreenPixel(x, y) == kPageColour; }, 20s))
        << "pixel " << ScreenPixel(x, y);
    return w;
  }

  Screen screen_;
};

TEST_F(WindowTest, ShowsThePageRaisesOnShowAndEndsWhenClosed) {
  auto page = PageServer();
  WindowProgram prog;
  Window w = Open(prog, page);
  ASSERT_NE(w, 0u);
  EXPECT_EQ(page.Requests()[0].Target, "/?ticket=0123456789abcdef");
  EXPECT_EQ(screen_.Size(w), (std::pair<int, int>{1100, 760}));
  auto [x, y] = screen_.Centre(w);

  Window cover = screen_.Cover();
  EXPECT_EQ(ScreenPixel(x, y), kCoverColour);
  prog.Send("show\n");
  EXPECT_TRUE(screen_.WaitUntil([&] { return ScreenPixel(x, y) == kPageColour; }, 20s))
      << "pixel " << ScreenPixel(x, y);
  XDestroyWindow(screen_.D(), cover);

  screen_.Close(w);
  EXPECT_EQ(prog.Wait(20s), 0);
  EXPECT_EQ(prog.Output().find("0123456789abcdef"), std::string::npos) << "the ticket leaked: " << prog.Output();
}

TEST_F(WindowTest, EndsWhenItsInputEnds) {
  auto page = PageServer();
  WindowProgram prog;
  ASSERT_NE(Open(prog, page), 0u);
  prog.CloseInput();
  EXPECT_EQ(prog.Wait(20s), 0);
}

TEST_F(WindowTest, StaysOnTheOriginItWasGiven) {
  // Another port is another origin. The page tries to leave for it, then moves within its own origin: had
  // the first move been let through, the foreign page would have replaced this one and its timer.
  testsupport::HttpServer foreign(std::vector<testsupport::HttpReply>{testsupport::HttpReply{}});
  auto page = PageServer("setTimeout(() => { location.href = '" + foreign.URL() +
                         "/elsewhere'; setTimeout(() => { location.href = '/after'; }, 500); }, 0);");
  WindowProgram prog;
  prog.Send(page.URL() + "/?ticket=0123456789abcdef\n");
  ASSERT_TRUE(page.WaitRequests(2, 30s)) << prog.Output();
  EXPECT_EQ(page.Requests()[1].Target, "/after");
  EXPECT_TRUE(foreign.Requests().empty());
}

TEST_F(WindowTest, RefusesAnAddressOutsideTheLoopback) {
  const std::string lines[] = {"http://192.0.2.1:8080/?ticket=secret\n", "https://127.0.0.1:8080/?ticket=secret\n",
                               "file:///etc/passwd?ticket=secret\n", "not an address ticket=secret\n"};
  for (const auto& line : lines) {
    WindowProgram prog;
    prog.Send(line);
    EXPECT_EQ(prog.Wait(20s), 2) << line;
    EXPECT_EQ(prog.Output().find("secret"), std::string::npos) << prog.Output();
  }
}

}  // namespace
}  // namespace qm::window
