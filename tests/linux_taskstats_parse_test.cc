// The taskstats reply parsers over datagrams built here: replies as the
// kernel sends them, and hostile ones (truncated attributes, wrong lengths,
// nested attributes that overrun what holds them, misaddressed messages).
#include <gtest/gtest.h>
#include <linux/genetlink.h>
#include <linux/acct.h>
#include <linux/netlink.h>
#include <linux/taskstats.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "host/linux/process/taskstats_parse.h"

namespace tavo::host::linux_backend {
namespace {

using Bytes = std::vector<unsigned char>;

constexpr uint16_t kFamily = 0x1a;
constexpr uint32_t kPortid = 4242;
constexpr uint32_t kFirstSeq = 100;
constexpr size_t kN = 3;

void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

// One attribute, padded to 4 bytes; `len` overrides its length field.
Bytes attr(uint16_t type, const Bytes& payload, int len = -1) {
  nlattr a{static_cast<uint16_t>(len >= 0 ? len : NLA_HDRLEN + payload.size()), type};
  Bytes b(NLA_HDRLEN);
  std::memcpy(b.data(), &a, sizeof a);
  append(b, payload);
  b.resize(NLA_ALIGN(b.size()));
  return b;
}

Bytes u32(uint32_t v) {
  Bytes b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

// A struct taskstats of `size` bytes (newer kernels append fields).
Bytes stats(uint64_t nvcsw, uint64_t delay, size_t size = sizeof(taskstats)) {
  Bytes b(std::max(size, sizeof(taskstats)));
  std::memcpy(b.data() + offsetof(taskstats, nvcsw), &nvcsw, 8);
  std::memcpy(b.data() + offsetof(taskstats, cpu_delay_total), &delay, 8);
  b.resize(size);
  return b;
}

// The attributes of a reply as the kernel lays them out: the thread group's
// id, a pad for 8-byte alignment, then its stats, nested in AGGR_TGID.
Bytes aggr(uint64_t nvcsw, uint64_t delay) {
  Bytes inner = attr(TASKSTATS_TYPE_TGID, u32(1234));
  append(inner, attr(TASKSTATS_TYPE_NULL, {}));
  append(inner, attr(TASKSTATS_TYPE_STATS, stats(nvcsw, delay)));
  return attr(TASKSTATS_TYPE_AGGR_TGID, inner);
}

Bytes genl(const Bytes& attrs, uint8_t cmd = TASKSTATS_CMD_NEW) {
  genlmsghdr g{cmd, TASKSTATS_GENL_VERSION, 0};
  Bytes b(GENL_HDRLEN);
  std::memcpy(b.data(), &g, sizeof g);
  append(b, attrs);
  return b;
}

// One message, padded; `len` overrides its length field.
Bytes message(uint16_t type, uint32_t seq, const Bytes& payload, uint32_t pid = kPortid,
              int64_t len = -1) {
  nlmsghdr h{};
  h.nlmsg_len = static_cast<uint32_t>(len >= 0 ? len : NLMSG_HDRLEN + payload.size());
  h.nlmsg_type = type;
  h.nlmsg_seq = seq;
  h.nlmsg_pid = pid;
  Bytes b(NLMSG_HDRLEN);
  std::memcpy(b.data(), &h, sizeof h);
  append(b, payload);
  b.resize(NLMSG_ALIGN(b.size()));
  return b;
}

Bytes reply(uint32_t seq, uint64_t nvcsw, uint64_t delay = 5) {
  return message(kFamily, seq, genl(aggr(nvcsw, delay)));
}

Bytes error(uint32_t seq, int code, size_t payload = sizeof(nlmsgerr)) {
  nlmsgerr e{};
  e.error = code;
  Bytes b(sizeof e);
  std::memcpy(b.data(), &e, sizeof e);
  b.resize(payload);
  return message(NLMSG_ERROR, seq, b);
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) append(b, p);
  return b;
}

// A reply whose attributes are given as they are, lengths and all.
Bytes reply_with(uint32_t seq, const Bytes& attrs) { return message(kFamily, seq, genl(attrs)); }

constexpr int kUnanswered = -1;

struct DatagramCase {
  const char* what;
  Bytes datagram;
  int err[kN];
  uint64_t nvcsw[kN];  // for entries answered 0; 0 for the rest
};

TEST(TaskstatsParseDatagram, TableOfRepliesAndDamage) {
  const Bytes inner_ok =
      cat({attr(TASKSTATS_TYPE_TGID, u32(1)), attr(TASKSTATS_TYPE_STATS, stats(9, 1))});
  const size_t need = offsetof(taskstats, nvcsw) + 8;
  const DatagramCase cases[] = {
      {"one reply", reply(100, 11), {0, kUnanswered, kUnanswered}, {11, 0, 0}},
      {"replies out of order in one datagram",
       cat({reply(102, 33), reply(100, 11), reply(101, 22)}),
       {0, 0, 0},
       {11, 22, 33}},
      {"a newer kernel's longer struct", reply_with(100, attr(TASKSTATS_TYPE_AGGR_TGID,
                                                              attr(TASKSTATS_TYPE_STATS,
                                                                   stats(7, 1, sizeof(taskstats) + 61)))),
       {0, kUnanswered, kUnanswered},
       {7, 0, 0}},
      {"nested flag on the aggregate", reply_with(100, attr(TASKSTATS_TYPE_AGGR_TGID | NLA_F_NESTED,
                                                            inner_ok)),
       {0, kUnanswered, kUnanswered},
       {9, 0, 0}},
      {"gone", error(101, -ESRCH), {kUnanswered, ESRCH, kUnanswered}, {}},
      {"refused", error(100, -EPERM), {EPERM, kUnanswered, kUnanswered}, {}},
      {"acknowledgement without data", error(100, 0), {EIO, kUnanswered, kUnanswered}, {}},
      {"positive error code", error(100, 5), {EIO, kUnanswered, kUnanswered}, {}},
      {"most negative error code", error(100, INT_MIN), {EIO, kUnanswered, kUnanswered}, {}},
      {"error too short for its header", error(100, -ESRCH, 2), {EIO, kUnanswered, kUnanswered},
       {}},
      {"no generic netlink header", message(kFamily, 100, Bytes(2)), {EIO, kUnanswered, kUnanswered},
       {}},
      {"no aggregate", reply_with(100, attr(TASKSTATS_TYPE_STATS, stats(1, 1))),
       {EIO, kUnanswered, kUnanswered},
       {}},
      {"per-thread aggregate only", reply_with(100, attr(TASKSTATS_TYPE_AGGR_PID, inner_ok)),
       {EIO, kUnanswered, kUnanswered},
       {}},
      {"stats end before the context switches",
       reply_with(100, attr(TASKSTATS_TYPE_AGGR_TGID,
                            attr(TASKSTATS_TYPE_STATS, stats(1, 1, need - 1)))),
       {EIO, kUnanswered, kUnanswered},
       {}},
      {"stats end right after the context switches",
       reply_with(100, attr(TASKSTATS_TYPE_AGGR_TGID, attr(TASKSTATS_TYPE_STATS, stats(4, 1, need)))),
       {0, kUnanswered, kUnanswered},
       {4, 0, 0}},
      {"stats overrun their aggregate",
       reply_with(100, attr(TASKSTATS_TYPE_AGGR_TGID,
                            attr(TASKSTATS_TYPE_STATS, stats(1, 1),
                                 static_cast<int>(NLA_HDRLEN + sizeof(taskstats) + 8)))),
       {EIO, kUnanswered, kUnanswered},
       {}},
      {"aggregate overruns its message",
       reply_with(100, attr(TASKSTATS_TYPE_AGGR_TGID, inner_ok,
                            static_cast<int>(NLA_HDRLEN + inner_ok.size() + 64))),
       {EIO, kUnanswered, kUnanswered},
       {}},
      {"attribute shorter than its header",
       reply_with(100, cat({attr(TASKSTATS_TYPE_NULL, {}, 2), aggr(1, 1)})),
       {EIO, kUnanswered, kUnanswered},
       {}},
      {"stray bytes after the last attribute", reply_with(100, cat({aggr(1, 1), Bytes{0, 0}})),
       {EIO, kUnanswered, kUnanswered},
       {}},
      {"overrun after good stats",
       reply_with(100, cat({aggr(1, 1), attr(TASKSTATS_TYPE_NULL, Bytes(4), 200)})),
       {EIO, kUnanswered, kUnanswered},
       {}},
      {"message cut inside its stats", [] {
         Bytes m = reply(100, 1);
         uint32_t len = static_cast<uint32_t>(m.size() - 100);
         std::memcpy(m.data(), &len, 4);
         m.resize(len);
         return m;
       }(),
       {EIO, kUnanswered, kUnanswered},
       {}},
      {"datagram cut inside its second message",
       cat({reply(101, 22), [] {
              Bytes m = reply(100, 1);
              m.resize(m.size() / 2);
              return m;
            }()}),
       {kUnanswered, 0, kUnanswered},
       {0, 22, 0}},
      {"message length below its header, then a good reply",
       cat({message(kFamily, 100, {}, kPortid, 8), reply(101, 22)}),
       {kUnanswered, kUnanswered, kUnanswered},
       {}},
      {"message length past the datagram", message(kFamily, 100, genl(aggr(1, 1)), kPortid, 4096),
       {kUnanswered, kUnanswered, kUnanswered},
       {}},
      {"another socket's reply", message(kFamily, 100, genl(aggr(1, 1)), kPortid + 1),
       {kUnanswered, kUnanswered, kUnanswered},
       {}},
      {"the kernel's own port", message(kFamily, 100, genl(aggr(8, 1)), 0),
       {0, kUnanswered, kUnanswered},
       {8, 0, 0}},
      {"sequence numbers outside the chunk", cat({reply(99, 1), reply(103, 1), reply(0, 1)}),
       {kUnanswered, kUnanswered, kUnanswered},
       {}},
      {"a second answer to one request is ignored", cat({reply(100, 11), error(100, -ESRCH)}),
       {0, kUnanswered, kUnanswered},
       {11, 0, 0}},
      {"other message types are skipped",
       cat({message(NLMSG_NOOP, 100, {}), message(NLMSG_DONE, 101, u32(0)), reply(102, 3)}),
       {kUnanswered, kUnanswered, 0},
       {0, 0, 3}},
      {"empty datagram", {}, {kUnanswered, kUnanswered, kUnanswered}, {}},
  };
  for (const DatagramCase& c : cases) {
    SCOPED_TRACE(c.what);
    TaskstatsCounters out[kN];
    int err[kN];
    for (size_t i = 0; i < kN; ++i) {
      out[i].nvcsw = 0;
      err[i] = kUnanswered;
    }
    // Exactly sized, so that a read past the datagram is a sanitizer error.
    std::unique_ptr<unsigned char[]> copy(new unsigned char[c.datagram.size()]);
    if (!c.datagram.empty()) std::memcpy(copy.get(), c.datagram.data(), c.datagram.size());
    size_t answered = parse_taskstats_datagram(
        copy.get(), c.datagram.size(), TaskstatsBatch{kPortid, kFamily, kFirstSeq, kN}, out, err);
    size_t expect_answered = 0;
    for (size_t i = 0; i < kN; ++i) {
      SCOPED_TRACE("request " + std::to_string(i));
      EXPECT_EQ(err[i], c.err[i]);
      EXPECT_EQ(out[i].nvcsw, c.nvcsw[i]) << "only a good reply fills its counters";
      if (c.err[i] != kUnanswered) ++expect_answered;
    }
    EXPECT_EQ(answered, expect_answered);
  }
}

TEST(TaskstatsParseReply, CountersFromTheirOffsets) {
  Bytes p = genl(aggr(0x1122334455667788ull, 0x99aabbccddeeff00ull));
  TaskstatsCounters c;
  ASSERT_TRUE(parse_taskstats_reply(p.data(), p.size(), &c));
  EXPECT_EQ(c.nvcsw, 0x1122334455667788ull);
  EXPECT_EQ(c.cpu_delay_total, 0x99aabbccddeeff00ull);

  // A failed parse leaves the counters alone, whatever it read before failing.
  Bytes bad = genl(cat({aggr(1, 2), attr(TASKSTATS_TYPE_NULL, {}, 1)}));
  TaskstatsCounters kept{77, 88};
  EXPECT_FALSE(parse_taskstats_reply(bad.data(), bad.size(), &kept));
  EXPECT_EQ(kept.nvcsw, 77u);
  EXPECT_EQ(kept.cpu_delay_total, 88u);
}

// The answer to the family look-up: its reply message, then an
// acknowledgement, in one datagram or two.
constexpr uint32_t kSeq = 1;

TEST(TaskstatsParseFamily, TableOfAnswers) {
  auto family_reply = [](const Bytes& attrs, uint32_t seq = kSeq, uint16_t type = GENL_ID_CTRL) {
    return message(type, seq, genl(attrs, CTRL_CMD_NEWFAMILY));
  };
  const Bytes id = attr(CTRL_ATTR_FAMILY_ID, Bytes{0x1a, 0x00});
  const Bytes name =
      attr(CTRL_ATTR_FAMILY_NAME, Bytes{'T', 'A', 'S', 'K', 'S', 'T', 'A', 'T', 'S', 0});
  struct {
    const char* what;
    Bytes datagram;
    bool more;
    uint16_t family;
  } cases[] = {
      {"reply alone: the acknowledgement is to come", family_reply(cat({name, id})), true, 0x1a},
      {"reply and acknowledgement", cat({family_reply(cat({id, name})), error(kSeq, 0)}), false,
       0x1a},
      {"acknowledgement alone", error(kSeq, 0), false, 0},
      {"no such family", error(kSeq, -ENOENT), false, 0},
      {"end of a dump", message(NLMSG_DONE, kSeq, u32(0)), false, 0},
      {"another request's reply", family_reply(id, kSeq + 1), true, 0},
      {"another family's message", family_reply(id, kSeq, 0x77), true, 0},
      {"id of one byte", family_reply(attr(CTRL_ATTR_FAMILY_ID, Bytes{0x1a})), true, 0},
      {"id of zero", family_reply(attr(CTRL_ATTR_FAMILY_ID, Bytes{0, 0})), true, 0},
      {"attribute overruns the reply after the id",
       family_reply(cat({id, attr(CTRL_ATTR_FAMILY_NAME, Bytes(4), 300)})), true, 0},
      {"no generic netlink header", message(GENL_ID_CTRL, kSeq, Bytes(2)), true, 0},
      {"truncated datagram",
       [&] {
         Bytes m = family_reply(cat({id, name}));
         m.resize(m.size() - 4);
         return m;
       }(),
       false, 0},
      {"empty datagram", {}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<unsigned char[]> copy(new unsigned char[c.datagram.size()]);
    if (!c.datagram.empty()) std::memcpy(copy.get(), c.datagram.data(), c.datagram.size());
    uint16_t family = 0;
    EXPECT_EQ(parse_family_datagram(copy.get(), c.datagram.size(), kSeq, kPortid, &family), c.more);
    EXPECT_EQ(family, c.family);
  }
}


// An exit notice: a thread's stats in AGGR_PID, and for the last thread of a
// group of several, the group's in AGGR_TGID after it. The last thread says
// so in its ac_flag: for a group of one no other notice comes.
Bytes exit_notice(uint32_t pid, uint32_t tgid, uint8_t flags, bool with_group) {
  taskstats ts{};
  ts.ac_pid = pid;
  ts.ac_tgid = tgid;
  ts.ac_flag = flags;
  ts.ac_utime = 7;
  Bytes st(sizeof ts);
  std::memcpy(st.data(), &ts, sizeof ts);
  Bytes inner = attr(TASKSTATS_TYPE_PID, u32(pid));
  append(inner, attr(TASKSTATS_TYPE_STATS, st));
  Bytes attrs = attr(TASKSTATS_TYPE_AGGR_PID, inner);
  if (with_group) {
    Bytes group = attr(TASKSTATS_TYPE_TGID, u32(tgid));
    append(group, attr(TASKSTATS_TYPE_STATS, st));
    append(attrs, attr(TASKSTATS_TYPE_AGGR_TGID, group));
  }
  return message(kFamily, 0, genl(attrs));
}

TEST(TaskstatsParseExits, TheLastThreadOfAGroupSaysSo) {
  struct Case {
    const char* what;
    Bytes datagram;
    size_t count;
    bool last;  // of the first notice
  } cases[] = {
      {"a group of one", exit_notice(40, 40, AGROUP, false), 1, true},
      {"a thread while others live", exit_notice(41, 40, 0, false), 1, false},
      {"a leader before its threads", exit_notice(40, 40, 0, false), 1, false},
      {"the last of several, with the group's", exit_notice(42, 40, AGROUP | AFORK, true), 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TaskstatsExit out[4];
    size_t count = 0;
    ASSERT_TRUE(parse_exit_datagram(c.datagram.data(), c.datagram.size(), kFamily, out, 4, &count));
    ASSERT_EQ(count, c.count);
    EXPECT_EQ(out[0].last_of_group, c.last);
    EXPECT_FALSE(out[0].group);
    EXPECT_EQ(out[0].tgid, 40u);
    EXPECT_EQ(out[0].utime_us, 7u);
    if (count == 2) {
      EXPECT_TRUE(out[1].group);
    }
  }
}

}  // namespace
}  // namespace tavo::host::linux_backend
