// What the live screen shows and how its keys change it: no terminal here,
// so that tests press keys on a plain struct.
#ifndef TAVO_CLI_SCREEN_STATE_H
#define TAVO_CLI_SCREEN_STATE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "options.h"

namespace tavo::cli {

// Keys beyond bytes, as the terminal layer passes them on.
enum ScreenKey : int {
  kKeyEscape = 27,
  kKeyBackspace = 0x1000,
  kKeyLeft,
  kKeyRight,
  kKeyEnter,
  kKeySuspend,  // ^Z, taken as a key so that the terminal is given back first
};

enum class Prompt { none, name, user, interval };

struct ScreenState {
  size_t sort = 0;  // index into kColumns
  uint64_t interval_ns = 1000000000;
  uint64_t groups = 0;  // of the options; the thread view adds kGroupThreads
  bool paused = false;
  bool threads = false;
  bool only_active = false;
  bool help = false;
  // The name filter: an extended regular expression, as -C takes it.
  std::string name_filter;
  bool user_filter = false;
  uint32_t uid = 0;
  std::string user_text;  // as typed
  Prompt prompt = Prompt::none;
  std::string input;             // what has been typed at the prompt
  std::string message;           // one line under the header until the next key
  bool filters_changed = false;  // set by keys, cleared by the screen
  bool quit = false;
};

// The state a run starts in: the options' sort, interval, filters, -a, -t.
ScreenState initial_screen_state(const Options& opt);

enum class KeyEffect {
  none,      // nothing to redraw
  redraw,    // the same rows, shown anew
  resample,  // take a pass now (a shorter interval, the end of a pause)
  suspend,   // give back the terminal and stop the process (^Z)
  quit,
};

KeyEffect handle_key(ScreenState& s, int key);

// The groups the screen's columns come from.
inline uint64_t screen_groups(const ScreenState& s) {
  return s.threads ? s.groups | kGroupThreads : s.groups & ~kGroupThreads;
}

}  // namespace tavo::cli

#endif
