#include "terminal_screen.h"

#include <curses.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <term.h>
#include <termios.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <exception>

#undef lines
#undef columns

namespace tavo::cli {
namespace {

// What a fatal path needs to give the terminal back: the one piece of
// process-wide state of the screen, as a signal or std::terminate cannot be
// handed an object.
struct SavedTerminal {
  volatile sig_atomic_t active = 0;
  int fd = -1;
  termios modes{};
  char leave[128] = "";  // the terminal's own sequences, from terminfo
  size_t leave_len = 0;
};
SavedTerminal g_saved;

void append_cap(const char* name) {
  char* cap = tigetstr(const_cast<char*>(name));
  if (cap == nullptr || cap == reinterpret_cast<char*>(-1)) return;
  size_t n = std::strlen(cap);
  if (g_saved.leave_len + n >= sizeof g_saved.leave) return;
  std::memcpy(g_saved.leave + g_saved.leave_len, cap, n);
  g_saved.leave_len += n;
}

void fatal_signal(int sig) {
  TerminalScreen::restore_now();
  signal(sig, SIG_DFL);
  raise(sig);
}

[[noreturn]] void on_terminate() {
  TerminalScreen::restore_now();
  std::abort();
}

int style_attributes(LineStyle style, bool colour) {
  switch (style) {
    case LineStyle::titles:
      return A_REVERSE | (colour ? COLOR_PAIR(1) : 0);
    case LineStyle::status:
      return colour ? COLOR_PAIR(2) | A_BOLD : A_BOLD;
    case LineStyle::row_new:
      return colour ? COLOR_PAIR(3) : 0;
    case LineStyle::row_busy:
      return colour ? COLOR_PAIR(4) | A_BOLD : A_BOLD;
    case LineStyle::summary:
    case LineStyle::row:
    case LineStyle::help:
      break;
  }
  return A_NORMAL;
}

}  // namespace

void TerminalScreen::restore_now() {
  if (!g_saved.active) return;
  g_saved.active = 0;
  tcsetattr(g_saved.fd, TCSADRAIN, &g_saved.modes);
  if (g_saved.leave_len > 0) (void)!write(STDOUT_FILENO, g_saved.leave, g_saved.leave_len);
}

bool TerminalScreen::open() {
  std::setlocale(LC_CTYPE, "");
  key_fd_ = isatty(STDIN_FILENO) ? STDIN_FILENO : -1;
  g_saved.fd = STDOUT_FILENO;
  if (tcgetattr(STDOUT_FILENO, &g_saved.modes) != 0) return false;
  // Keys come from standard input; without a terminal there, the screen
  // only shows.
  SCREEN* screen = newterm(nullptr, stdout, key_fd_ >= 0 ? stdin : stdout);
  if (screen == nullptr) return false;
  set_term(screen);
  open_ = true;
  g_saved.leave_len = 0;
  append_cap("sgr0");
  append_cap("cnorm");
  append_cap("rmcup");
  append_cap("rmkx");
  g_saved.active = 1;
  std::set_terminate(on_terminate);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) signal(sig, fatal_signal);
  cbreak();
  noecho();
  nonl();
  keypad(stdscr, TRUE);
  nodelay(stdscr, TRUE);
  set_escdelay(25);
  curs_set(0);
  // ^Z comes as a key, so that the terminal is given back before the stop.
  if (key_fd_ >= 0) {
    termios t{};
    if (tcgetattr(key_fd_, &t) == 0) {
      t.c_cc[VSUSP] = _POSIX_VDISABLE;
      tcsetattr(key_fd_, TCSANOW, &t);
      def_prog_mode();
    }
  }
  const char* no_color = std::getenv("NO_COLOR");
  colour_ = has_colors() && (no_color == nullptr || no_color[0] == '\0');
  if (colour_ && start_color() == OK) {
    use_default_colors();
    init_pair(1, COLOR_BLACK, COLOR_CYAN);
    init_pair(2, COLOR_YELLOW, -1);
    init_pair(3, COLOR_GREEN, -1);
    init_pair(4, COLOR_RED, -1);
  } else {
    colour_ = false;
  }
  width_ = static_cast<size_t>(COLS);
  height_ = static_cast<size_t>(LINES);
  return true;
}

void TerminalScreen::close() {
  if (!open_) return;
  open_ = false;
  endwin();
  g_saved.active = 0;
  // endwin restores the modes of newterm's time; these are the same, taken
  // before ^Z was turned into a key, for a terminal that endwin missed.
  tcsetattr(STDOUT_FILENO, TCSADRAIN, &g_saved.modes);
  std::fflush(stdout);
}

TerminalScreen::~TerminalScreen() { close(); }

void TerminalScreen::resized() {
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0)
    resizeterm(ws.ws_row, ws.ws_col);
  width_ = static_cast<size_t>(COLS);
  height_ = static_cast<size_t>(LINES);
  clearok(curscr, TRUE);
}

void TerminalScreen::paint(std::span<const ScreenLine> lines) {
  erase();
  int y = 0;
  for (const ScreenLine& l : lines) {
    if (y >= LINES) break;
    const int attrs = style_attributes(l.style, colour_);
    attrset(attrs);
    mvaddstr(y, 0, l.text.c_str());
    // Titles run across the whole width, as top's do.
    if (l.style == LineStyle::titles) {
      int cy = 0, cx = 0;
      getyx(stdscr, cy, cx);
      (void)cy;
      for (int x = cx; x < COLS; ++x) addch(' ');
    }
    attrset(A_NORMAL);
    ++y;
  }
  refresh();
}

int TerminalScreen::key() {
  if (key_fd_ < 0) return -1;
  int k = getch();
  switch (k) {
    case ERR:
      return -1;
    case KEY_BACKSPACE:
      return kKeyBackspace;
    case KEY_LEFT:
      return kKeyLeft;
    case KEY_RIGHT:
      return kKeyRight;
    case KEY_ENTER:
      return kKeyEnter;
    case KEY_RESIZE:
      return -1;  // the resize comes through SIGWINCH
    case 26:
      return kKeySuspend;
    default:
      return k >= 0 && k <= 0xff ? k : 0;
  }
}

void TerminalScreen::suspend() {
  endwin();
  g_saved.active = 0;
  tcsetattr(STDOUT_FILENO, TCSADRAIN, &g_saved.modes);
  kill(0, SIGSTOP);
  // Going on: take the terminal again.
  g_saved.active = 1;
  reset_prog_mode();
  resized();
  refresh();
}

}  // namespace tavo::cli
