// The run loop driven by passes of the test's own: what a report stands for
// when a pass in between fails as a whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/pass_source.h"
#include "cli/report_loop.h"
#include "cli/stop_signal.h"
#include "tavosample.h"

namespace tavo::cli {
namespace {

uint64_t boottime_now() {
  timespec t{};
  clock_gettime(CLOCK_BOOTTIME, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(t.tv_nsec);
}

constexpr int32_t kPid = 4242;
constexpr uint64_t kFlags = TAVO_SAMPLE_CPU | TAVO_SAMPLE_AGE;
constexpr uint64_t kCpuPerPass = 30'000'000;  // ns of user time between two passes

// One process that uses kCpuPerPass between any two passes, failed or not;
// `script` says which passes fail (and with what errno).
class ScriptedPasses final : public PassSource {
 public:
  explicit ScriptedPasses(std::vector<int> script) : script_(std::move(script)) {
    for (auto& s : sets_) {
      s.flags = kFlags;
      s.max_tasks = 1;
      s.tasks = &records_[&s - sets_];
    }
    delta_ = tavo_samples_init(kFlags);
  }
  ~ScriptedPasses() override { tavo_samples_destroy(delta_); }

  bool sample(const StopSignals& stop) override {
    const size_t n = calls_++;
    error_ = n < script_.size() ? script_[n] : 0;
    tavo_samples& s = sets_[1 - older_];
    tavo_task_sample& r = records_[1 - older_];
    r = tavo_task_sample{};
    s.num_tasks = 0;
    if (error_ == 0) {
      r.pid = kPid;
      std::snprintf(r.name, sizeof r.name, "worker");
      r.power.total_user = kCpuPerPass * n;
      r.age = boottime_now() - start_ns_;
      s.num_tasks = 1;
    }
    return !stop.requested();
  }
  void difference() override { tavo_samples_delta(&newer(), &older(), delta_); }
  const tavo_samples& newer() const override { return sets_[1 - older_]; }
  const tavo_samples& older() const override { return sets_[older_]; }
  const tavo_samples& delta() const override { return *delta_; }
  void rotate() override { older_ = 1 - older_; }
  int pass_error() const override { return error_; }

 private:
  std::vector<int> script_;
  size_t calls_ = 0;
  int error_ = 0;
  uint64_t start_ns_ = boottime_now() - 5'000'000'000u;
  tavo_task_sample records_[2]{};
  tavo_samples sets_[2]{};
  tavo_samples* delta_ = nullptr;
  int older_ = 0;
};

struct Seen {
  uint64_t elapsed_ns;
  bool rates_known;
  double cpu_ns;  // the row's CPU over its interval
};

class Reports final : public ReportSink {
 public:
  explicit Reports(size_t wanted) : wanted_(wanted) {}
  bool report(std::vector<Row>& rows, const ReportMoment& moment) override {
    for (const Row& r : rows) {
      if (r.pid != kPid) continue;
      seen.push_back({moment.info.elapsed_ns, r.rates_known,
                      r.r.cpu / 100 * static_cast<double>(moment.info.elapsed_ns)});
    }
    return seen.size() < wanted_;
  }
  uint64_t interval_ns() const override { return 20'000'000; }
  std::vector<Seen> seen;

 private:
  size_t wanted_;
};

// Standard error of a scope, read back.
class CapturedStderr {
 public:
  CapturedStderr() {
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_ = dup(2);
    dup2(fileno(file_), 2);
  }
  std::string text() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    std::string out;
    std::rewind(file_);
    for (int c; (c = std::fgetc(file_)) != EOF;) out += static_cast<char>(c);
    std::fclose(file_);
    return out;
  }

 private:
  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A failed pass is said once for each run of failures and skipped: the report
// after it covers both intervals, with rates, instead of an empty report and
// then a process with no older record.
TEST(RunLoop, AFailedPassIsSkippedAndTheNextReportSpansIt) {
  struct Case {
    const char* name;
    std::vector<int> script;          // per pass: 0, or the errno it fails with
    std::vector<uint64_t> intervals;  // passes each report spans
    size_t messages;
  };
  const Case cases[] = {
      {"one in the middle", {0, 0, ENOMEM, 0, 0}, {1, 2, 1}, 1},
      {"two in a row", {0, ENOMEM, EIO, 0}, {3}, 1},
      {"two runs of failures", {0, ENOMEM, 0, EIO, 0}, {2, 2}, 2},
      {"the first pass", {ENOMEM, 0, 0}, {1}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPasses source(c.script);
    Options opt;
    opt.groups = kFlags | TAVO_SAMPLE_NAME;
    StopSignals stop;
    Reports reports(c.intervals.size());
    CapturedStderr err;
    run_passes(source, opt, stop, reports);
    const std::string said = err.text();
    EXPECT_EQ(count_of(said, "tavostat: a pass failed: "), c.messages) << said;
    ASSERT_EQ(reports.seen.size(), c.intervals.size()) << said;
    for (size_t i = 0; i < c.intervals.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(reports.seen[i].rates_known);
      // Rates over the whole span: the growth of every interval in it.
      const double want = static_cast<double>(kCpuPerPass * c.intervals[i]);
      EXPECT_NEAR(reports.seen[i].cpu_ns, want, want * 1e-6);
    }
  }
}

}  // namespace
}  // namespace tavo::cli
