#include "live_screen.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "report_loop.h"
#include "exited_rows.h"
#include "row_filter.h"
#include "screen_state.h"
#include "screen_text.h"
#include "sort_rows.h"
#include "system_figures.h"
#include "tavosample.h"
#include "terminal_screen.h"
#include "thread_rows.h"

namespace tavo::cli {
namespace {

// Standard error taken into a pipe while the screen is up, so that a note of
// the library or of a pass cannot scribble over it: the last line shows on
// the status line, and everything is written to the real standard error
// once the terminal is given back.
class StderrCapture {
 public:
  bool start() {
    int p[2];
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
    saved_ = dup(STDERR_FILENO);
    if (saved_ < 0 || dup2(p[1], STDERR_FILENO) < 0) {
      ::close(p[0]);
      ::close(p[1]);
      return false;
    }
    ::close(p[1]);
    read_fd_ = p[0];
    return true;
  }
  int fd() const { return read_fd_; }
  // What has come since; true when a new line ended.
  bool drain() {
    bool line = false;
    char buf[4096];
    ssize_t n;
    while ((n = read(read_fd_, buf, sizeof buf)) > 0) {
      if (kept_.size() < kKeepBytes) kept_.append(buf, static_cast<size_t>(n));
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == '\n') {
          last_ = partial_;
          partial_.clear();
          line = true;
        } else if (partial_.size() < 512) {
          partial_.push_back(buf[i]);
        }
      }
    }
    return line;
  }
  const std::string& last_line() const { return last_; }
  void stop() {
    if (read_fd_ < 0) return;
    std::fflush(stderr);
    drain();
    dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(read_fd_);
    read_fd_ = -1;
    if (!kept_.empty()) (void)!write(STDERR_FILENO, kept_.data(), kept_.size());
  }
  ~StderrCapture() { stop(); }

 private:
  static constexpr size_t kKeepBytes = 64 * 1024;
  int saved_ = -1;
  int read_fd_ = -1;
  std::string kept_, last_, partial_;
};

class LiveScreen final : public ReportSink {
 public:
  LiveScreen(const Options& opt, TerminalScreen& term)
      : opt_(opt), term_(term), state_(initial_screen_state(opt)) {
    rebuild_filter();
    char zones[256];
    const char* source = tavo_energy_source(zones, sizeof zones);
    energy_ = source != nullptr ? source : "none";
    if ((opt.groups & TAVO_SAMPLE_NETWORK) != 0) network_ = tavo_network_source();
  }

  bool ok() const { return filter_ != nullptr && filter_->ok(); }
  const RunSummary& summary() const { return summary_; }
  bool energy_known() const { return energy_ != "none"; }
  void capture(StderrCapture* c) { capture_ = c; }

  void started(const tavo_samples& first) override {
    if (state_.threads) threads_.prime(first);
    before_ = read_system_figures();
    std::snprintf(clock_, sizeof clock_, "%s", make_stamp(0).clock);
    draw();
  }

  bool report(std::vector<Row>& rows, const ReportMoment& moment) override {
    const IntervalInfo& info = moment.info;
    SystemFigures now = read_system_figures();
    cpu_ =
        now.ticks_known && before_.ticks_known ? cpu_shares(before_.ticks, now.ticks) : CpuShares{};
    system_ = now;
    before_ = now;
    std::snprintf(clock_, sizeof clock_, "%s", make_stamp(info.elapsed_ns).clock);
    info_ = info;
    all_.assign(rows.begin(), rows.end());
    machine_ = Rates{};
    for (const Row& r : all_) {
      if (!r.rates_known) continue;
      machine_.rx += r.r.rx;
      machine_.tx += r.r.tx;
      machine_.power += r.r.power;
    }
    select_rows(true);
    draw();
    return true;
  }

  void wait(uint64_t deadline_ns, const StopSignals& stop) override {
    while (!stop.requested() && !state_.quit) {
      const uint64_t now = boottime_ns();
      if (!state_.paused && now >= deadline_ns) return;
      int timeout_ms = -1;
      if (!state_.paused) {
        timeout_ms = static_cast<int>((deadline_ns - now + 999999) / 1000000);
        if (timeout_ms < 1) timeout_ms = 1;
      }
      pollfd fds[4] = {{stop.wake_fd(), POLLIN, 0},
                       {stop.resize_fd(), POLLIN, 0},
                       {term_.key_fd(), POLLIN, 0},
                       {capture_ != nullptr ? capture_->fd() : -1, POLLIN, 0}};
      if (poll(fds, 4, timeout_ms) <= 0) continue;
      if (fds[1].revents != 0 && stop.take_resize()) {
        term_.resized();
        draw();
      }
      if (fds[3].revents != 0 && capture_->drain() && show_note(capture_->last_line())) draw();
      if (fds[2].revents != 0 && keys()) return;
    }
  }

  uint64_t interval_ns() const override { return state_.interval_ns; }
  bool ended() const override { return state_.quit; }

 private:
  // Reads every key that waits; true when a pass is to be taken now.
  bool keys() {
    bool resample = false;
    bool changed = false;
    for (int k = term_.key(); k >= 0; k = term_.key()) {
      switch (handle_key(state_, k)) {
        case KeyEffect::none:
          break;
        case KeyEffect::redraw:
          changed = true;
          break;
        case KeyEffect::resample:
          resample = true;
          break;
        case KeyEffect::suspend:
          term_.suspend();
          changed = true;
          break;
        case KeyEffect::quit:
          return true;
      }
    }
    if (state_.filters_changed) {
      state_.filters_changed = false;
      rebuild_filter();
      select_rows(false);
    } else if (changed) {
      select_rows(false);
    }
    if (changed || resample) draw();
    return resample;
  }

  // A note that has not been shown before stays on the status line for a
  // few seconds: one said at every pass would otherwise hide it for good.
  bool show_note(const std::string& line) {
    if (line.empty() || notes_seen_.size() >= 256 || !notes_seen_.insert(line).second) return false;
    note_ = line;
    note_until_ = boottime_ns() + kNoteNs;
    return true;
  }

  void rebuild_filter() {
    Options o = opt_;
    o.command_regex = state_.name_filter;  // a std::string: NUL-terminated
    o.user_filter = state_.user_filter;
    o.uid = state_.uid;
    filter_ = std::make_unique<RowFilter>(o);
  }

  // The rows of the view from the pass's: filters, threads, -a, the sort.
  // `fresh`: a new pass, whose threads are read anew.
  void select_rows(bool fresh) {
    shown_.assign(all_.begin(), all_.end());
    size_t kept = fold_exited(std::span<Row>(shown_.data(), filter_->apply(shown_)));
    // The processes of the filters in force at each pass.
    if (fresh && opt_.summary)
      summary_.add(std::span<const Row>(shown_.data(), kept),
                   static_cast<double>(info_.elapsed_ns) / 1e9);
    if (state_.threads) {
      if (fresh || !threads_read_) {
        threads_.expand(std::span<const Row>(shown_.data(), kept), info_, thread_rows_);
        // Toggled on between passes: these have no rates until the next.
        threads_read_ = true;
      }
      shown_.assign(thread_rows_.begin(), thread_rows_.end());
      kept = shown_.size();
    } else {
      threads_read_ = false;
    }
    if (state_.only_active)
      kept = keep_active(std::span<Row>(shown_.data(), kept), screen_groups(state_));
    shown_.resize(kept);
    matched_ = kept;
    sort_rows(shown_, state_.sort, screen_table_rows(term_.height()));
  }

  void draw() {
    ScreenView v;
    v.system = system_;
    v.cpu = cpu_;
    v.processes = all_.size();
    v.machine = machine_;
    v.energy_source = energy_;
    v.network_source = network_;
    std::snprintf(v.clock, sizeof v.clock, "%s", clock_);
    v.rows = shown_;
    v.matched = matched_;
    if (!note_.empty() && boottime_ns() < note_until_) v.note = note_;
    compose_screen(v, state_, term_.width(), term_.height(), lines_);
    term_.paint(lines_);
  }

  const Options& opt_;
  TerminalScreen& term_;
  ScreenState state_;
  StderrCapture* capture_ = nullptr;
  std::unique_ptr<RowFilter> filter_;
  ThreadRows threads_;
  RunSummary summary_;
  bool threads_read_ = false;
  std::vector<Row> all_, shown_, thread_rows_;
  std::vector<ScreenLine> lines_;
  SystemFigures before_, system_;
  CpuShares cpu_;
  Rates machine_;
  IntervalInfo info_;
  size_t matched_ = 0;
  std::string energy_, network_;
  char clock_[16] = "";
  static constexpr uint64_t kNoteNs = 3000000000u;
  std::string note_;
  uint64_t note_until_ = 0;
  std::set<std::string> notes_seen_;
};

void restore_terminal_now() { TerminalScreen::restore_now(); }

}  // namespace

bool wants_live_screen(const Options& opt) {
  // A replay is a listing of the past, as sar's: it scrolls.
  return !opt.batch && opt.format == OutputFormat::table && !opt.exporter.active() &&
         !opt.history.reading() && !opt.history.writing() && isatty(STDOUT_FILENO) != 0;
}

int run_live_screen(PassSource& source, const Options& opt, const StopSignals& stop) {
  int status = 0;
  {
    TerminalScreen term;
    if (!term.open()) {
      std::fputs("tavostat: this terminal cannot be driven (TERM): the scrolling report instead\n",
                 stderr);
      return run_reports(source, opt, stop);
    }
    LiveScreen screen(opt, term);
    if (!screen.ok()) {
      term.close();
      std::fputs("tavostat: cannot compile the -C pattern\n", stderr);
      return 1;
    }
    StderrCapture capture;
    if (capture.start()) screen.capture(&capture);
    stop.set_last_words(restore_terminal_now);
    status = run_passes(source, opt, stop, screen);
    stop.set_last_words(nullptr);
    term.close();
    capture.stop();
    // On the normal screen once the live one has gone: what the run saw.
    if (status == 0 && opt.summary &&
        !write_summary(stdout, screen.summary(), opt, screen.energy_known()))
      status = 1;
  }
  return status;
}

}  // namespace tavo::cli
