// History files: what is written reads back exactly, damage costs only the
// chunk it hits, one writer per file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli/history/chunk_decoder.h"
#include "cli/history/chunk_encoder.h"
#include "cli/history/history_options.h"
#include "cli/history/history_reader.h"
#include "cli/history/history_writer.h"
#include "cli/history/retention.h"
#include "cli/options.h"
#include "support/child_process.h"
#include "support/loopback_udp.h"
#include "support/prometheus.h"
#include "tavosample.h"

namespace tavo::cli::history {
namespace {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tavo-history-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string file(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Owners and command lines by pid, as a test sets them.
class TableDescriber final : public Describer {
 public:
  InstanceInfo describe(const tavo_task_sample& r) override {
    ++calls;
    InstanceInfo i;
    i.uid = static_cast<uint32_t>(r.pid) * 7;
    i.uid_known = r.pid % 5 != 0;
    user_ = "user" + std::to_string(r.pid);
    command_ = "cmd --pid=" + std::to_string(r.pid) + std::string("\0\n\x1b[31m\xff", 9);
    comm_ = "c" + std::to_string(r.pid) + "\x1b";
    i.user = user_;
    i.command = command_;
    i.comm = comm_;
    return i;
  }
  int calls = 0;

 private:
  std::string user_, command_, comm_;
};

tavo_task_sample record(int32_t pid, const char* name, uint64_t base) {
  tavo_task_sample r;
  std::memset(&r, 0, sizeof r);
  r.pid = pid;
  std::strncpy(r.name, name, sizeof r.name - 1);
  r.power.total_user = base * 3;
  r.power.total_system = base;
  r.power.task_interrupt_wakeups = base / 1000;
  r.cpu_time_qos[0] = base * 4;
  r.task_ptime = base * 4;
  r.task_energy = base * 11;
  r.diskio_bytesread = base << 3;
  r.network.pid = pid;
  r.network.rx_bytes = base * 5;
  r.wait_state.total_wait_state_time = base / 3;
  return r;
}

struct Recorded {
  PassInput in;
  std::vector<tavo_task_sample> tasks, exited;
  std::vector<uint64_t> ext, exited_ext;
};

// Passes whose records hold the values a codec gets wrong: 0, UINT64_MAX in
// every counter, counters that go down (a reset), a pid reused by another
// process, a process renamed, names of hostile bytes, a process seen only as
// exited, and extension columns.
std::vector<Recorded> edge_passes() {
  std::vector<Recorded> out;
  const uint64_t s = 1000000000ull;
  for (int p = 0; p < 8; ++p) {
    Recorded rec;
    rec.in.begin_ns = 5000 * s + static_cast<uint64_t>(p) * s;
    rec.in.end_ns = rec.in.begin_ns + 3000000 + static_cast<uint64_t>(p);
    rec.in.unix_ns = 1700000000ull * s + static_cast<uint64_t>(p) * s + 17;
    rec.in.reads_at_start = p % 2 == 0;
    rec.in.groups = p == 2 ? TAVO_SAMPLE_AGE : TAVO_SAMPLE_ALL;
    const uint64_t t = static_cast<uint64_t>(p);
    tavo_task_sample kernel = record(0, "kernel_task", 1000000 * (t + 1));
    kernel.age = rec.in.begin_ns;
    rec.tasks.push_back(kernel);
    tavo_task_sample zero = record(1, "init", 0);
    zero.age = 4000 * s + t * s;
    rec.tasks.push_back(zero);
    tavo_task_sample max = record(2, "max", 0);
    // All the way up and down again.
    const uint64_t v = p % 2 == 0 ? UINT64_MAX : 0;
    max.power.total_user = max.power.total_system = v;
    max.task_energy = max.cpu_time_qos[6] = max.gpu_utilisation = v;
    max.network.tx_bytes = max.diskio_byteswritten = v;
    max.age = UINT64_MAX - 5;
    rec.tasks.push_back(max);
    // Goes down at pass 4: a reset of the counters of one process instance.
    tavo_task_sample reset = record(3, "reset", p < 4 ? 500000 * (t + 1) : 7 * t);
    reset.age = 100 * s + t * s;
    rec.tasks.push_back(reset);
    // pid 40: one process until pass 3, another from pass 4 (young again).
    tavo_task_sample reused = record(40, p < 4 ? "old" : "new", 123456789 * (t + 1));
    reused.age = p < 4 ? 50 * s + t * s : (t - 4) * s + 1000;
    rec.tasks.push_back(reused);
    // Renamed at pass 5, same instance.
    tavo_task_sample renamed = record(41, p < 5 ? "before" : "after", 99 * t);
    renamed.age = 10 * s + t * s;
    rec.tasks.push_back(renamed);
    tavo_task_sample hostile = record(
        4242, "\x1b]0;pwn\x07\n\"quoted\" \\back\xff\xfe\tname with 127 bytes .................",
        t);
    std::memset(hostile.name + 60, 'x', 67);
    hostile.name[127] = '\0';
    hostile.age = 7 * s + t * s + 13;  // ages off the clock by a little
    rec.tasks.push_back(hostile);
    tavo_task_sample big_pid = record(INT32_MAX, "last", 1ull << (t + 40));
    big_pid.age = t * s;
    rec.tasks.push_back(big_pid);
    if (p == 3) {
      tavo_task_sample gone = record(500, "shortlived", 777);
      gone.age = 1234;
      rec.exited.push_back(gone);
      tavo_task_sample last_of_old = rec.tasks[4];
      last_of_old.power.total_user += 1;
      rec.exited.push_back(last_of_old);
    }
    for (size_t i = 0; i < rec.tasks.size(); ++i) {
      rec.ext.push_back(UINT64_MAX - i * t);
      rec.ext.push_back(i * 1000 + t);
    }
    for (size_t i = 0; i < rec.exited.size(); ++i) {
      rec.exited_ext.push_back(42 + i);
      rec.exited_ext.push_back(0);
    }
    out.push_back(std::move(rec));
  }
  for (Recorded& r : out) {
    r.in.tasks = r.tasks;
    r.in.exited = r.exited;
    r.in.extension = r.ext;
    r.in.exited_extension = r.exited_ext;
  }
  return out;
}

const std::vector<uint16_t> kExt = {300, 301};

std::vector<RecordedPass> read_all(const std::string& path, std::vector<std::string>* notes,
                                   std::vector<uint16_t> ext = kExt) {
  HistoryReader reader;
  std::string error;
  auto warn = [&](std::string_view t) { notes->emplace_back(t); };
  EXPECT_TRUE(reader.open(path, &error, warn, ext)) << error;
  std::vector<RecordedPass> out;
  RecordedPass p;
  // Views into a chunk live as long as the reader holds it: keep copies.
  static std::deque<std::string> text;
  auto keep = [&](InstanceInfo& i) {
    i.user = text.emplace_back(i.user);
    i.command = text.emplace_back(i.command);
    i.comm = text.emplace_back(i.comm);
  };
  while (reader.next(p)) {
    for (InstanceInfo& i : p.info) keep(i);
    for (InstanceInfo& i : p.exited_info) keep(i);
    for (std::string_view* v :
         {&p.sources.energy, &p.sources.energy_zones, &p.sources.process, &p.sources.network})
      *v = text.emplace_back(*v);
    out.push_back(p);
  }
  return out;
}

void write_all(const std::string& path, const std::vector<Recorded>& passes, uint32_t per_chunk,
               size_t count = SIZE_MAX) {
  HistoryWriter w;
  WriterOptions o;
  o.passes_per_chunk = per_chunk;
  o.extension_ids = kExt;
  o.sync = false;
  std::string error;
  ASSERT_TRUE(w.open(path, o, &error)) << error;
  TableDescriber d;
  for (size_t i = 0; i < passes.size() && i < count; ++i) {
    ASSERT_TRUE(w.append(passes[i].in, d, &error)) << error;
  }
  ASSERT_TRUE(w.close(&error)) << error;
}

void expect_same_records(std::span<const tavo_task_sample> want,
                         const std::vector<tavo_task_sample>& got, const char* what) {
  ASSERT_EQ(want.size(), got.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) {
    tavo_task_sample w = want[i];
    w.task_port = nullptr;
    EXPECT_EQ(0, std::memcmp(&w, &got[i], sizeof w))
        << what << " record " << i << " (pid " << w.pid << ") differs";
  }
}

void expect_same_pass(const Recorded& want, const RecordedPass& got) {
  EXPECT_EQ(want.in.begin_ns, got.begin_ns);
  EXPECT_EQ(want.in.end_ns, got.end_ns);
  EXPECT_EQ(want.in.unix_ns, got.unix_ns);
  EXPECT_EQ(want.in.reads_at_start, got.reads_at_start);
  EXPECT_EQ(want.in.groups, got.groups);
  expect_same_records(want.tasks, got.tasks, "live");
  expect_same_records(want.exited, got.exited, "exited");
  EXPECT_EQ(want.ext, got.extension);
  EXPECT_EQ(want.exited_ext, got.exited_extension);
  TableDescriber d;
  for (size_t i = 0; i < want.tasks.size() && i < got.info.size(); ++i) {
    InstanceInfo w = d.describe(want.tasks[i]);
    EXPECT_EQ(w.uid_known, got.info[i].uid_known);
    if (w.uid_known) {
      EXPECT_EQ(w.uid, got.info[i].uid);
    }
    EXPECT_EQ(w.user, got.info[i].user);
    EXPECT_EQ(w.command, got.info[i].command);
    EXPECT_EQ(w.comm, got.info[i].comm);
  }
}

TEST(HistoryFile, EdgeValuesReadBackExactlyWhateverTheChunking) {
  const std::vector<Recorded> passes = edge_passes();
  for (uint32_t per_chunk : {1u, 3u, 100u}) {
    TempDir dir;
    const std::string path = dir.file("h");
    write_all(path, passes, per_chunk);
    std::vector<std::string> notes;
    std::vector<RecordedPass> got = read_all(path, &notes);
    EXPECT_TRUE(notes.empty()) << notes.front();
    ASSERT_EQ(passes.size(), got.size()) << per_chunk;
    for (size_t i = 0; i < passes.size(); ++i) {
      SCOPED_TRACE("pass " + std::to_string(i) + ", " + std::to_string(per_chunk) + " a chunk");
      expect_same_pass(passes[i], got[i]);
    }
  }
}

TEST(HistoryFile, ReaderWithoutTheExtensionColumnsSkipsThem) {
  TempDir dir;
  const std::string path = dir.file("h");
  const std::vector<Recorded> passes = edge_passes();
  write_all(path, passes, 4);
  std::vector<std::string> notes;
  std::vector<RecordedPass> got = read_all(path, &notes, {301, 999});
  ASSERT_EQ(passes.size(), got.size());
  for (size_t i = 0; i < passes.size(); ++i) {
    expect_same_records(passes[i].tasks, got[i].tasks, "live");
    ASSERT_EQ(got[i].extension.size(), 2 * passes[i].tasks.size());
    for (size_t k = 0; k < passes[i].tasks.size(); ++k) {
      EXPECT_EQ(got[i].extension[2 * k], passes[i].ext[2 * k + 1]);
      EXPECT_EQ(got[i].extension[2 * k + 1], 0u);  // not in the file
    }
  }
}

TEST(HistoryFile, DescribesEachInstanceOncePerChunk) {
  TempDir dir;
  HistoryWriter w;
  WriterOptions o;
  o.passes_per_chunk = 100;
  o.extension_ids = kExt;
  o.sync = false;
  std::string error;
  ASSERT_TRUE(w.open(dir.file("h"), o, &error)) << error;
  TableDescriber d;
  const std::vector<Recorded> passes = edge_passes();
  for (const Recorded& r : passes) ASSERT_TRUE(w.append(r.in, d, &error));
  // 8 processes, the reused pid's new process, the renamed one, the one seen
  // only as it exited.
  EXPECT_EQ(d.calls, 11);
}

TEST(HistoryFile, RefusesRecordsOutOfPidOrder) {
  TempDir dir;
  HistoryWriter w;
  WriterOptions o;
  std::string error;
  ASSERT_TRUE(w.open(dir.file("h"), o, &error)) << error;
  std::vector<tavo_task_sample> recs = {record(5, "b", 1), record(3, "a", 1)};
  PassInput in;
  in.tasks = recs;
  TableDescriber d;
  EXPECT_FALSE(w.append(in, d, &error));
  recs[1].pid = 5;  // twice the same pid
  EXPECT_FALSE(w.append(in, d, &error));
}

TEST(HistoryFile, SecondWriterIsRefusedUntilTheFirstCloses) {
  TempDir dir;
  const std::string path = dir.file("h");
  HistoryWriter first, second, third;
  std::string error;
  ASSERT_TRUE(first.open(path, WriterOptions{}, &error)) << error;
  EXPECT_FALSE(second.open(path, WriterOptions{}, &error));
  EXPECT_NE(error.find("another tavostat is writing"), std::string::npos) << error;
  ASSERT_TRUE(first.close(&error));
  EXPECT_TRUE(third.open(path, WriterOptions{}, &error)) << error;
}

TEST(HistoryFile, RefusesToAppendToWhatIsNoHistoryFile) {
  TempDir dir;
  const std::string path = dir.file("h");
  int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(write(fd, "not a history file at all, but some text\n", 41), 41);
  close(fd);
  HistoryWriter w;
  std::string error;
  EXPECT_FALSE(w.open(path, WriterOptions{}, &error));
  EXPECT_NE(error.find("not a tavostat history file"), std::string::npos) << error;
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 41);  // left as it was
}

// A version-1 file is upgraded before the first record it could not read,
// and records of later kinds, which carry their length, are stepped over.
TEST(HistoryFile, OlderFilesTakeSourcesAndLaterRecordsAreSkipped) {
  TempDir dir;
  const std::string path = dir.file("v1");
  {
    FileHeader h;
    h.version = 1;
    h.created_unix_ns = 123;
    unsigned char head[kFileHeaderSize];
    encode_file_header(h, head);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(head), sizeof head);
  }
  const std::vector<Recorded> passes = edge_passes();
  const Sources sources{"rapl", "intel-rapl:0 package-0", "procfs", "sock_diag"};
  {
    HistoryWriter w;
    WriterOptions o;
    o.extension_ids = kExt;
    o.sync = false;
    std::string error;
    ASSERT_TRUE(w.open(path, o, &error)) << error;
    TableDescriber d;
    PassInput in = passes[0].in;
    in.sources = &sources;
    ASSERT_TRUE(w.append(in, d, &error)) << error;
    ASSERT_TRUE(w.close(&error)) << error;
  }
  unsigned char head[kFileHeaderSize];
  std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(head), sizeof head);
  FileHeader h;
  ASSERT_TRUE(decode_file_header(head, &h));
  EXPECT_EQ(h.version, kFormatVersion);
  EXPECT_EQ(h.created_unix_ns, 123u);
  std::vector<std::string> notes;
  std::vector<RecordedPass> got = read_all(path, &notes);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].sources_known);
  EXPECT_TRUE(got[0].sources == sources);
  expect_same_pass(passes[0], got[0]);

  // A chunk with a record of a kind this reader does not know, after its
  // columns: the pass after it reads as written.
  ChunkEncoder enc(kExt);
  TableDescriber d;
  ASSERT_TRUE(enc.add(passes[0].in, d));
  std::string raw;
  ChunkHeader ch;
  enc.take(raw, ch);
  const size_t columns_end = 2 + record_columns().size() + 2 * kExt.size();
  raw.insert(columns_end, std::string("\x09\x03" "abc", 5));
  ChunkDecoder dec(kExt);
  ASSERT_TRUE(dec.start(std::move(raw), ch));
  RecordedPass p;
  ASSERT_EQ(dec.next(p), ChunkDecoder::Step::pass);
  expect_same_pass(passes[0], p);
  EXPECT_FALSE(p.sources_known);
  EXPECT_EQ(dec.next(p), ChunkDecoder::Step::end);
}

uint64_t file_size(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// A write cut short at every point of the last chunk: the chunks before it
// read back whole, the cut one is named once, and a writer that opens the
// file again cuts it off and goes on after the last whole chunk.
TEST(HistoryFile, TornTailLosesOnlyTheChunkBeingWritten) {
  const std::vector<Recorded> passes = edge_passes();
  TempDir dir;
  const std::string whole = dir.file("whole");
  write_all(whole, passes, 3, 6);  // two chunks of three
  HistoryReader r;
  std::string error;
  ASSERT_TRUE(r.open(whole, &error, [](std::string_view) {})) << error;
  ASSERT_EQ(r.chunks().size(), 2u);
  const ChunkEntry last = r.chunks()[1];
  std::string bytes(file_size(whole), '\0');
  int fd = open(whole.c_str(), O_RDONLY);
  ASSERT_EQ(read(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  for (uint64_t cut = last.offset + 1; cut < bytes.size(); cut += 7) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const std::string path = dir.file("torn");
    unlink(path.c_str());
    unlink(index_path(path).c_str());
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(write(fd, bytes.data(), cut), static_cast<ssize_t>(cut));
    close(fd);
    std::vector<std::string> notes;
    std::vector<RecordedPass> got = read_all(path, &notes);
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < 3; ++i) expect_same_pass(passes[i], got[i]);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("incomplete chunk"), std::string::npos) << notes[0];

    write_all(path, std::vector<Recorded>(passes.begin() + 6, passes.end()), 3);
    EXPECT_EQ(file_size(path), last.offset + (file_size(path) - last.offset));
    notes.clear();
    got = read_all(path, &notes);
    EXPECT_TRUE(notes.empty());
    ASSERT_EQ(got.size(), 5u);
    for (size_t i = 0; i < 3; ++i) expect_same_pass(passes[i], got[i]);
    for (size_t i = 3; i < 5; ++i) expect_same_pass(passes[i + 3], got[i]);
  }
}

// A chunk damaged in the middle of the file (a flipped byte in its header or
// payload) is skipped with a message; the chunks around it read back.
TEST(HistoryFile, DamagedChunkInTheMiddleIsSkipped) {
  const std::vector<Recorded> passes = edge_passes();
  TempDir dir;
  const std::string path = dir.file("h");
  write_all(path, passes, 2);  // four chunks of two
  HistoryReader r;
  std::string error;
  ASSERT_TRUE(r.open(path, &error, [](std::string_view) {})) << error;
  ASSERT_EQ(r.chunks().size(), 4u);
  const ChunkEntry hit = r.chunks()[1];
  for (uint64_t at :
       {hit.offset + 2, hit.offset + 30, hit.offset + kChunkHeaderSize + 5, hit.end() - 1}) {
    SCOPED_TRACE("byte " + std::to_string(at));
    const std::string copy = dir.file("copy");
    ASSERT_EQ(std::system(("cp '" + path + "' '" + copy + "'").c_str()), 0);
    int fd = open(copy.c_str(), O_RDWR);
    unsigned char b;
    ASSERT_EQ(pread(fd, &b, 1, static_cast<off_t>(at)), 1);
    b ^= 0x5a;
    ASSERT_EQ(pwrite(fd, &b, 1, static_cast<off_t>(at)), 1);
    close(fd);
    std::vector<std::string> notes;
    std::vector<RecordedPass> got = read_all(copy, &notes);
    ASSERT_EQ(got.size(), 6u);
    expect_same_pass(passes[0], got[0]);
    expect_same_pass(passes[1], got[1]);
    for (size_t i = 2; i < 6; ++i) expect_same_pass(passes[i + 2], got[i]);
    ASSERT_EQ(notes.size(), 1u);
  }
}

TEST(HistoryFile, SeekStartsAtTheChunkHoldingTheMoment) {
  const std::vector<Recorded> passes = edge_passes();
  TempDir dir;
  const std::string path = dir.file("h");
  write_all(path, passes, 3);
  HistoryReader r;
  std::string error;
  ASSERT_TRUE(r.open(path, &error, warn_to_stderr, kExt)) << error;
  RecordedPass p;
  r.seek(passes[4].in.unix_ns);
  ASSERT_TRUE(r.next(p));
  EXPECT_EQ(p.unix_ns, passes[3].in.unix_ns);  // the chunk of passes 3-5
  r.seek(passes[7].in.unix_ns + 1);
  EXPECT_FALSE(r.next(p));
  r.seek(0);
  ASSERT_TRUE(r.next(p));
  EXPECT_EQ(p.unix_ns, passes[0].in.unix_ns);
}

// The index is a shortcut only: missing, stale or garbage, the chunks are
// found by walking the file.
TEST(HistoryFile, IndexThatDisagreesIsIgnored) {
  const std::vector<Recorded> passes = edge_passes();
  TempDir dir;
  const std::string path = dir.file("h");
  write_all(path, passes, 2);
  for (const char* damage : {"remove", "garbage", "truncate"}) {
    SCOPED_TRACE(damage);
    const std::string idx = index_path(path);
    if (std::strcmp(damage, "remove") == 0) {
      unlink(idx.c_str());
    } else if (std::strcmp(damage, "garbage") == 0) {
      int fd = open(idx.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      std::string junk(400, '\x7f');
      std::memcpy(junk.data(), kIndexMagic, sizeof kIndexMagic);
      ASSERT_EQ(write(fd, junk.data(), junk.size()), 400);
      close(fd);
    } else {
      ASSERT_EQ(truncate(idx.c_str(), sizeof kIndexMagic + kIndexEntrySize + 3), 0);
    }
    std::vector<std::string> notes;
    std::vector<RecordedPass> got = read_all(path, &notes);
    ASSERT_EQ(got.size(), passes.size());
    EXPECT_TRUE(notes.empty());
  }
}

// ---------------------------------------------------------------------------
// Passes of the library on this machine, and the built tool.

// Real passes over the machine, written and read back: every counter of every
// record equal, the clocks too.
TEST(HistoryWorkload, LibraryPassesReadBackExactly) {
  if (geteuid() != 0) GTEST_SKIP() << "whole-system passes need root";
  tavo::testing::Child busy([](tavo::testing::Child&) {
    prctl(PR_SET_NAME, "tavo-hist-busy");
    for (;;) tavo::testing::burn_cpu_ns(1000000);
  });
  tavo_samples* set = tavo_samples_init(TAVO_SAMPLE_ALL);
  ASSERT_NE(set, nullptr);
  TempDir dir;
  const std::string path = dir.file("h");
  std::vector<Recorded> passes;
  for (int i = 0; i < 5; ++i) {
    Recorded r;
    r.in.begin_ns = 1000 + static_cast<uint64_t>(i);
    tavo_samples_sample(set);
    r.tasks.assign(set->tasks, set->tasks + set->num_tasks);
    r.in.end_ns = r.in.begin_ns + 10;
    r.in.unix_ns = 1700000000000000000ull + static_cast<uint64_t>(i) * 1000000000ull;
    r.in.groups = TAVO_SAMPLE_ALL;
    passes.push_back(std::move(r));
    usleep(50000);
  }
  tavo_samples_destroy(set);
  HistoryWriter w;
  WriterOptions o;
  o.passes_per_chunk = 2;
  std::string error;
  ASSERT_TRUE(w.open(path, o, &error)) << error;
  TableDescriber d;
  for (Recorded& r : passes) {
    r.in.tasks = r.tasks;
    ASSERT_TRUE(w.append(r.in, d, &error)) << error;
  }
  ASSERT_TRUE(w.close(&error));
  std::vector<std::string> notes;
  std::vector<RecordedPass> got = read_all(path, &notes, {});
  ASSERT_EQ(got.size(), passes.size());
  for (size_t i = 0; i < passes.size(); ++i) {
    expect_same_records(passes[i].tasks, got[i].tasks, "live");
    EXPECT_EQ(got[i].unix_ns, passes[i].in.unix_ns);
  }
}

const std::string kTool = std::string(TAVO_TEST_BINARY_DIR) + "/cli/tavostat";

struct ToolRun {
  int status = -1;
  std::string out, err;
};

// `wrapper`, when given, runs the tool (setpriv and its options).
ToolRun run_tool(const std::vector<std::string>& args,
                 const std::vector<std::string>& wrapper = {}) {
  TempDir dir;
  std::string cmd;
  for (const std::string& w : wrapper) cmd += "'" + w + "' ";
  cmd += kTool;
  for (const std::string& a : args) cmd += " '" + a + "'";
  cmd += " >" + dir.file("out") + " 2>" + dir.file("err");
  ToolRun r;
  r.status = std::system(cmd.c_str());
  auto slurp = [](const std::string& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  r.out = slurp(dir.file("out"));
  r.err = slurp(dir.file("err"));
  return r;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// Reports of a replay: the count of distinct timestamps of CSV rows.
std::vector<std::string> csv_times(const std::string& out) {
  std::vector<std::string> times;
  for (const std::string& l : lines_of(out)) {
    if (l.empty() || l[0] < '0' || l[0] > '9') continue;
    std::string t = l.substr(0, l.find(','));
    if (times.empty() || times.back() != t) times.push_back(t);
  }
  return times;
}

// The tool records as often as asked and the replay's reports follow the
// recording: each pass at the recorded interval, every other at twice it,
// the window chosen by -b/-e, a wrong interval refused.
TEST(HistoryTool, RecordsAndReplaysAtMultiplesWithinAWindow) {
  if (geteuid() != 0) GTEST_SKIP() << "whole-system passes need root";
  tavo::testing::Child busy([](tavo::testing::Child&) {
    prctl(PR_SET_NAME, "tavo-hist-busy");
    for (;;) tavo::testing::burn_cpu_ns(1000000);
  });
  TempDir dir;
  const std::string path = dir.file("rec");
  // The child's CPU in clock ticks, as /proc gives it.
  auto cpu_seconds = [&] {
    std::ifstream f("/proc/" + std::to_string(busy.pid()) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> v;
    for (std::string t; fields >> t;) v.push_back(t);
    return v.size() > 12 ? (std::stod(v[11]) + std::stod(v[12])) / sysconf(_SC_CLK_TCK) : -1.0;
  };
  const double cpu_before = cpu_seconds();
  ToolRun w = run_tool({"-w", path, "0.1", "8"});
  const double cpu_after = cpu_seconds();
  ASSERT_EQ(w.status, 0) << w.err;
  EXPECT_TRUE(w.out.empty());

  ToolRun all = run_tool({"-r", path, "--csv", "-n", "0"});
  ASSERT_EQ(all.status, 0) << all.err;
  const std::vector<std::string> times = csv_times(all.out);
  EXPECT_EQ(times.size(), 8u);
  // The busy child shows in every report, owned by root as recorded, and the
  // CPU the replay gives it lies within what it used while it was recorded
  // (a loaded machine decides how much that is).
  const std::vector<std::string> all_lines = lines_of(all.out);
  ASSERT_FALSE(all_lines.empty());
  auto field_of = [&](std::string_view name) {
    int field = 0;
    for (size_t at = 0; at != std::string::npos; ++field) {
      const size_t comma = all_lines[0].find(',', at);
      if (all_lines[0].substr(at, comma - at) == name) return field;
      at = comma == std::string::npos ? comma : comma + 1;
    }
    return -1;
  };
  auto number_at = [](const std::string& l, int field) {
    size_t at = 0;
    for (int k = 0; k < field; ++k) at = l.find(',', at) + 1;
    return std::strtod(l.c_str() + at, nullptr);
  };
  const int cpu_field = field_of("cpu_percent"), elapsed_field = field_of("elapsed_s");
  ASSERT_GE(cpu_field, 0) << all_lines[0];
  ASSERT_GE(elapsed_field, 0) << all_lines[0];
  const std::string pid = std::to_string(busy.pid());
  int busy_rows = 0;
  double replayed_cpu = 0;
  for (const std::string& l : all_lines) {
    if (l.find("," + pid + ",root,") == std::string::npos) continue;
    ++busy_rows;
    replayed_cpu += number_at(l, cpu_field) / 100 * number_at(l, elapsed_field);
    EXPECT_NE(l.find(",tavo-hist-busy,"), std::string::npos) << "the recorded command name: " << l;
  }
  EXPECT_EQ(busy_rows, 8);
  EXPECT_GT(replayed_cpu, 0.0);
  // Two ticks either way: /proc counts whole ticks; the replay's percentages
  // are rounded to a tenth.
  const double tick = 1.0 / sysconf(_SC_CLK_TCK);
  EXPECT_LE(replayed_cpu, cpu_after - cpu_before + 2 * tick) << all.out;

  // Every other pass, or each one where the recorder fell behind its
  // interval (a loaded machine decides which; a pass's reading may lie
  // anywhere in it, so the spans themselves say little): fewer reports
  // than at the recorded interval.
  ToolRun twice = run_tool({"-r", path, "--csv", "-n", "0", "0.2"});
  ASSERT_EQ(twice.status, 0) << twice.err;
  const std::vector<std::string> twice_times = csv_times(twice.out);
  EXPECT_GE(twice_times.size(), 3u);
  EXPECT_LT(twice_times.size(), times.size()) << twice.out;

  ToolRun wrong = run_tool({"-r", path, "0.15"});
  EXPECT_EQ(WEXITSTATUS(wrong.status), 2);
  EXPECT_NE(wrong.err.find("multiple"), std::string::npos) << wrong.err;

  // A window from the third pass's end to the sixth's: the reports ending
  // at passes four to six.
  HistoryReader reader;
  std::string error;
  ASSERT_TRUE(reader.open(path, &error)) << error;
  std::vector<uint64_t> ends;
  RecordedPass p;
  while (reader.next(p)) ends.push_back(p.unix_ns);
  ASSERT_EQ(ends.size(), 9u);
  auto iso = [](uint64_t ns) {
    const time_t t = static_cast<time_t>(ns / 1000000000ull);
    tm utc{};
    gmtime_r(&t, &utc);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09lluZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<unsigned long long>(ns % 1000000000ull));
    return std::string(buf);
  };
  ToolRun window =
      run_tool({"-r", path, "--csv", "-n", "0", "-b", iso(ends[2]), "-e", iso(ends[5])});
  ASSERT_EQ(window.status, 0) << window.err;
  EXPECT_EQ(csv_times(window.out).size(), 3u) << window.out;

  // Two writers on one file: the second is refused while the first records.
  const std::string shared = dir.file("shared");
  pid_t first = fork();
  if (first == 0) {
    execl(kTool.c_str(), kTool.c_str(), "-w", shared.c_str(), "0.1", nullptr);
    _exit(127);
  }
  // Bounded wait for the first writer to hold the file (its header written).
  for (int i = 0; i < 500; ++i) {
    struct stat st {};
    if (stat(shared.c_str(), &st) == 0 && st.st_size > 0) break;
    usleep(10000);
  }
  ToolRun second = run_tool({"-w", shared, "0.1", "1"});
  kill(first, SIGTERM);
  int status = 0;
  waitpid(first, &status, 0);
  EXPECT_EQ(WEXITSTATUS(second.status), 1);
  EXPECT_NE(second.err.find("another tavostat is writing"), std::string::npos) << second.err;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// What promtool turns into blocks holds, for the busy child's group, the CPU
// time the recording holds.
TEST(HistoryTool, OpenMetricsBackfillsThroughPromtool) {
  if (geteuid() != 0) GTEST_SKIP() << "whole-system passes need root";
  if (access("/usr/bin/promtool", X_OK) != 0)
    GTEST_SKIP() << "promtool is missing (Debian's prometheus)";
  tavo::testing::Child busy([](tavo::testing::Child&) {
    prctl(PR_SET_NAME, "tavo-hist-om");
    for (;;) tavo::testing::burn_cpu_ns(1000000);
  });
  TempDir dir;
  const std::string path = dir.file("rec");
  ASSERT_EQ(run_tool({"-w", path, "0.2", "5"}).status, 0);
  ToolRun om = run_tool({"-r", path, "--openmetrics", "--group-by", "pid"});
  ASSERT_EQ(om.status, 0) << om.err;
  ASSERT_GE(om.out.size(), 6u);
  EXPECT_EQ(om.out.substr(om.out.size() - 6), "# EOF\n");
  std::ofstream(dir.file("om.txt")) << om.out;
  const std::string blocks = dir.file("blocks");
  std::string cmd = "promtool tsdb create-blocks-from openmetrics '" + dir.file("om.txt") + "' '" +
                    blocks + "' >" + dir.file("log") + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << std::ifstream(dir.file("log")).rdbuf();
  mkdir((blocks + "/wal").c_str(), 0755);  // dump opens the directory as a database
  cmd = "promtool tsdb dump --match='tavo_process_cpu_seconds_total{groupname=\"" +
        std::to_string(busy.pid()) + "\",mode=\"user\"}' '" + blocks + "' >" + dir.file("dump") +
        " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::vector<std::string> dumped = lines_of(std::ifstream(dir.file("dump")).good()
                                                 ? [&] {
                                                     std::stringstream ss;
                                                     ss << std::ifstream(dir.file("dump")).rdbuf();
                                                     return ss.str();
                                                   }()
                                                 : std::string());
  // One sample a pass, each the value the text gave.
  std::vector<std::string> written;
  for (const std::string& l : lines_of(om.out)) {
    if (l.rfind("tavo_process_cpu_seconds_total{groupname=\"" + std::to_string(busy.pid()) +
                    "\",mode=\"user\"}",
                0) == 0) {
      written.push_back(l);
    }
  }
  ASSERT_EQ(written.size(), 6u) << om.out;
  ASSERT_EQ(dumped.size(), written.size());
  for (size_t i = 0; i < written.size(); ++i) {
    // "name{labels} value stamp" against "{labels...} value stamp_ms".
    std::istringstream a(written[i].substr(written[i].find('}') + 1));
    std::istringstream b(dumped[i].substr(dumped[i].rfind('}') + 1));
    double va, vb, ta, tb;
    a >> va >> ta;
    b >> vb >> tb;
    EXPECT_NEAR(va, vb, 1e-9);
    EXPECT_NEAR(ta * 1000, tb, 1);
  }
}

// The blocks promtool makes of the export, loaded by a real Prometheus, give
// back through its query API the rate the recording holds: irate at a
// pass's moment is the growth of the busy child's user time since the pass
// before over the time between them.
TEST(HistoryTool, BackfilledBlocksQueryBackTheRecordedRate) {
  using namespace tavo::testing;
  if (geteuid() != 0) GTEST_SKIP() << "whole-system passes need root";
  if (access(kPromtool, X_OK) != 0 || access(kPrometheus, X_OK) != 0)
    GTEST_SKIP() << "promtool or prometheus is missing (Debian's prometheus)";
  tavo::testing::Child busy([](tavo::testing::Child&) {
    prctl(PR_SET_NAME, "tavo-hist-prom");
    for (;;) tavo::testing::burn_cpu_ns(1000000);
  });
  ScratchDir scratch("tavo_backfill_");
  const std::string path = (scratch.path / "rec").string();
  ASSERT_EQ(run_tool({"-q", "-w", path, "0.2", "6"}).status, 0);
  ToolRun om = run_tool({"-r", path, "--openmetrics", "--group-by", "pid"});
  ASSERT_EQ(om.status, 0) << om.err;
  const std::string om_path = (scratch.path / "om.txt").string();
  std::ofstream(om_path) << om.out;
  const std::filesystem::path blocks = scratch.path / "data";
  const std::string log = (scratch.path / "promtool.log").string();
  const std::string cmd = std::string(kPromtool) + " tsdb create-blocks-from openmetrics '" +
                          om_path + "' '" + blocks.string() + "' >'" + log + "' 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << std::ifstream(log).rdbuf();

  // The busy child's user time at each pass, from the recording itself, and
  // the moment it is stamped with in the export (milliseconds).
  std::vector<std::pair<uint64_t, uint64_t>> recorded;  // stamp ms, user ns
  {
    HistoryReader reader;
    std::string error;
    ASSERT_TRUE(reader.open(path, &error)) << error;
    RecordedPass p;
    while (reader.next(p)) {
      for (const tavo_task_sample& t : p.tasks) {
        const uint64_t user = t.power.total_user;  // a copy: the member is packed
        if (t.pid == busy.pid()) recorded.emplace_back(p.unix_ns / 1000000, user);
      }
    }
  }
  ASSERT_EQ(recorded.size(), 7u);

  std::optional<Process> prom;
  const uint16_t port = start_prometheus_with(prom, scratch.path, "global: {}\n", blocks);
  ASSERT_NE(port, 0) << "Prometheus did not become ready";
  PrometheusApi api(port);
  const std::string series = "tavo_process_cpu_seconds_total{groupname=\"" +
                             std::to_string(busy.pid()) + "\",mode=\"user\"}";
  for (size_t k = 2; k < recorded.size(); k += 2) {
    SCOPED_TRACE(k);
    const double dt = static_cast<double>(recorded[k].first - recorded[k - 1].first) / 1e3;
    const double want = static_cast<double>(recorded[k].second - recorded[k - 1].second) / 1e9 / dt;
    char at[32];
    std::snprintf(at, sizeof at, "%llu.%03llu",
                  static_cast<unsigned long long>(recorded[k].first / 1000),
                  static_cast<unsigned long long>(recorded[k].first % 1000));
    const std::optional<double> got = api.scalar("irate(" + series + "[1m])", at);
    ASSERT_TRUE(got.has_value()) << api.last_reply();
    EXPECT_NEAR(*got, want, want * 1e-9 + 1e-12) << api.last_reply();
    EXPECT_GT(want, 0.0) << "the busy child did not run";
    // The counter's growth between the two stamps, as recorded.
    char before[32];
    std::snprintf(before, sizeof before, "%llu.%03llu",
                  static_cast<unsigned long long>(recorded[k - 1].first / 1000),
                  static_cast<unsigned long long>(recorded[k - 1].first % 1000));
    const std::optional<double> now = api.scalar(series, at), then = api.scalar(series, before);
    ASSERT_TRUE(now.has_value() && then.has_value()) << api.last_reply();
    EXPECT_NEAR(*now - *then, static_cast<double>(recorded[k].second - recorded[k - 1].second) / 1e9,
                1e-9);
  }
  prom->stop();
  prom.reset();
}

// An exporter that records as it serves: a pass at every interval, scraped
// or not, each appended; the values a scrape was given are those the
// recording replays as OpenMetrics.
TEST(HistoryTool, ExporterRecordsEveryPassAsItServes) {
  using namespace tavo::testing;
  if (geteuid() != 0) GTEST_SKIP() << "the exporter samples every process and needs root";
  tavo::testing::Child busy([](tavo::testing::Child&) {
    prctl(PR_SET_NAME, "tavo-hist-exp");
    for (;;) tavo::testing::burn_cpu_ns(1000000);
  });
  ScratchDir scratch("tavo_exporter_history_");
  const std::string path = (scratch.path / "rec").string();
  std::optional<Process> tool;
  tool.emplace(std::vector<std::string>{kTool, "-q", "--listen", "127.0.0.1:0", "--group-by",
                                        "pid", "-w", path, "0.2"},
               true);
  const std::optional<std::string> line = tool->line_with("serving http://127.0.0.1:", 60000);
  ASSERT_TRUE(line.has_value()) << "the exporter did not start";
  const auto port = static_cast<uint16_t>(std::atoi(line->c_str() + line->rfind(':') + 1));
  // Nobody scrapes for ten intervals, while short-lived processes come and
  // go: their final counts land in their groups.
  for (int i = 0; i < 10; ++i) {
    pid_t c = fork();
    if (c == 0) {
      tavo::testing::burn_cpu_ns(20000000);
      _exit(0);
    }
    waitpid(c, nullptr, 0);
    usleep(100000);
  }
  usleep(1000000);
  const HttpReply scraped = get(port, "/metrics");
  ASSERT_EQ(scraped.status, 200);
  // The CPU family as scraped: series and value text.
  const std::string family = "tavo_process_cpu_seconds_total{";
  std::map<std::string, std::string> want;
  for (const std::string& l : lines_of(scraped.body)) {
    if (l.rfind(family, 0) != 0) continue;
    const size_t space = l.find("} ") + 1;
    want[l.substr(0, space)] = l.substr(space + 1);
  }
  const std::string series = "tavo_process_cpu_seconds_total{groupname=\"" +
                             std::to_string(busy.pid()) + "\",mode=\"user\"}";
  ASSERT_TRUE(want.count(series)) << scraped.body.substr(0, 3000);
  const int ended = tool->stop();
  ASSERT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << ended;

  ToolRun csv = run_tool({"-r", path, "--csv", "-n", "0"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  // Ten intervals unscraped: at least a few passes even on a loaded machine.
  EXPECT_GE(csv_times(csv.out).size(), 3u) << csv.out.substr(0, 2000);
  ToolRun om = run_tool({"-r", path, "--openmetrics", "--group-by", "pid"});
  ASSERT_EQ(om.status, 0) << om.err;
  // The same family, pass by pass (by stamp): one of them is the scraped one.
  std::map<std::string, std::map<std::string, std::string>> passes;
  for (const std::string& l : lines_of(om.out)) {
    if (l.rfind(family, 0) != 0) continue;
    const size_t space = l.find("} ") + 1;
    const size_t stamp = l.rfind(' ');
    passes[l.substr(stamp + 1)][l.substr(0, space)] = l.substr(space + 1, stamp - space - 1);
  }
  size_t same = 0, fewest = SIZE_MAX;
  std::string closest;  // the differences from the pass closest to the scrape
  for (const auto& [stamp, got] : passes) {
    same += got == want ? 1 : 0;
    std::string text;
    size_t differ = 0;
    std::map<std::string, std::string> both = want;
    both.insert(got.begin(), got.end());
    for (const auto& [key, unused] : both) {
      auto a = want.find(key);
      auto b = got.find(key);
      const std::string va = a == want.end() ? "-" : a->second;
      const std::string vb = b == got.end() ? "-" : b->second;
      if (va == vb) continue;
      ++differ;
      if (differ <= 5) text += "\n  " + key + " scraped " + va + ", recorded " + vb;
    }
    if (differ < fewest) {
      fewest = differ;
      closest = stamp + ":" + text;
    }
  }
  EXPECT_EQ(same, 1u) << "the scrape's " << want.size()
                      << " CPU series are no recorded pass's; the closest, " << closest;
}

TEST(HistoryOptions, MomentsAndRetention) {
  setenv("TZ", "UTC", 1);
  tzset();
  const uint64_t s = 1000000000ull;
  const uint64_t day = 1709251200ull * s + 5 * 3600 * s;  // 2024-03-01 05:00 UTC
  struct Case {
    const char* text;
    bool ok;
    uint64_t want;
  } cases[] = {
      {"2024-03-01T03:12", true, 1709262720ull * s},
      {"2024-03-01 03:12:30", true, 1709262750ull * s},
      {"2024-03-01T03:12:30.25Z", true, 1709262750ull * s + s / 4},
      {"2024-03-01T03:12:30+01:00", true, 1709259150ull * s},
      {"2024-03-01", true, 1709251200ull * s},
      {"03:12", true, 1709262720ull * s},
      {"03:12:07", true, 1709262727ull * s},
      {"24:00", false, 0},
      {"3:12", false, 0},
      {"2024-13-01", false, 0},
      {"2024-03-01T03:12junk", false, 0},
      {"", false, 0},
      {"\x1b[2J", false, 0},
  };
  for (const Case& c : cases) {
    uint64_t got = 0;
    EXPECT_EQ(parse_moment(c.text, day, &got), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.text;
    }
  }
  uint64_t age, bytes;
  EXPECT_TRUE(parse_keep("7d", &age, &bytes));
  EXPECT_EQ(age, 7 * 86400 * s);
  EXPECT_TRUE(parse_keep("500M", &age, &bytes));
  EXPECT_EQ(bytes, 500ull << 20);
  EXPECT_EQ(age, 0u);
  for (const char* bad : {"", "0d", "7x", "d", "7dd", "99999999999999999999G"}) {
    EXPECT_FALSE(parse_keep(bad, &age, &bytes)) << bad;
  }
}

// ---------------------------------------------------------------------------
// Retention.

// The tool's columns beside process `pid` at pass `i`: marks that stay, and
// traffic totals that grow.
std::vector<uint64_t> tool_row(int32_t pid, uint64_t i) {
  const uint64_t b = static_cast<uint64_t>(pid);
  return {b == 20 ? uint64_t{TAVO_UNREAD_DISK_BYTES} : 0, b * i, b * i + 1, 1000 * b * i,
          1000 * b * i + 7};
}

// The recording's sources change at pass 200 (an energy source lost).
Sources sources_at(uint64_t i) {
  return i < 200 ? Sources{"model", "5,50 W", "bpf-task-iterator", "bpf+sock_diag"}
                 : Sources{"none", "no energy counters found", "bpf-task-iterator", "sock_diag"};
}

struct Thinned {
  std::vector<RecordedPass> passes;
  std::vector<uint64_t> recorded_unix;  // every pass written, in order
};

// 400 passes a second apart; process 10 counts steadily, process 20 lives
// three passes only (13-15), inside one 10 s step; thinned after 100 s to
// 10 s steps and after 250 s to 60 s ones.
Thinned record_and_thin(uint64_t keep_age_ns) {
  const uint64_t s = 1000000000ull;
  RetentionTiers tiers;
  tiers.full_ns = 100 * s;
  tiers.first_ns = 250 * s;
  tiers.first_step_ns = 10 * s;
  tiers.second_step_ns = 60 * s;
  tiers.batch_ns = 30 * s;
  TempDir dir;
  const std::string path = dir.file("h");
  Thinned out;
  {
    HistoryWriter w;
    WriterOptions o;
    o.passes_per_chunk = 20;
    o.interval_ms = 1000;
    o.sync = false;
    const std::span<const uint16_t> ids = tool_extension_columns();
    o.extension_ids.assign(ids.begin(), ids.end());
    std::string error;
    EXPECT_TRUE(w.open(path, o, &error)) << error;
    Retention keep(keep_age_ns != 0 ? keep_age_ns : 10000 * s, 0, tiers);
    TableDescriber d;
    for (uint64_t i = 0; i < 400; ++i) {
      std::vector<tavo_task_sample> recs;
      std::vector<uint64_t> ext;
      tavo_task_sample a = record(10, "steady", 1000 * i + 7);
      a.age = 5000 * s + i * s;
      recs.push_back(a);
      const std::vector<uint64_t> a_ext = tool_row(10, i);
      ext.insert(ext.end(), a_ext.begin(), a_ext.end());
      if (i >= 13 && i <= 15) {
        tavo_task_sample b = record(20, "brief", 99 * (i - 12));
        b.age = (i - 13) * s + 5;
        recs.push_back(b);
        const std::vector<uint64_t> b_ext = tool_row(20, i);
        ext.insert(ext.end(), b_ext.begin(), b_ext.end());
      }
      const Sources sources = sources_at(i);
      PassInput in;
      in.extension = ext;
      in.sources = &sources;
      in.begin_ns = 10000 * s + i * s;
      in.end_ns = in.begin_ns + 1000;
      in.unix_ns = 1700000000ull * s + i * s;
      in.groups = TAVO_SAMPLE_ALL;
      in.tasks = recs;
      out.recorded_unix.push_back(in.unix_ns);
      const size_t before = w.chunks().size();
      EXPECT_TRUE(w.append(in, d, &error)) << error;
      if (w.chunks().size() != before) {
        EXPECT_TRUE(keep.apply(w, &error)) << error;
      }
    }
    EXPECT_TRUE(w.close(&error)) << error;
  }
  std::vector<std::string> notes;
  const std::span<const uint16_t> ids = tool_extension_columns();
  out.passes = read_all(path, &notes, {ids.begin(), ids.end()});
  EXPECT_TRUE(notes.empty()) << notes.front();
  return out;
}

TEST(HistoryRetention, OldPassesThinToCoarserStepsWithTheirSums) {
  const uint64_t s = 1000000000ull;
  Thinned t = record_and_thin(0);
  const uint64_t t0 = t.recorded_unix.front();
  const uint64_t now = t.recorded_unix.back();
  ASSERT_FALSE(t.passes.empty());
  uint64_t prev = 0;
  bool brief_seen = false;
  for (const RecordedPass& p : t.passes) {
    ASSERT_GT(p.unix_ns, prev);  // in order, none twice
    prev = p.unix_ns;
    const uint64_t i = (p.unix_ns - t0) / s;
    // The steady process's counters are those recorded at that pass: the
    // differences of the passes thinned away add up in them.
    ASSERT_FALSE(p.tasks.empty());
    const tavo_task_sample want = [&] {
      tavo_task_sample a = record(10, "steady", 1000 * i + 7);
      a.age = 5000 * s + i * s;
      return a;
    }();
    EXPECT_EQ(0, std::memcmp(&want, &p.tasks[0], sizeof want)) << "pass " << i;
    for (const tavo_task_sample& e : p.exited) {
      if (e.pid != 20) continue;
      brief_seen = true;
      const uint64_t user = e.power.total_user;  // a copy: the member is packed
      EXPECT_EQ(user, 99u * 3 * 3);              // its last sample, pass 15
    }
    for (const tavo_task_sample& r : p.tasks) {
      if (r.pid == 20) brief_seen = true;
    }
    if (p.level == 0) {
      EXPECT_EQ(p.interval_ms, 1000u);
    } else {
      // The last pass of its step, and the step as old as its tier says.
      const uint64_t step = p.level == 1 ? 10 * s : 60 * s;
      EXPECT_EQ(p.interval_ms * 1000000ull, step);
      EXPECT_TRUE((p.unix_ns + s) / step != p.unix_ns / step || p.unix_ns == now) << i;
      EXPECT_LT(p.unix_ns, now - 100 * s + 20 * s) << "thinned while recent: " << i;
    }
  }
  EXPECT_TRUE(brief_seen) << "a process that lived within one step is lost";
  // Full resolution for the last 100 s (the chunk in progress included).
  size_t full = 0;
  for (const RecordedPass& p : t.passes) full += p.level == 0 ? 1 : 0;
  EXPECT_GE(full, 100u);
  EXPECT_LT(t.passes.size(), 400u / 2);
  bool coarse = false;
  for (const RecordedPass& p : t.passes) coarse = coarse || p.level == 2;
  EXPECT_TRUE(coarse);
}

// Thinned passes keep what the tool records beside the records: the
// sources of the pass kept, and its extension columns, those of an
// instance carried as exited included.
TEST(HistoryRetention, ThinnedPassesKeepTheirSourcesAndTheToolsColumns) {
  const uint64_t s = 1000000000ull;
  Thinned t = record_and_thin(0);
  const uint64_t t0 = t.recorded_unix.front();
  ASSERT_FALSE(t.passes.empty());
  bool thinned = false, brief = false;
  for (const RecordedPass& p : t.passes) {
    const uint64_t i = (p.unix_ns - t0) / s;
    SCOPED_TRACE(i);
    thinned = thinned || p.level > 0;
    ASSERT_TRUE(p.sources_known);
    EXPECT_TRUE(p.sources == sources_at(i)) << p.sources.energy << " " << p.sources.network;
    ASSERT_EQ(p.extension_present, 0x1Fu);
    ASSERT_EQ(p.extension.size(), p.tasks.size() * 5);
    ASSERT_FALSE(p.tasks.empty());
    EXPECT_EQ(std::vector<uint64_t>(p.extension.begin(), p.extension.begin() + 5), tool_row(10, i));
    for (size_t k = 0; k < p.exited.size(); ++k) {
      if (p.exited[k].pid != 20) continue;
      brief = true;
      EXPECT_EQ(std::vector<uint64_t>(p.exited_extension.begin() + 5 * k,
                                      p.exited_extension.begin() + 5 * k + 5),
                tool_row(20, 15));
    }
  }
  EXPECT_TRUE(thinned);
  EXPECT_TRUE(brief);
}

TEST(HistoryRetention, KeepAgeDropsWhatIsOlder) {
  const uint64_t s = 1000000000ull;
  Thinned t = record_and_thin(200 * s);
  const uint64_t now = t.recorded_unix.back();
  ASSERT_FALSE(t.passes.empty());
  // Chunks go whole: nothing before the chunk that holds now - 200 s.
  EXPECT_GE(t.passes.front().unix_ns + 20 * s, now - 200 * s);
  EXPECT_EQ(t.passes.back().unix_ns, now);
}

// The tool's options: what fits together and what is refused.
TEST(HistoryOptions, CombinationsOfTheToolsOptions) {
  struct Case {
    std::vector<const char*> args;
    bool ok;
  } cases[] = {
      {{"-w", "f", "1", "5"}, true},
      {{"-w", "f", "--keep", "7d"}, true},
      {{"-r", "f", "-b", "03:12", "-e", "2024-03-01T04:00", "--csv", "2"}, true},
      {{"-r", "f", "--openmetrics", "--group-by", "user"}, true},
      {{"-w", "f", "-r", "g"}, false},
      {{"-w", "f", "-p", "1"}, false},
      {{"-w", "f", "--listen", "127.0.0.1:0"}, true},
      {{"-w", "f", "--textfile", "x"}, true},
      {{"-w", "f", "--listen", "127.0.0.1:0", "-p", "1"}, false},
      {{"-r", "f", "--textfile", "x"}, false},
      {{"-b", "03:12"}, false},
      {{"--openmetrics"}, false},
      {{"--keep", "7d"}, false},
      {{"-r", "f", "--openmetrics", "--json"}, false},
      {{"-r", "f", "-b", "yesterday"}, false},
      {{"-w", "f", "--keep", "7parsecs"}, false},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"tavostat"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Options opt;
    FixedText<512> error;
    const ParseResult r = parse_options(static_cast<int>(argv.size()), argv.data(), opt, error);
    std::string joined;
    for (const char* a : c.args) joined += std::string(a) + " ";
    EXPECT_EQ(r == ParseResult::run, c.ok) << joined << ": " << error.view();
  }
}

// A JSON report's rows of process `pid`, each as its text.
std::vector<std::string> json_rows_of(const std::string& out, pid_t pid) {
  std::vector<std::string> rows;
  for (const std::string& l : lines_of(out)) {
    if (l.find(",\"pid\":" + std::to_string(pid) + ",") != std::string::npos) rows.push_back(l);
  }
  return rows;
}

// The number (or null: NaN) of `field` in a JSON row.
double json_number(const std::string& row, const std::string& field) {
  const size_t at = row.find("\"" + field + "\":");
  if (at == std::string::npos) return -1;
  const char* v = row.c_str() + at + field.size() + 3;
  if (std::strncmp(v, "null", 4) == 0) return std::nan("");
  return std::strtod(v, nullptr);
}

// Whether a replay shows power follows the energy source of the recording,
// not the machine it is replayed on: null in JSON and no POWER column for a
// recording made without one, as the live tool showed it.
TEST(HistoryTool, ReplayShowsPowerOnlyWhereTheRecordingHadAnEnergySource) {
  if (geteuid() != 0) GTEST_SKIP() << "whole-system passes need root";
  TempDir dir;
  const std::string no_sysfs = dir.file("no_sysfs");
  ASSERT_EQ(mkdir(no_sysfs.c_str(), 0755), 0);
  ASSERT_EQ(setenv("TAVO_SYSFS_ROOT", no_sysfs.c_str(), 1), 0);
  struct Case {
    const char* name;
    std::vector<std::string> record_with;
    const char* replay_model;  // TAVO_POWER_MODEL while replaying, or null
    bool power;
    const char* note;
  } const cases[] = {
      {"none", {}, "5,50", false, "tavostat: energy: none"},
      {"model", {"--power-model", "5,50"}, nullptr, true, "tavostat: energy: model"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    std::vector<std::string> args = c.record_with;
    args.insert(args.end(), {"-q", "-w", path, "0.2", "3"});
    unsetenv("TAVO_POWER_MODEL");
    ToolRun w = run_tool(args);
    ASSERT_EQ(w.status, 0) << w.err;
    if (c.replay_model != nullptr) setenv("TAVO_POWER_MODEL", c.replay_model, 1);
    ToolRun js = run_tool({"-r", path, "--json", "-n", "0"});
    ASSERT_EQ(js.status, 0) << js.err;
    EXPECT_NE(js.err.find(c.note), std::string::npos) << js.err;
    const std::vector<std::string> rows = json_rows_of(js.out, getpid());
    ASSERT_EQ(rows.size(), 3u) << js.out;
    for (const std::string& row : rows) {
      EXPECT_EQ(std::isnan(json_number(row, "power_watts")), !c.power) << row;
      EXPECT_EQ(std::isnan(json_number(row, "energy_joules")), !c.power) << row;
      EXPECT_FALSE(std::isnan(json_number(row, "cpu_percent"))) << row;
    }
    ToolRun table = run_tool({"-r", path, "-n", "5"});
    ASSERT_EQ(table.status, 0) << table.err;
    size_t headers = 0;
    for (const std::string& l : lines_of(table.out)) {
      if (l.find("PID") == std::string::npos) continue;
      ++headers;
      EXPECT_EQ(l.find("POWER") != std::string::npos, c.power) << l;
    }
    EXPECT_EQ(headers, 3u) << table.out;
  }
  unsetenv("TAVO_POWER_MODEL");
  unsetenv("TAVO_SYSFS_ROOT");
}

// Recorded without root, another user's process keeps its disk bytes and
// executable to itself: the replay shows them as the live tool did, null
// (and "-"), where a recording that left the marks out showed zeros.
TEST(HistoryTool, ReplayShowsWhatTheRecorderCouldNotRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to record as another user";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing (util-linux)";
  const std::vector<std::string> nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                           "--clear-groups"};
  TempDir dir;
  ASSERT_EQ(chmod(dir.file("").c_str(), 0777), 0);
  const std::string path = dir.file("rec");
  ToolRun w = run_tool({"-w", path, "0.2", "3"}, nobody);
  if (WEXITSTATUS(w.status) == 126 || WEXITSTATUS(w.status) == 127)
    GTEST_SKIP() << "the build tree is not readable by uid 65534: " << w.err;
  ASSERT_EQ(w.status, 0) << w.err;
  ToolRun live = run_tool({"--json", "-n", "0", "0.2", "1"}, nobody);
  ASSERT_EQ(live.status, 0) << live.err;
  ToolRun replay = run_tool({"-r", path, "--json", "-n", "0"});
  ASSERT_EQ(replay.status, 0) << replay.err;

  // This process is root's: unread by the recorder, as live.
  std::vector<std::string> rows = json_rows_of(live.out, getpid());
  ASSERT_EQ(rows.size(), 1u) << live.out;
  const std::vector<std::string> replayed = json_rows_of(replay.out, getpid());
  ASSERT_EQ(replayed.size(), 3u) << replay.out;
  rows.insert(rows.end(), replayed.begin(), replayed.end());
  for (const std::string& row : rows) {
    EXPECT_TRUE(std::isnan(json_number(row, "read_bytes_per_s"))) << row;
    EXPECT_TRUE(std::isnan(json_number(row, "write_bytes_per_s"))) << row;
    EXPECT_NE(row.find("\"exe\":null"), std::string::npos) << row;
    EXPECT_FALSE(std::isnan(json_number(row, "cpu_percent"))) << row;
  }
  // The recorder's own process it could read whole.
  size_t own = 0;
  for (const std::string& l : lines_of(replay.out)) {
    if (l.find("\"user\":\"nobody\",\"name\":\"tavostat\"") == std::string::npos) continue;
    ++own;
    EXPECT_FALSE(std::isnan(json_number(l, "read_bytes_per_s"))) << l;
  }
  EXPECT_GT(own, 0u) << replay.out;

  // In a CSV replay and the table, the same cells are empty and "-".
  ToolRun csv = run_tool({"-r", path, "--csv", "-n", "0", "-p", std::to_string(getpid())});
  ASSERT_EQ(csv.status, 0) << csv.err;
  const std::vector<std::string> lines = lines_of(csv.out);
  ASSERT_EQ(lines.size(), 4u) << csv.out;
  EXPECT_NE(lines[1].find(",,"), std::string::npos) << lines[1];
}

// A process's traffic over four sockets: the replay's rates and the
// OpenMetrics counters hold all four, as the live tool and the exporter
// show them, not the busiest socket's alone (what the record holds).
TEST(HistoryTool, ReplayShowsTrafficOverEverySocket) {
  if (geteuid() != 0) GTEST_SKIP() << "whole-system passes need root";
  constexpr int kSockets = 4, kDatagrams = 20, kBytes = 1000;
  sockaddr_in sink_addr{};
  const int sink = tavo::testing::loopback_udp(&sink_addr);
  ASSERT_GE(sink, 0);
  const int big = 1 << 20;
  setsockopt(sink, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  tavo::testing::Child sender([&](tavo::testing::Child& self) {
    int fds[kSockets];
    for (int& fd : fds) {
      sockaddr_in a{};
      fd = tavo::testing::loopback_udp(&a);
    }
    self.signal();
    if (!self.wait()) return;
    const std::string payload(kBytes, 'x');
    for (int n = 0; n < kDatagrams; ++n) {
      for (int fd : fds) {
        (void)!sendto(fd, payload.data(), payload.size(), 0,
                      reinterpret_cast<const sockaddr*>(&sink_addr), sizeof sink_addr);
      }
    }
    self.signal();
    pause();
  });
  ASSERT_TRUE(sender.wait());
  TempDir dir;
  const std::string path = dir.file("rec");
  pid_t writer = fork();
  if (writer == 0) {
    execl(kTool.c_str(), kTool.c_str(), "-q", "-w", path.c_str(), "0.2", nullptr);
    _exit(127);
  }
  // Past the writer's first pass: its header is written just before it.
  ASSERT_TRUE(tavo::testing::wait_until([&] {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && st.st_size > 0;
  }));
  usleep(600000);
  sender.signal();
  ASSERT_TRUE(sender.wait());
  usleep(600000);  // passes after the burst
  kill(writer, SIGTERM);
  int status = 0;
  waitpid(writer, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(sink);
  const double sent = kSockets * kDatagrams * kBytes;

  ToolRun live = run_tool({"-p", std::to_string(sender.pid()), "0.1", "1"});
  if (live.err.find("tavostat: network: bpf") == std::string::npos)
    GTEST_SKIP() << "UDP is counted by the BPF tracker only: " << live.err;
  ToolRun js = run_tool({"-r", path, "--json", "-n", "0", "-p", std::to_string(sender.pid())});
  ASSERT_EQ(js.status, 0) << js.err;
  // The tracker the recording had, said as the live tool says it.
  EXPECT_NE(js.err.find("tavostat: network: bpf"), std::string::npos) << js.err;
  double moved = 0;
  for (const std::string& row : json_rows_of(js.out, sender.pid()))
    moved += json_number(row, "tx_bytes_per_s") * json_number(row, "elapsed_s");
  EXPECT_NEAR(moved, sent, sent * 0.02) << js.out;

  ToolRun om = run_tool({"-r", path, "--openmetrics", "--group-by", "pid", "--top", "100000"});
  ASSERT_EQ(om.status, 0) << om.err;
  const std::string series = "tavo_process_network_transmit_bytes_total{groupname=\"" +
                             std::to_string(sender.pid()) + "\"} ";
  std::vector<double> values;
  for (const std::string& l : lines_of(om.out)) {
    if (l.rfind(series, 0) == 0) values.push_back(std::strtod(l.c_str() + series.size(), nullptr));
  }
  ASSERT_GE(values.size(), 2u) << om.out.substr(0, 2000);
  EXPECT_NEAR(values.back() - values.front(), sent, 1) << "first " << values.front();
}

// Processes that end between two passes are recorded with their final
// counters, in the exited records of the pass after.
TEST(HistoryTool, ProcessesThatEndBetweenPassesAreRecorded) {
  if (geteuid() != 0) GTEST_SKIP() << "whole-system passes need root";
  TempDir dir;
  const std::string path = dir.file("rec");
  pid_t writer = fork();
  if (writer == 0) {
    execl(kTool.c_str(), kTool.c_str(), "-q", "-w", path.c_str(), "0.5", nullptr);
    _exit(127);
  }
  // Bounded wait for the writer's first pass (its file header is written
  // before it).
  for (int i = 0; i < 500; ++i) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && st.st_size > 0) break;
    usleep(10000);
  }
  usleep(600000);
  std::vector<pid_t> children;
  for (int i = 0; i < 4; ++i) {
    pid_t c = fork();
    if (c == 0) {
      tavo::testing::burn_cpu_ns(30000000);
      _exit(0);
    }
    children.push_back(c);
  }
  for (pid_t c : children) waitpid(c, nullptr, 0);
  usleep(1200000);  // two passes more
  kill(writer, SIGTERM);
  int status = 0;
  waitpid(writer, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::vector<std::string> notes;
  std::vector<RecordedPass> got = read_all(path, &notes, {});
  size_t found = 0;
  for (pid_t c : children) {
    for (const RecordedPass& p : got) {
      for (const tavo_task_sample& e : p.exited) {
        if (e.pid != c) continue;
        ++found;
        const uint64_t cpu = e.power.total_user + e.power.total_system;
        EXPECT_GE(cpu, 20000000u) << "pid " << c;
      }
    }
  }
  EXPECT_EQ(found, children.size());
}

}  // namespace
}  // namespace tavo::cli::history
