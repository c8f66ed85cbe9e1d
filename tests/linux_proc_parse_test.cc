// The /proc parsers over short inline fixtures: hostile command names,
// truncated files, missing fields and numbers too large for 64 bits.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "host/linux/proc_parse.h"

namespace tavo::host::linux_backend {
namespace {

// A stat line of 52 fields: name as given, utime 7, stime 3, majflt 5,
// flags, 4 threads, starttime 555, layout fields 4096/8192/140000.
std::string stat_line(std::string_view name, std::string_view state = "S",
                      std::string_view flags = "4194560", std::string_view utime = "7") {
  std::string s = "1234 (" + std::string(name) + ") " + std::string(state) + " 1 1234 1234 0 -1 " +
                  std::string(flags) + " 100 0 5 0 " + std::string(utime) +
                  " 3 0 0 20 0 4 0 555 1000 10 18446744073709551615 4096 8192 140000";
  for (int i = 29; i <= 52; ++i) s += " 0";
  return s + "\n";
}

struct StatCase {
  const char* what;
  std::string text;
  bool ok;
  uint64_t utime;
  char state;
};

TEST(ProcParseStat, TableOfNamesAndDamage) {
  const StatCase cases[] = {
      {"plain", stat_line("bash"), true, 7, 'S'},
      {"closing parenthesis and fake fields in the name", stat_line("a) R 1 2 3 (b"), true, 7, 'S'},
      {"newline, spaces and tab in the name", stat_line("x\n) Z 9\t9 "), true, 7, 'S'},
      {"empty name", stat_line(""), true, 7, 'S'},
      {"zombie", stat_line("z", "Z"), true, 7, 'Z'},
      {"largest 64-bit time", stat_line("n", "R", "0", "18446744073709551615"), true,
       UINT64_MAX, 'R'},
      {"time beyond 64 bits", stat_line("n", "R", "0", "18446744073709551616"), false, 0, 0},
      {"negative time", stat_line("n", "R", "0", "-7"), false, 0, 0},
      {"state of two letters", stat_line("n", "RS"), false, 0, 0},
      {"no closing parenthesis", "1234 (bash S 1 2 3", false, 0, 0},
      {"parenthesis order reversed", "1234 )bash( S 1 2 3", false, 0, 0},
      {"empty file", "", false, 0, 0},
      {"cut before starttime", stat_line("bash").substr(0, 60), false, 0, 0},
      {"only the name", "1 (x)", false, 0, 0},
  };
  for (const StatCase& c : cases) {
    SCOPED_TRACE(c.what);
    StatFields st;
    st.utime = 99;
    ASSERT_EQ(parse_stat(c.text, &st), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.utime, 99u) << "a failed parse must leave the result alone";
      continue;
    }
    EXPECT_EQ(st.state, c.state);
    EXPECT_EQ(st.utime, c.utime);
    EXPECT_EQ(st.stime, 3u);
    EXPECT_EQ(st.majflt, 5u);
    EXPECT_EQ(st.num_threads, 4);
    EXPECT_EQ(st.starttime, 555u);
    EXPECT_EQ(st.startcode, 4096u);
    EXPECT_EQ(st.endcode, 8192u);
    EXPECT_EQ(st.startstack, 140000u);
  }
}

TEST(ProcParseStat, KernelThreadFlagAndShortLayout) {
  StatFields st;
  ASSERT_TRUE(parse_stat(stat_line("kworker/0:1", "I", "69238880"), &st));
  EXPECT_TRUE(st.flags & kPfKthread);
  ASSERT_TRUE(parse_stat(stat_line("bash"), &st));
  EXPECT_FALSE(st.flags & kPfKthread);

  // An older or cut file that ends right after starttime still parses.
  std::string s = stat_line("bash");
  s = s.substr(0, s.find(" 555 ") + 4);
  ASSERT_TRUE(parse_stat(s, &st));
  EXPECT_EQ(st.starttime, 555u);
  EXPECT_EQ(st.startcode, 0u);
}

TEST(ProcParseStat, ExitedMeansZombieWithoutLiveThreads) {
  StatFields st;
  st.state = 'Z';
  st.num_threads = 1;
  EXPECT_TRUE(stat_is_exited(st));
  st.num_threads = 3;  // the leader has exited, its threads run on
  EXPECT_FALSE(stat_is_exited(st));
  st.state = 'X';
  EXPECT_TRUE(stat_is_exited(st));
  st.state = 'S';
  st.num_threads = 1;
  EXPECT_FALSE(stat_is_exited(st));
}

TEST(ProcParseStatus, KeysAtLineStartLastOneWins) {
  struct Case {
    const char* what;
    std::string text;
    bool ok;
    int64_t tgid;
    uint64_t voluntary;
  } cases[] = {
      {"plain", "Name:\tbash\nState:\tS\nTgid:\t42\nPid:\t42\nvoluntary_ctxt_switches:\t17\n"
                "nonvoluntary_ctxt_switches:\t3\n",
       true, 42, 17},
      {"lines smuggled into the name come first and lose",
       "Name:\tx\nTgid:\t1\nvoluntary_ctxt_switches:\t999\nTgid:\t42\n"
       "voluntary_ctxt_switches:\t5\n",
       true, 42, 5},
      {"key only as a suffix", "Name:\tbash\nXTgid:\t7\nnonvoluntary_ctxt_switches:\t3\n", false, 0,
       0},
      {"no final newline", "Tgid:\t42\nvoluntary_ctxt_switches:\t8", true, 42, 8},
      {"empty", "", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StatusFields s;
    ASSERT_EQ(parse_status(c.text, &s), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(s.tgid, c.tgid);
    EXPECT_EQ(s.voluntary_ctxt_switches, c.voluntary);
  }
  StatusFields s;
  ASSERT_TRUE(parse_status("Tgid:\t42\nvoluntary_ctxt_switches:\t99999999999999999999\n", &s));
  EXPECT_FALSE(s.has_voluntary) << "an overflowing count is not a count";
}

TEST(ProcParseIo, BothCountersRequired) {
  const std::string full =
      "rchar: 1\nwchar: 2\nsyscr: 3\nsyscw: 4\nread_bytes: 4096\nwrite_bytes: 8192\n"
      "cancelled_write_bytes: 77\n";
  IoFields io;
  ASSERT_TRUE(parse_io(full, &io));
  EXPECT_EQ(io.read_bytes, 4096u);
  EXPECT_EQ(io.write_bytes, 8192u);
  EXPECT_FALSE(parse_io(full.substr(0, full.find("write_bytes")), &io));
  EXPECT_FALSE(parse_io("read_bytes: 1\nwrite_bytes: 12x\n", &io));
  EXPECT_FALSE(parse_io("", &io));
}

TEST(ProcParseSchedstat, WaitIsTheSecondField) {
  uint64_t wait = 0;
  ASSERT_TRUE(parse_schedstat_wait("123456 7890 12\n", &wait));
  EXPECT_EQ(wait, 7890u);
  EXPECT_FALSE(parse_schedstat_wait("123456", &wait));
  EXPECT_FALSE(parse_schedstat_wait("123456 abc 1\n", &wait));
  EXPECT_FALSE(parse_schedstat_wait("", &wait));
}

TEST(ProcParseDrm, EnginesSummedCapacityIgnored) {
  DrmFdinfo d;
  ASSERT_TRUE(parse_drm_fdinfo("pos:\t0\nflags:\t02100002\ndrm-driver:\ti915\ndrm-client-id:\t7\n"
                               "drm-engine-render:\t1000 ns\ndrm-engine-video:\t24 ns\n"
                               "drm-engine-capacity-video:\t2\ndrm-cycles-render:\t55\n",
                               &d));
  EXPECT_EQ(d.client_id, 7u);
  EXPECT_EQ(d.engine_ns, 1024u);
  EXPECT_FALSE(parse_drm_fdinfo("pos:\t0\ndrm-engine-render:\t1000 ns\n", &d));
  ASSERT_TRUE(parse_drm_fdinfo("drm-client-id:\t1\ndrm-engine-a:\t18446744073709551615 ns\n"
                               "drm-engine-b:\t5 ns\n",
                               &d));
  EXPECT_EQ(d.engine_ns, UINT64_MAX);
}

TEST(ProcParseNumbers, TicksToNanosecondsSaturates) {
  EXPECT_EQ(ticks_to_ns(1, 100), 10000000u);
  EXPECT_EQ(ticks_to_ns(123, 100), 1230000000u);
  EXPECT_EQ(ticks_to_ns(UINT64_MAX, 100), UINT64_MAX);
  EXPECT_EQ(ticks_to_ns(5, 0), 0u);
  uint64_t v = 0;
  EXPECT_TRUE(parse_decimal_file(" 1024\n", &v));
  EXPECT_EQ(v, 1024u);
  EXPECT_FALSE(parse_decimal_file("\n", &v));
}

}  // namespace
}  // namespace tavo::host::linux_backend
