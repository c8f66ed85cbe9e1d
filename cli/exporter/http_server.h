// The HTTP side of --listen, on libmicrohttpd: GET or HEAD of /metrics and of
// / (a page with a link), nothing else. One thread serves every connection in
// turn, so scrapes never overlap; requests are bounded in header size, idle
// time and number of connections.
#ifndef TAVO_CLI_EXPORTER_HTTP_SERVER_H
#define TAVO_CLI_EXPORTER_HTTP_SERVER_H

#include <cstdint>
#include <string>
#include <string_view>

#include "exporter/metrics_source.h"
#include "text_buffer.h"

struct MHD_Daemon;

namespace tavo::cli::exporter {

struct HttpLimits {
  unsigned connections = 16;  // open at once, in all
  unsigned connections_per_ip = 8;
  unsigned idle_timeout_s = 10;       // a connection silent this long is closed
  size_t request_memory = 16 * 1024;  // bytes per connection: bounds the headers
};

class HttpServer {
 public:
  explicit HttpServer(MetricsSource& source, HttpLimits limits = {});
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
  MetricsSource& source_;
  HttpLimits limits_;
  MHD_Daemon* daemon_ = nullptr;
  std::string bound_;
};

}  // namespace tavo::cli::exporter

#endif
