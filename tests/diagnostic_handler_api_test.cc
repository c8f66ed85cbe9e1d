// The diagnostic handler through the public interface: where the library's
// per-process messages go, and that the default stays standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tavosample.h"

namespace {

// A pid that names no process: a child that has been reaped.
int32_t gone_pid() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return static_cast<int32_t>(child);
}

// Standard error of this process, read back after `body` runs.
template <typename F>
std::string stderr_of(F body) {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  int saved = dup(2);
  dup2(fds[1], 2);
  body();
  dup2(saved, 2);
  close(saved);
  close(fds[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  return text;
}

struct collected {
  std::vector<std::string> texts;
  bool nul_terminated = true;
};

void collect(const char* text, size_t length, void* context) {
  auto* c = static_cast<collected*>(context);
  c->texts.emplace_back(text, length);
  c->nul_terminated = c->nul_terminated && text[length] == '\0';
}

void ignore(const char*, size_t, void*) {}

// A handler that samples again from inside the handler must not deadlock.
void sample_again(const char* text, size_t length, void* context) {
  collect(text, length, context);
  auto* c = static_cast<collected*>(context);
  if (c->texts.size() == 1) {
    tavo_task_sample rec;
    (void)tavo_sample_pid(gone_pid(), &rec, 0, TAVO_SAMPLE_NAME);
  }
}

TEST(DiagnosticHandler, TakesMessagesAndRestoresStandardError) {
  const int32_t pid = gone_pid();
  const std::string expected = "proc_pidpath " + std::to_string(pid) + " failed(4294967295)\n";
  tavo_task_sample rec;

  std::string before =
      stderr_of([&] { EXPECT_EQ(tavo_sample_pid(pid, &rec, 0, TAVO_SAMPLE_NAME), -1); });
  EXPECT_EQ(before, expected);

  collected got;
  tavo_set_diagnostic_handler(collect, &got);
  std::string during =
      stderr_of([&] { EXPECT_EQ(tavo_sample_pid(pid, &rec, 0, TAVO_SAMPLE_NAME), -1); });
  EXPECT_EQ(during, "");
  ASSERT_EQ(got.texts.size(), 1u);
  EXPECT_EQ(got.texts[0], expected);
  EXPECT_TRUE(got.nul_terminated);

  tavo_set_diagnostic_handler(ignore, nullptr);
  EXPECT_EQ(stderr_of([&] { (void)tavo_sample_pid(pid, &rec, 0, TAVO_SAMPLE_NAME); }), "");

  tavo_set_diagnostic_handler(nullptr, nullptr);
  EXPECT_EQ(stderr_of([&] { (void)tavo_sample_pid(pid, &rec, 0, TAVO_SAMPLE_NAME); }), expected);
}

TEST(DiagnosticHandler, MayCallTheLibrary) {
  collected got;
  tavo_set_diagnostic_handler(sample_again, &got);
  tavo_task_sample rec;
  EXPECT_EQ(tavo_sample_pid(gone_pid(), &rec, 0, TAVO_SAMPLE_NAME), -1);
  tavo_set_diagnostic_handler(nullptr, nullptr);
  EXPECT_EQ(got.texts.size(), 2u);
}

}  // namespace
