// The sock_diag parsers and the owner cache, from fixtures: reply bytes built
// here, and a small proc tree of real symlinks.
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/linux/network/net_owners.h"
#include "host/linux/proc_parse.h"
#include "host/linux/network/sock_diag_parse.h"

namespace tavo::host::linux_backend {
namespace {

// Builds netlink messages into an aligned buffer.
class Reply {
 public:
  Reply& socket(uint64_t cookie, uint32_t inode, int info_len = -1, uint32_t segs_in = 0,
                uint64_t bytes_rx = 0) {
    inet_diag_msg m{};
    m.idiag_family = 2;
    m.idiag_state = 1;
    m.idiag_inode = inode;
    m.id.idiag_cookie[0] = static_cast<uint32_t>(cookie);
    m.id.idiag_cookie[1] = static_cast<uint32_t>(cookie >> 32);
    std::vector<unsigned char> payload(sizeof m);
    std::memcpy(payload.data(), &m, sizeof m);
    if (info_len != 0) {
      tcp_info ti{};
      ti.tcpi_segs_in = segs_in;
      ti.tcpi_segs_out = segs_in + 1;
      ti.tcpi_bytes_received = bytes_rx;
      ti.tcpi_bytes_sent = bytes_rx + 1;
      size_t len = info_len < 0 ? sizeof ti : static_cast<size_t>(info_len);
      nlattr a{static_cast<uint16_t>(NLA_HDRLEN + len), INET_DIAG_INFO};
      size_t at = payload.size();
      payload.resize(at + NLA_ALIGN(NLA_HDRLEN + len));
      std::memcpy(payload.data() + at, &a, sizeof a);
      std::memcpy(payload.data() + at + NLA_HDRLEN, &ti, std::min(len, sizeof ti));
    }
    return message(SOCK_DIAG_BY_FAMILY, payload);
  }
  Reply& done(int code = 0) {
    std::vector<unsigned char> p(sizeof code);
    std::memcpy(p.data(), &code, sizeof code);
    return message(NLMSG_DONE, p);
  }
  Reply& error(int code) {
    nlmsgerr e{};
    e.error = code;
    std::vector<unsigned char> p(sizeof e);
    std::memcpy(p.data(), &e, sizeof e);
    return message(NLMSG_ERROR, p);
  }
  Reply& message(uint16_t type, const std::vector<unsigned char>& payload) {
    nlmsghdr h{};
    h.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + payload.size());
    h.nlmsg_type = type;
    size_t at = bytes_.size();
    bytes_.resize(at + NLMSG_ALIGN(h.nlmsg_len));
    std::memcpy(bytes_.data() + at, &h, sizeof h);
    std::memcpy(bytes_.data() + at + NLMSG_HDRLEN, payload.data(), payload.size());
    last_ = at;
    return *this;
  }
  // Rewrites the last message's header length.
  Reply& last_len(uint32_t len) {
    std::memcpy(bytes_.data() + last_, &len, sizeof len);
    return *this;
  }
  // Puts a bogus attribute length into the last message's first attribute.
  Reply& bad_attribute() {
    uint16_t len = 0xFFF0;
    std::memcpy(bytes_.data() + last_ + NLMSG_HDRLEN + sizeof(inet_diag_msg), &len, sizeof len);
    return *this;
  }
  Reply& cut(size_t n) {
    bytes_.resize(bytes_.size() - n);
    return *this;
  }
  const void* data() {
    copy_.assign(bytes_.size() / 4 + 1, 0);
    if (!bytes_.empty()) std::memcpy(copy_.data(), bytes_.data(), bytes_.size());
    return copy_.data();
  }
  size_t size() const { return bytes_.size(); }

 private:
  std::vector<unsigned char> bytes_;
  std::vector<uint32_t> copy_;  // 4-byte aligned, as received
  size_t last_ = 0;
};

struct ParseCase {
  const char* name;
  Reply reply;
  ParseStatus status;
  int error;
  std::vector<uint64_t> cookies;
};

TEST(ParseDiagMessages, Table) {
  const size_t short_info = offsetof(tcp_info, tcpi_segs_out);  // older kernels
  std::vector<ParseCase> cases = {
      {"DumpThenDone", Reply().socket(1, 10).socket(2, 20).done(), ParseStatus::kDone, 0, {1, 2}},
      {"PartOfADump", Reply().socket(0x100000002ull, 10), ParseStatus::kMore, 0, {0x100000002ull}},
      {"ErrorReply", Reply().error(-EPERM), ParseStatus::kError, EPERM, {}},
      {"AckIsSkipped", Reply().error(0).socket(3, 0).done(), ParseStatus::kDone, 0, {3}},
      {"DoneCarryingAnError", Reply().socket(4, 1).done(-ENOMEM), ParseStatus::kError, ENOMEM, {4}},
      {"TruncatedMessage",
       Reply().socket(5, 1).socket(6, 1).cut(8),
       ParseStatus::kMalformed,
       0,
       {5}},
      {"LengthPastTheBuffer", Reply().socket(7, 1).last_len(4096), ParseStatus::kMalformed, 0, {}},
      {"LengthBelowTheHeader", Reply().socket(7, 1).last_len(8), ParseStatus::kMalformed, 0, {}},
      {"LengthWithItsTopBitSet",
       Reply().socket(7, 1).socket(8, 1).last_len(0x9090903f),
       ParseStatus::kMalformed,
       0,
       {7}},
      {"ErrorOfTheMostNegativeCode", Reply().error(INT_MIN), ParseStatus::kError, EIO, {}},
      {"DoneCarryingTheMostNegativeCode", Reply().done(INT_MIN), ParseStatus::kError, EIO, {}},
      {"PayloadTooShort",
       Reply().message(SOCK_DIAG_BY_FAMILY, std::vector<unsigned char>(20)),
       ParseStatus::kMalformed,
       0,
       {}},
      {"ErrorTooShort",
       Reply().message(NLMSG_ERROR, std::vector<unsigned char>(2)),
       ParseStatus::kMalformed,
       0,
       {}},
      {"AttributeOverrunsItsMessage",
       Reply().socket(8, 1).bad_attribute(),
       ParseStatus::kMalformed,
       0,
       {}},
      {"ShortTcpInfo",
       Reply().socket(9, 1, static_cast<int>(short_info)).done(),
       ParseStatus::kDone,
       0,
       {9}},
      {"OtherTypesAreSkipped",
       Reply().message(0x99, std::vector<unsigned char>(4)).done(),
       ParseStatus::kDone,
       0,
       {}},
      {"Empty", Reply(), ParseStatus::kMore, 0, {}},
  };
  for (ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> seen;
    int error = 0;
    ParseStatus st = parse_diag_messages(
        c.reply.data(), c.reply.size(), [&](const DiagSocket& s) { seen.push_back(s.cookie); },
        &error);
    EXPECT_EQ(static_cast<int>(st), static_cast<int>(c.status));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(seen, c.cookies);
  }
}

TEST(ParseDiagMessages, CountersComeFromTcpInfoOnlyAsFarAsItReaches) {
  Reply full;
  full.socket(1, 77, -1, 123, 4567);
  DiagSocket got;
  int error = 0;
  parse_diag_messages(
      full.data(), full.size(), [&](const DiagSocket& s) { got = s; }, &error);
  EXPECT_EQ(got.inode, 77u);
  EXPECT_EQ(got.segs_in, 123u);
  EXPECT_EQ(got.segs_out, 124u);
  EXPECT_EQ(got.bytes_received, 4567u);
  EXPECT_EQ(got.bytes_sent, 4568u);

  Reply shorter;
  shorter.socket(1, 77, static_cast<int>(offsetof(tcp_info, tcpi_bytes_received) + 8), 5, 6);
  got = DiagSocket{};
  parse_diag_messages(
      shorter.data(), shorter.size(), [&](const DiagSocket& s) { got = s; }, &error);
  EXPECT_EQ(got.bytes_received, 6u);
  EXPECT_FALSE(got.segs_in.has_value());
  EXPECT_FALSE(got.bytes_sent.has_value());

  Reply none;
  none.socket(1, 77, 0);  // UDP: no tcp_info at all
  got = DiagSocket{};
  parse_diag_messages(
      none.data(), none.size(), [&](const DiagSocket& s) { got = s; }, &error);
  EXPECT_FALSE(got.segs_in || got.segs_out || got.bytes_received || got.bytes_sent);
}

TEST(ParseSocketLink, Table) {
  struct {
    const char* link;
    uint32_t inode;
  } cases[] = {{"socket:[12345]", 12345},  {"socket:[0]", 0},
               {"socket:[]", 0},           {"socket:[12a]", 0},
               {"socket:[4294967296]", 0}, {"socket:[4294967295]", 4294967295u},
               {"pipe:[123]", 0},          {"/dev/null", 0},
               {"socket:[123", 0},         {"anon_inode:[eventfd]", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(parse_socket_link(c.link, std::strlen(c.link)), c.inode);
  }
}

// The start time, or 0 when the text has none.
uint64_t start_or_zero(const char* text, size_t len) {
  uint64_t ticks = 0;
  return parse_stat_start_time(std::string_view(text, len), &ticks) ? ticks : 0;
}

TEST(ParseStatStartTime, NameWithParenthesesAndSpaces) {
  const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 987654 20 21\n";
  EXPECT_EQ(start_or_zero(("42 (a) (b c)" + tail).data(), 12 + tail.size()), 987654u);
  const std::string plain = "42 (sh)" + tail;
  EXPECT_EQ(start_or_zero(plain.data(), plain.size()), 987654u);
  const std::string cut = "42 (sh) S 1 2 3";
  EXPECT_EQ(start_or_zero(cut.data(), cut.size()), 0u);
  EXPECT_EQ(start_or_zero("no paren", 8), 0u);
}

// The owner cache's start time must fail wherever the host's stat parser
// fails on the same text: a wrapped or half-read start time would pick the
// wrong newest holder.
TEST(ParseStatStartTime, FailsWhereTheStatParserFails) {
  // Fields 3..21 after the name, then start time (field 22) and two more.
  auto stat = [](std::string_view head, std::string_view start, std::string_view fields = {}) {
    std::string f = fields.empty()
                        ? std::string("S 1 2 3 0 -1 4194560 6 7 8 9 10 11 12 13 20 0 1 0")
                        : std::string(fields);
    return std::string(head) + " " + f + " " + std::string(start) + " 1000 10\n";
  };
  const std::string plain = stat("42 (sh)", "987654");
  struct {
    const char* what;
    std::string text;
    bool ok;
    uint64_t ticks;
  } cases[] = {
      {"plain", plain, true, 987654},
      {"largest 64-bit start", stat("42 (sh)", "18446744073709551615"), true, UINT64_MAX},
      {"start one past 64 bits", stat("42 (sh)", "18446744073709551617"), false, 0},
      {"start of twenty nines", stat("42 (sh)", "99999999999999999999"), false, 0},
      {"start with a letter after its digits", stat("42 (sh)", "123abc"), false, 0},
      {"negative start", stat("42 (sh)", "-5"), false, 0},
      {"name holding ') (' and a newline", stat("42 (a) (b\nc)", "987654"), true, 987654},
      {"no opening parenthesis", stat("42 sh)", "987654"), false, 0},
      {"parentheses reversed", stat("42 )sh(", "987654"), false, 0},
      {"state of two letters",
       stat("42 (sh)", "987654", "SS 1 2 3 0 -1 0 6 7 8 9 10 11 12 13 20 0 1 0"), false, 0},
      {"flags not a number",
       stat("42 (sh)", "987654", "S 1 2 3 0 -1 0x40 6 7 8 9 10 11 12 13 20 0 1 0"), false, 0},
      {"threads beyond 63 bits",
       stat("42 (sh)", "987654", "S 1 2 3 0 -1 0 6 7 8 9 10 11 12 13 20 0 9223372036854775808 0"),
       false, 0},
      {"tabs between fields",
       stat("42 (sh)", "987654", "S\t1\t2\t3\t0\t-1\t0\t6\t7\t8\t9\t10\t11\t12\t13\t20\t0\t1\t0"),
       true, 987654},
      {"file ends right after the start", plain.substr(0, plain.find("987654") + 6), true, 987654},
      {"file ends inside the start", plain.substr(0, plain.find("987654") + 3), true, 987},
      {"file ends before the start", plain.substr(0, plain.find("987654")), false, 0},
      {"file ends inside the name", "42 (s", false, 0},
      {"empty", "", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StatFields st;
    ASSERT_EQ(parse_stat(c.text, &st), c.ok) << "the table disagrees with the stat parser";
    uint64_t ticks = 7;
    ASSERT_EQ(parse_stat_start_time(c.text, &ticks), c.ok);
    EXPECT_EQ(ticks, c.ok ? c.ticks : 7u) << "a failure must leave the result alone";
    if (c.ok) {
      EXPECT_EQ(st.starttime, c.ticks);
    }
  }
}

// A proc tree of processes with descriptors as real symlinks.
class ProcTree {
 public:
  ProcTree() {
    char tmpl[] = "/tmp/tavo-proc-XXXXXX";
    root_ = mkdtemp(tmpl);
  }
  ~ProcTree() { std::filesystem::remove_all(root_); }
  void process(int pid, uint64_t start_time) {
    std::filesystem::create_directories(root_ + "/" + std::to_string(pid) + "/fd");
    std::ofstream(root_ + "/" + std::to_string(pid) + "/stat")
        << pid << " (x) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 " << start_time << " 0 0\n";
  }
  void fd(int pid, int fd, const std::string& target) {
    std::string path = root_ + "/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    std::filesystem::remove(path);
    std::filesystem::create_symlink(target, path);
  }
  void close_fd(int pid, int fd) {
    std::filesystem::remove(root_ + "/" + std::to_string(pid) + "/fd/" + std::to_string(fd));
  }
  void exit(int pid) { std::filesystem::remove_all(root_ + "/" + std::to_string(pid)); }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

class OwnerCacheTest : public ::testing::Test {
 protected:
  std::unordered_map<uint32_t, int32_t> resolve(const std::vector<uint32_t>& inodes,
                                                int level = 0) {
    std::vector<OwnerCache::Wanted> wanted;
    for (uint32_t inode : inodes) wanted.push_back({inode, level});
    std::unordered_map<uint32_t, int32_t> found;
    cache.resolve(
        wanted, [this](uint32_t inode) { return live.count(inode) != 0; }, &found);
    for (auto& [inode, pid] : found) live[inode] = pid;
    return found;
  }
  ProcTree tree;
  OwnerCache cache{tree.root()};
  std::unordered_map<uint32_t, int32_t> live;
};

TEST_F(OwnerCacheTest, NewestHolderOfASharedSocketOwnsIt) {
  tree.process(100, 500);
  tree.process(200, 900);  // started later
  tree.process(300, 100);
  tree.fd(100, 3, "socket:[42]");
  tree.fd(200, 7, "socket:[42]");
  tree.fd(300, 4, "socket:[42]");
  tree.fd(100, 4, "socket:[43]");
  tree.fd(300, 5, "/dev/null");
  auto found = resolve({42, 43, 44});
  EXPECT_EQ(found[42], 200);
  EXPECT_EQ(found[43], 100);
  EXPECT_EQ(found.count(44), 0u);
}

TEST_F(OwnerCacheTest, WithNothingWantedNothingIsRead) {
  tree.process(100, 1);
  tree.fd(100, 3, "socket:[42]");
  resolve({42});
  const auto before = cache.stats();
  resolve({});
  EXPECT_EQ(cache.stats().scans, before.scans);
  EXPECT_EQ(cache.stats().links, before.links);
  EXPECT_EQ(cache.stats().fd_dirs, before.fd_dirs);
}

TEST_F(OwnerCacheTest, LaterLookupsReadOnlyNewDescriptors) {
  tree.process(100, 1);
  tree.process(101, 2);
  for (int fd = 0; fd < 50; ++fd) tree.fd(100, fd, "socket:[" + std::to_string(1000 + fd) + "]");
  for (int fd = 0; fd < 50; ++fd) tree.fd(101, fd, "/dev/null");
  std::vector<uint32_t> all;
  for (uint32_t i = 1000; i < 1050; ++i) all.push_back(i);
  EXPECT_EQ(resolve(all).size(), 50u);
  EXPECT_EQ(cache.stats().links, 100u);

  tree.fd(100, 50, "socket:[2000]");
  auto found = resolve({2000});
  EXPECT_EQ(found[2000], 100);
  EXPECT_EQ(cache.stats().links, 101u) << "one new descriptor, one read";
}

TEST_F(OwnerCacheTest, ReusedDescriptorNumbersAreReadAgain) {
  tree.process(100, 1);
  tree.fd(100, 3, "socket:[42]");
  tree.fd(100, 4, "/dev/null");
  resolve({42});
  // Socket 42 closed; descriptor 3 now a new socket. Descriptor 4, once a
  // file, now a socket too.
  live.erase(42);
  tree.fd(100, 3, "socket:[50]");
  tree.fd(100, 4, "socket:[51]");
  auto found = resolve({50, 51});
  EXPECT_EQ(found[50], 100);
  EXPECT_EQ(found[51], 100);
}

// A socket that no readable process holds, wanted at start-up: the first
// lookup reads every (new) process and says so, and its caller looks no
// further. Later lookups use cached descriptors and never claim as much.
TEST_F(OwnerCacheTest, OnlyALookupOverNewProcessesIsConclusive) {
  tree.process(100, 1);
  tree.process(200, 2);
  tree.fd(100, 3, "socket:[42]");
  tree.fd(200, 3, "/dev/null");
  std::unordered_map<uint32_t, int32_t> found;
  auto live_fn = [this](uint32_t inode) { return live.count(inode) != 0; };
  EXPECT_TRUE(cache.resolve({{7777, 0}}, live_fn, &found)) << "every process was new";
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(cache.stats().links, 2u);
  EXPECT_FALSE(cache.resolve({{7778, 0}}, live_fn, &found));
  EXPECT_FALSE(cache.resolve({{7778, 1}}, live_fn, &found));
}

TEST_F(OwnerCacheTest, QuietProcessesAreReadOnlyFromLevelOne) {
  tree.process(100, 1);
  tree.process(200, 2);
  tree.fd(100, 3, "socket:[42]");
  tree.fd(200, 3, "/dev/null");
  resolve({42});
  for (int i = 0; i < 10; ++i) resolve({9999});  // 200 stops being a recent finder
  // Descriptor 3 of 200 replaced by a socket: its count of descriptors did
  // not change, so only a wider lookup reads it.
  tree.fd(200, 3, "socket:[43]");
  EXPECT_EQ(resolve({43}).count(43), 0u);
  EXPECT_EQ(resolve({43}, 1)[43], 200);
}

TEST_F(OwnerCacheTest, NewProcessesAreAlwaysReadAndExitedOnesForgotten) {
  tree.process(100, 1);
  tree.fd(100, 3, "socket:[42]");
  resolve({42});
  // A child that inherited socket 42 and made socket 60.
  tree.process(150, 5);
  tree.fd(150, 3, "socket:[42]");
  tree.fd(150, 4, "socket:[60]");
  auto found = resolve({60});
  EXPECT_EQ(found[60], 150);
  tree.exit(100);
  EXPECT_FALSE(cache.alive(100));
  EXPECT_TRUE(cache.alive(150));
  live.erase(42);
  found = resolve({42});
  EXPECT_EQ(found[42], 150);
}

TEST_F(OwnerCacheTest, UnreadableOrVanishedProcessesAreSkipped) {
  tree.process(100, 1);
  std::filesystem::remove_all(tree.root() + "/100/fd");
  std::filesystem::create_directories(tree.root() + "/notapid/fd");
  tree.process(101, 1);
  tree.fd(101, 3, "socket:[42]");
  auto found = resolve({42});
  EXPECT_EQ(found[42], 101);
}

}  // namespace
}  // namespace tavo::host::linux_backend
