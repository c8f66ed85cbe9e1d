// The HTTP side of --listen, on libmicrohttpd: GET or HEAD of /metrics and of
// / (a page with a link), nothing else. One thread serves every connection in
// turn, so scrapes never overlap; who holds a connection, and for how long,
// is the gate's to say (connection_gate.h).
#ifndef TAVO_CLI_EXPORTER_HTTP_SERVER_H
#define TAVO_CLI_EXPORTER_HTTP_SERVER_H

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "exporter/connection_gate.h"
#include "exporter/door_note.h"
#include "exporter/metrics_source.h"
#include "text_buffer.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace tavo::cli::exporter {

struct HttpLimits {
  GateLimits gate;
  unsigned idle_timeout_s = 60;       // a kept connection silent this long is closed
  size_t request_memory = 16 * 1024;  // bytes per connection: bounds the headers
};

class HttpServer {
 public:
  // `quiet` leaves standard error alone about connections turned away.
  HttpServer(MetricsSource& source, bool quiet, HttpLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds HOST:PORT (a name, an IPv4 address, or an IPv6 address in
  // brackets; an empty host is every IPv4 address; port 0 picks a free one)
  // and starts serving. On failure writes the reason to `error`.
  bool start(std::string_view host_port, TextBuffer& error);
  // The bound address as "HOST:PORT", once started.
  const std::string& bound() const { return bound_; }

 private:
  struct Hooks;
  void serve();
  void close_fd(int fd, TurnedAway why);

  MetricsSource& source_;
  HttpLimits limits_;
  ConnectionGate gate_;
  DoorNote note_;
  // The library's own messages (one per connection it drops, among others),
  // rate-limited apart so that they do not hide what the gate did.
  DoorNote library_note_;
  MHD_Daemon* daemon_ = nullptr;
  int wake_fd_ = -1;
  std::atomic<bool> stopping_{false};
  bool serving_ = false;  // the library's messages go to the note, not straight out
  std::thread thread_;
  std::string bound_;
};

}  // namespace tavo::cli::exporter

#endif
