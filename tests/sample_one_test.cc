// The single-process sampler on the fake host: call order, failures and what
// the record holds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/testing/fake_host.h"
#include "host/testing/fake_netstats.h"
#include "sampling/context.h"
#include "sampling/sample_one.h"

namespace tavo::sampling {
namespace {

using host::fake::FakeHost;
using host::fake::FakeProcess;
using Log = std::vector<std::string>;

constexpr int32_t kPid = 42;

class SampleOne : public ::testing::Test {
 protected:
  SampleOne() {
    FakeProcess& p = host_.add_process(kPid, "/usr/local/bin/worker");
    p.power.cpu_energy = {11, 12, 13, 14, 15, 16};
    p.power.gpu_energy.task_gpu_utilisation = 17;
    p.power.task_energy = 18;
    p.power.task_ptime = 19;
    p.power.task_pset_switches = 20;
    p.wait_state.total_wait_state_time = 21;
    p.wait_state.total_wait_sfi_state_time = 22;
    p.rusage.ri_cpu_time_qos_default = 31;
    p.rusage.ri_cpu_time_qos_maintenance = 32;
    p.rusage.ri_cpu_time_qos_background = 33;
    p.rusage.ri_cpu_time_qos_utility = 34;
    p.rusage.ri_cpu_time_qos_legacy = 35;
    p.rusage.ri_cpu_time_qos_user_initiated = 36;
    p.rusage.ri_cpu_time_qos_user_interactive = 37;
    p.rusage.ri_diskio_bytesread = 41;
    p.rusage.ri_diskio_byteswritten = 42;
    p.rusage.ri_pageins = 43;
    p.start_time = FakeHost::kClockStart - 5000;
    std::memset(&record_, 0xA5, sizeof record_);
  }

  FakeProcess& proc() { return *host_.process(kPid); }
  std::string handle(int n = 0) const { return std::to_string(FakeHost::kFirstHandle + n); }
  bool zero_from(size_t offset) const {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&record_);
    for (size_t i = offset; i < sizeof record_; ++i)
      if (bytes[i] != 0) return false;
    return true;
  }

  FakeHost host_;
  Context ctx_{host_};
  tavo_task_sample record_;
};

TEST_F(SampleOne, MaskWithoutKnownGroupsAsksNothingAndLeavesOnlyThePid) {
  for (uint64_t mask : {0x0ull, 0x40ull, 0xFF00ull, 0x40ull | (1ull << 63)}) {
    SCOPED_TRACE(mask);
    std::memset(&record_, 0xA5, sizeof record_);
    EXPECT_EQ(sample_pid(ctx_, kPid, &record_, 0, mask), 0);
    EXPECT_EQ(record_.pid, kPid);
    EXPECT_TRUE(zero_from(4));
  }
  EXPECT_EQ(host_.log(), Log{});
}

TEST_F(SampleOne, EveryGroupButNetworkFillsTheRecordWithOnePortAndOneOfEachQuery) {
  uint64_t ts = FakeHost::kClockStart + 1000;
  ASSERT_EQ(sample_pid(ctx_, kPid, &record_, ts, TAVO_SAMPLE_ALL & ~TAVO_SAMPLE_NETWORK), 0);
  EXPECT_EQ(host_.log(), (Log{"proc_pidpath 42", "task_for_pid 42", "task_info " + handle() + " 26",
                              "task_info " + handle() + " 25", "port_deallocate " + handle(),
                              "proc_pid_rusage 42"}));
  EXPECT_EQ(host_.live_handles(), 0u);
  EXPECT_STREQ(record_.name, "worker");
  EXPECT_EQ(uint64_t{record_.power.total_user}, 11u);
  EXPECT_EQ(uint64_t{record_.power.task_timer_wakeups_bin_2}, 16u);
  EXPECT_EQ(record_.gpu_utilisation, 17u);
  EXPECT_EQ(record_.task_energy, 18u);
  EXPECT_EQ(record_.task_ptime, 19u);
  EXPECT_EQ(record_.task_pset_switches, 20u);
  EXPECT_EQ(record_.wait_state.total_wait_state_time, 21u);
  EXPECT_EQ(record_.wait_state.total_wait_sfi_state_time, 22u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(record_.cpu_time_qos[i], 31u + i);
  EXPECT_EQ(record_.diskio_bytesread, 41u);
  EXPECT_EQ(record_.diskio_byteswritten, 42u);
  EXPECT_EQ(record_.pageins, 43u);
  EXPECT_EQ(record_.age, 6000u);  // the caller's clock: no reading
  // Reserved bytes and groups not asked for stay zero.
  EXPECT_EQ(record_.reserved0, 0u);
  EXPECT_EQ(record_.reserved1[0] | record_.reserved1[1] | record_.reserved1[2], 0u);
  EXPECT_EQ(std::memcmp(&record_.network, std::string(40, '\0').data(), 40), 0);
  EXPECT_EQ(record_.task_port, nullptr);
}

TEST_F(SampleOne, GroupsTakeOnlyTheQueriesTheyNeed) {
  struct Case {
    uint64_t mask;
    Log log;
  };
  const std::string h = handle();
  const Case cases[] = {
      {TAVO_SAMPLE_WAIT,
       {"task_for_pid 42", "task_info " + h + " 25", "port_deallocate " + h}},
      {TAVO_SAMPLE_GPU, {"task_for_pid 42", "task_info " + h + " 26", "port_deallocate " + h}},
      {TAVO_SAMPLE_CPU,
       {"task_for_pid 42", "task_info " + h + " 26", "port_deallocate " + h, "proc_pid_rusage 42"}},
      {TAVO_SAMPLE_DISK, {"proc_pid_rusage 42"}},
      {TAVO_SAMPLE_AGE, {"proc_pid_rusage 42", "absolute_time"}},
      {TAVO_SAMPLE_NAME, {"proc_pidpath 42"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    FakeHost host;
    host.add_process(kPid, "/bin/x");
    Context ctx(host);
    tavo_task_sample r;
    EXPECT_EQ(sample_pid(ctx, kPid, &r, 0, c.mask), 0);
    EXPECT_EQ(host.log(), c.log);
    EXPECT_EQ(host.live_handles(), 0u);
  }
}

TEST_F(SampleOne, KernelTaskIsNamedWithoutAPathQuery) {
  host_.add_process(0, std::nullopt);
  ASSERT_EQ(sample_pid(ctx_, 0, &record_, 0, TAVO_SAMPLE_NAME), 0);
  EXPECT_STREQ(record_.name, "kernel_task");
  EXPECT_EQ(host_.calls("proc_pidpath"), 0u);
}

TEST_F(SampleOne, NamesAreCutAt127BytesAndAPathWithoutSlashIsKeptWhole) {
  struct Case {
    std::string path;
    std::string name;
  };
  const Case cases[] = {
      {"/opt/" + std::string(200, 'n'), std::string(127, 'n')},
      {"/opt/" + std::string(127, 'm'), std::string(127, 'm')},
      {"bare-name", "bare-name"},
      {"/trailing/", ""},
      {"/a) (b\ncd", "a) (b\ncd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    proc().path = c.path;
    ASSERT_EQ(sample_pid(ctx_, kPid, &record_, 0, TAVO_SAMPLE_NAME), 0);
    EXPECT_EQ(std::string(record_.name), c.name);
    EXPECT_EQ(record_.name[127], '\0');
  }
}

TEST_F(SampleOne, EachFailingStepPrintsOneLineAndKeepsWhatCameBefore) {
  struct Case {
    const char* what;
    void (*arrange)(FakeProcess&);
    uint64_t mask;
    std::string message;        // the line before any error text
    host::kern_return_t code;   // whose text follows, or kSuccess for none
    size_t queries_after;       // log lines
  };
  const Case cases[] = {
      {"path", [](FakeProcess& p) { p.pidpath_result = -1; }, TAVO_SAMPLE_ALL,
       "proc_pidpath 42 failed(4294967295)", host::kSuccess, 2},  // and proc_name
      {"no executable", [](FakeProcess& p) { p.path.reset(); }, TAVO_SAMPLE_NAME,
       "proc_pidpath 42 failed(0)", host::kSuccess, 2},
      {"task port", [](FakeProcess& p) { p.task_for_pid_result = host::kDenied; },
       TAVO_SAMPLE_CPU, "task_for_pid failed 2 ", host::kDenied, 1},
      {"power", [](FakeProcess& p) { p.power_result = host::kGone; },
       TAVO_SAMPLE_CPU | TAVO_SAMPLE_WAIT, "task_info failed 1 ", host::kGone, 3},
      {"wait state", [](FakeProcess& p) { p.wait_state_result = host::kIoError; },
       TAVO_SAMPLE_CPU | TAVO_SAMPLE_WAIT, "task_info failed 3 ", host::kIoError, 4},
      {"rusage", [](FakeProcess& p) { p.rusage_result = -1; },
       TAVO_SAMPLE_ALL & ~TAVO_SAMPLE_NETWORK, "proc_pid_rusage 42 failed(4294967295)",
       host::kSuccess, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHost host;
    FakeProcess& p = host.add_process(kPid, "/bin/worker");
    p.power.cpu_energy.total_user = 77;
    c.arrange(p);
    Context ctx(host);
    tavo_task_sample r;
    EXPECT_EQ(sample_pid(ctx, kPid, &r, 1, c.mask), -1);
    std::string expected = c.message;
    if (c.code != host::kSuccess) expected += host.error_string(c.code);
    EXPECT_EQ(host.diagnostics(), expected + "\n");
    EXPECT_EQ(host.diagnostic_writes(), 1u);
    EXPECT_EQ(host.log().size(), c.queries_after);
    EXPECT_EQ(host.live_handles(), 0u);
    EXPECT_EQ(r.pid, kPid);
  }
}

TEST_F(SampleOne, PowerFailureReleasesThePortBeforeTheMessageAndSkipsTheWaitState) {
  proc().power_result = host::kDenied;
  EXPECT_EQ(sample_pid(ctx_, kPid, &record_, 0, TAVO_SAMPLE_CPU | TAVO_SAMPLE_WAIT), -1);
  EXPECT_EQ(host_.log(), (Log{"task_for_pid 42", "task_info " + handle() + " 26",
                              "port_deallocate " + handle()}));
  EXPECT_EQ(host_.diagnostics(),
            std::string("task_info failed 2 ") + host_.error_string(host::kDenied) + "\n");
}

TEST_F(SampleOne, RusageFailureLeavesNameAndPowerFields) {
  proc().rusage_result = -1;
  EXPECT_EQ(sample_pid(ctx_, kPid, &record_, 5, TAVO_SAMPLE_NAME | TAVO_SAMPLE_CPU), -1);
  EXPECT_STREQ(record_.name, "worker");
  EXPECT_EQ(uint64_t{record_.power.total_user}, 11u);
  EXPECT_EQ(record_.task_energy, 18u);
  EXPECT_EQ(record_.cpu_time_qos[0], 0u);
}

// Another user's process without root: its executable's path and storage
// counters are kept from the caller. The strict sampler fails it; the
// readable one fills every other field, marks the two and says nothing.
TEST_F(SampleOne, ReadableSampleMarksWhatTheCallerMayNotRead) {
  proc().path.reset();
  proc().command = "worker";
  proc().io_denied = true;
  const uint64_t all = TAVO_SAMPLE_ALL & ~TAVO_SAMPLE_NETWORK;
  ASSERT_EQ(sample_pid(ctx_, kPid, &record_, 0, all), -1);
  EXPECT_NE(host_.diagnostics().find("proc_pid_rusage 42 failed"), std::string::npos)
      << host_.diagnostics();

  FakeHost host;
  FakeProcess& p = host.add_process(kPid, "/usr/bin/worker");
  p = proc();
  Context ctx(host);
  uint64_t unread = ~0ull;
  ASSERT_EQ(sample_pid(ctx, kPid, &record_, 0, all, &unread), 0);
  EXPECT_EQ(unread, TAVO_UNREAD_EXE | TAVO_UNREAD_DISK_BYTES);
  EXPECT_EQ(host.diagnostics(), "");
  EXPECT_STREQ(record_.name, "worker");
  EXPECT_EQ(uint64_t{record_.power.total_user}, 11u);
  EXPECT_EQ(record_.wait_state.total_wait_state_time, 21u);
  EXPECT_EQ(record_.pageins, 43u);
  EXPECT_EQ(record_.diskio_bytesread, 0u);
  EXPECT_EQ(record_.diskio_byteswritten, 0u);
  EXPECT_EQ(record_.age, 5000u);
  EXPECT_EQ(record_.reserved1[0] | record_.reserved1[1] | record_.reserved1[2], 0u)
      << "the mark lives beside the record";

  // All readable: no mark; nothing readable at all still fails.
  p.path = "/usr/bin/worker";
  p.io_denied = false;
  ASSERT_EQ(sample_pid(ctx, kPid, &record_, 0, all, &unread), 0);
  EXPECT_EQ(unread, 0u);
  EXPECT_EQ(record_.diskio_bytesread, 41u);
  p.path.reset();
  p.command.reset();
  EXPECT_EQ(sample_pid(ctx, kPid, &record_, 0, all, &unread), -1);
  EXPECT_NE(host.diagnostics().find("proc_pidpath 42 failed"), std::string::npos);
}

TEST_F(SampleOne, SampleTaskOnADeadPortTouchesNothingAndSaysNothing) {
  host::port_t port = 0;
  ASSERT_EQ(host_.task_for_pid(kPid, &port), host::kSuccess);
  host_.kill(kPid);
  host_.add_process(kPid, "/bin/impostor");  // the pid comes round again
  host_.clear_log();
  tavo_task_sample before = record_;
  EXPECT_EQ(sample_task(ctx_, port, &record_, 0, TAVO_SAMPLE_ALL), -1);
  EXPECT_EQ(std::memcmp(&before, &record_, sizeof record_), 0);
  EXPECT_EQ(host_.diagnostics(), "");
  EXPECT_EQ(host_.log(), (Log{"pid_for_task " + std::to_string(port)}));
}

TEST_F(SampleOne, CallersPortStaysTheCallers) {
  host::port_t port = 0;
  ASSERT_EQ(host_.task_for_pid(kPid, &port), host::kSuccess);
  host_.clear_log();
  const uint64_t mask = TAVO_SAMPLE_CPU | TAVO_SAMPLE_WAIT;
  ASSERT_EQ(sample_task(ctx_, port, &record_, 0, mask), 0);
  EXPECT_EQ(record_.pid, kPid);
  ASSERT_EQ(sample_task_and_pid(ctx_, port, kPid, &record_, 0, mask), 0);
  EXPECT_EQ(host_.calls("port_deallocate"), 0u);
  EXPECT_EQ(host_.calls("task_for_pid"), 0u);
  EXPECT_EQ(host_.live_handles(), 1u);
  int32_t pid = 0;
  EXPECT_EQ(host_.pid_for_task(port, &pid), host::kSuccess);
  EXPECT_EQ(pid, kPid);
}

TEST_F(SampleOne, TaskAndPidTrustsTheCallersPairing) {
  host_.add_process(7, "/bin/other");
  host::port_t port = 0;
  ASSERT_EQ(host_.task_for_pid(kPid, &port), host::kSuccess);
  host_.clear_log();
  ASSERT_EQ(sample_task_and_pid(ctx_, port, 7, &record_, 0, TAVO_SAMPLE_NAME | TAVO_SAMPLE_CPU), 0);
  EXPECT_EQ(record_.pid, 7);
  EXPECT_STREQ(record_.name, "other");
  EXPECT_EQ(uint64_t{record_.power.total_user}, 11u);  // through the port: pid 42's
  EXPECT_EQ(host_.log(), (Log{"proc_pidpath 7", "task_info " + std::to_string(port) + " 26",
                              "proc_pid_rusage 7"}));
}

TEST_F(SampleOne, ClockIsReadOnceAndOnlyWhenNeeded) {
  host::fake::FakeNetStats net;
  host_.set_netstats(&net);
  const uint64_t mask = TAVO_SAMPLE_AGE | TAVO_SAMPLE_NETWORK;
  ASSERT_EQ(sample_pid(ctx_, kPid, &record_, 0, mask), 0);
  EXPECT_EQ(host_.calls("absolute_time"), 1u);
  EXPECT_EQ(record_.age, 5000u);

  host_.clear_log();
  ASSERT_EQ(sample_pid(ctx_, kPid, &record_, FakeHost::kClockStart + 10, mask), 0);
  EXPECT_EQ(host_.calls("absolute_time"), 0u);
  EXPECT_EQ(record_.age, 5010u);
  // A network block for a pid the tracker does not know stays zero.
  EXPECT_EQ(std::memcmp(&record_.network, std::string(40, '\0').data(), 40), 0);

  // A clock older than the start wraps instead of going negative.
  ASSERT_EQ(sample_pid(ctx_, kPid, &record_, 1, TAVO_SAMPLE_AGE), 0);
  EXPECT_EQ(record_.age, 1 - proc().start_time);
  EXPECT_GT(record_.age, UINT64_MAX / 2);
}

}  // namespace
}  // namespace tavo::sampling
