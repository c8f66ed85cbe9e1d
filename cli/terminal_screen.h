// The terminal side of the live screen, through ncurses: takes the
// terminal, paints lines, reads keys, follows resizes, and gives the
// terminal back on every way out (the end of the run, a second stop signal,
// a fatal signal, std::terminate).
#ifndef TAVO_CLI_TERMINAL_SCREEN_H
#define TAVO_CLI_TERMINAL_SCREEN_H

#include <cstddef>
#include <span>

#include "screen_text.h"

namespace tavo::cli {

class TerminalScreen {
 public:
  TerminalScreen() = default;
  ~TerminalScreen();
  TerminalScreen(const TerminalScreen&) = delete;
  TerminalScreen& operator=(const TerminalScreen&) = delete;

  // Takes standard output (and standard input for keys, when it is a
  // terminal). False when the terminal type is unknown: the caller falls
  // back to the scrolling report. Colour unless NO_COLOR is set (to
  // anything but "") or the terminal has none.
  bool open();
  // Gives the terminal back: the normal screen, the cursor, the modes.
  void close();

  size_t width() const { return width_; }
  size_t height() const { return height_; }
  // Standard input's descriptor when it gives keys, else -1.
  int key_fd() const { return key_fd_; }

  // Follows the terminal's new size (after SIGWINCH).
  void resized();
  void paint(std::span<const ScreenLine> lines);
  // The next key (ScreenKey values beyond bytes), or -1 when none waits.
  int key();
  // ^Z: gives the terminal back, stops the process, takes it again.
  void suspend();

  // Used by the fatal paths: restores what open() changed without ncurses
  // (termios and the escape sequences that leave the alternate screen).
  static void restore_now();

 private:
  bool open_ = false;
  bool colour_ = false;
  int key_fd_ = -1;
  size_t width_ = 0, height_ = 0;
};

}  // namespace tavo::cli

#endif
