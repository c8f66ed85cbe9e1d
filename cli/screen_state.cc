#include "screen_state.h"

#include <regex.h>

#include <cstdio>

#include "columns.h"

namespace tavo::cli {
namespace {

// The columns `<` and `>` step through: those that sort and are shown.
bool sortable(size_t i, uint64_t groups) {
  return !kColumns[i].sort_name.empty() && shown(kColumns[i], groups);
}

void step_sort(ScreenState& s, int direction) {
  const uint64_t groups = screen_groups(s);
  size_t i = s.sort;
  for (size_t n = 0; n < kColumnCount; ++n) {
    i = (i + kColumnCount + static_cast<size_t>(direction)) % kColumnCount;
    if (sortable(i, groups)) {
      s.sort = i;
      return;
    }
  }
}

struct SortKey {
  char key;
  std::string_view column;
};

// top's letters where top has the column; the rest by their initial.
constexpr SortKey kSortKeys[] = {
    {'P', "cpu"},   {'N', "pid"}, {'U', "user"}, {'E', "power"},   {'A', "wait"},    {'R', "read"},
    {'W', "write"}, {'I', "rx"},  {'O', "tx"},   {'F', "pageins"}, {'K', "wakeups"}, {'C', "name"},
};

bool sort_by_key(ScreenState& s, int key) {
  for (const SortKey& k : kSortKeys) {
    if (k.key != key) continue;
    size_t i = find_sort_column(k.column);
    if (i == kColumnCount || !sortable(i, screen_groups(s))) {
      s.message = "that column is not shown";
      return true;
    }
    s.sort = i;
    return true;
  }
  return false;
}

bool valid_pattern(const std::string& text) {
  regex_t re;
  if (regcomp(&re, text.c_str(), REG_EXTENDED | REG_NOSUB) != 0) return false;
  regfree(&re);
  return true;
}

KeyEffect finish_prompt(ScreenState& s) {
  const Prompt p = s.prompt;
  s.prompt = Prompt::none;
  switch (p) {
    case Prompt::name:
      if (!s.input.empty() && !valid_pattern(s.input)) {
        s.message = "not an extended regular expression: " + s.input;
        return KeyEffect::redraw;
      }
      s.name_filter = s.input;
      s.filters_changed = true;
      return KeyEffect::redraw;
    case Prompt::user: {
      if (s.input.empty()) {
        s.user_filter = false;
        s.user_text.clear();
        s.filters_changed = true;
        return KeyEffect::redraw;
      }
      uint32_t uid = 0;
      if (!parse_user_name(s.input, &uid)) {
        s.message = "no such user: " + s.input;
        return KeyEffect::redraw;
      }
      s.user_filter = true;
      s.uid = uid;
      s.user_text = s.input;
      s.filters_changed = true;
      return KeyEffect::redraw;
    }
    case Prompt::interval: {
      if (s.input.empty()) return KeyEffect::redraw;
      uint64_t ns = 0;
      if (!parse_interval(s.input, &ns)) {
        s.message = "the interval is seconds from 0.01: " + s.input;
        return KeyEffect::redraw;
      }
      const bool sooner = ns < s.interval_ns;
      s.interval_ns = ns;
      return sooner ? KeyEffect::resample : KeyEffect::redraw;
    }
    case Prompt::none:
      break;
  }
  return KeyEffect::redraw;
}

KeyEffect prompt_key(ScreenState& s, int key) {
  if (key == kKeyEscape) {
    s.prompt = Prompt::none;
    return KeyEffect::redraw;
  }
  if (key == kKeyEnter || key == '\n' || key == '\r') return finish_prompt(s);
  if (key == kKeyBackspace || key == 127 || key == 8) {
    // Whole UTF-8 characters: continuation bytes go with their lead.
    while (!s.input.empty() && (static_cast<unsigned char>(s.input.back()) & 0xc0) == 0x80)
      s.input.pop_back();
    if (!s.input.empty()) s.input.pop_back();
    return KeyEffect::redraw;
  }
  // Printable bytes only: a control typed here never reaches the screen.
  if (key >= 0x20 && key < 0x7f && s.input.size() < 128) {
    s.input.push_back(static_cast<char>(key));
    return KeyEffect::redraw;
  }
  if (key >= 0x80 && key <= 0xff && s.input.size() < 128) {
    s.input.push_back(static_cast<char>(key));
    return KeyEffect::redraw;
  }
  return KeyEffect::none;
}

void start_prompt(ScreenState& s, Prompt p, const std::string& current) {
  s.prompt = p;
  s.input = current;
}

}  // namespace

ScreenState initial_screen_state(const Options& opt) {
  ScreenState s;
  s.sort = opt.sort;
  s.interval_ns = opt.interval_ns;
  s.groups = opt.groups & ~kGroupThreads;
  s.threads = opt.threads;
  s.only_active = opt.only_active;
  s.name_filter = std::string(opt.command_regex);
  s.user_filter = opt.user_filter;
  s.uid = opt.uid;
  if (opt.user_filter) s.user_text = std::to_string(opt.uid);
  return s;
}

KeyEffect handle_key(ScreenState& s, int key) {
  if (s.prompt != Prompt::none) return prompt_key(s, key);
  s.message.clear();
  if (s.help && key != 'q') {
    s.help = false;  // any key leaves the help
    return KeyEffect::redraw;
  }
  switch (key) {
    case 'q':
      s.quit = true;
      return KeyEffect::quit;
    case kKeySuspend:
      return KeyEffect::suspend;
    case 'h':
    case '?':
      s.help = true;
      return KeyEffect::redraw;
    case ' ':
      s.paused = !s.paused;
      return s.paused ? KeyEffect::redraw : KeyEffect::resample;
    case '<':
    case kKeyLeft:
      step_sort(s, -1);
      return KeyEffect::redraw;
    case '>':
    case kKeyRight:
      step_sort(s, +1);
      return KeyEffect::redraw;
    case 'H':
      s.threads = !s.threads;
      // The sort column must stay one the view shows.
      if (!shown(kColumns[s.sort], screen_groups(s))) s.sort = find_sort_column("cpu");
      s.filters_changed = true;
      return KeyEffect::redraw;
    case 'i':
      s.only_active = !s.only_active;
      return KeyEffect::redraw;
    case '/':
    case 'o':
      start_prompt(s, Prompt::name, s.name_filter);
      return KeyEffect::redraw;
    case 'u':
      start_prompt(s, Prompt::user, s.user_text);
      return KeyEffect::redraw;
    case 'd':
    case 's': {
      char text[32];
      std::snprintf(text, sizeof text, "%g", static_cast<double>(s.interval_ns) / 1e9);
      start_prompt(s, Prompt::interval, text);
      return KeyEffect::redraw;
    }
    default:
      break;
  }
  if (sort_by_key(s, key)) return KeyEffect::redraw;
  return KeyEffect::none;
}

}  // namespace tavo::cli
