#include "exporter/http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <new>
#include <string>

#include "escape.h"
#include "exporter/listen_address.h"

namespace tavo::cli::exporter {
namespace {

constexpr std::string_view kIndexPage =
    "<!DOCTYPE html>\n<html><head><title>tavostat</title></head>\n"
    "<body><h1>tavostat</h1><p><a href=\"/metrics\">Metrics</a></p></body></html>\n";

MHD_Result send(MHD_Connection* c, unsigned status, std::string_view body, std::string_view type,
                const char* allow = nullptr) {
  MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                    MHD_RESPMEM_MUST_COPY);
  if (r == nullptr) return MHD_NO;
  std::string t(type);
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, t.c_str());
  if (allow != nullptr) MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, allow);
  MHD_Result ok = MHD_queue_response(c, status, r);
  MHD_destroy_response(r);
  return ok;
}

constexpr std::string_view kPlain = "text/plain; charset=utf-8";

// The whole handler runs inside libmicrohttpd's thread: nothing may throw
// out of it.
MHD_Result handle(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                  const char*, size_t* upload_size, void** con_cls) noexcept {
  try {
    auto* source = static_cast<MetricsSource*>(cls);
    if (*con_cls == nullptr) {
      *con_cls = source;  // marks the request as answered
      // Answer before any body arrives: no request here has one.
      std::string_view m = method != nullptr ? method : "";
      if (m != MHD_HTTP_METHOD_GET && m != MHD_HTTP_METHOD_HEAD)
        return send(c, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD\n", kPlain, "GET, HEAD");
      const char* length =
          MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
      const char* chunked =
          MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING);
      if ((length != nullptr && std::strcmp(length, "0") != 0) || chunked != nullptr)
        return send(c, MHD_HTTP_CONTENT_TOO_LARGE, "no request body allowed\n", kPlain);
      std::string_view path = url != nullptr ? url : "";
      if (path == "/") return send(c, MHD_HTTP_OK, kIndexPage, "text/html; charset=utf-8");
      if (path != "/metrics")
        return send(c, MHD_HTTP_NOT_FOUND, "not found: see /metrics\n", kPlain);
      const char* accept = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT);
      ExpositionFormat format = negotiate(accept != nullptr ? accept : "");
      std::string body;
      source->scrape(format, body);
      return send(c, MHD_HTTP_OK, body, content_type(format));
    }
    *upload_size = 0;  // a body we already refused
    return MHD_YES;
  } catch (...) {
    return MHD_NO;  // drops the connection
  }
}

}  // namespace

HttpServer::HttpServer(MetricsSource& source, HttpLimits limits)
    : source_(source), limits_(limits) {}

HttpServer::~HttpServer() {
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
}

bool HttpServer::start(std::string_view host_port, TextBuffer& error) {
  auto fail = [&](std::string_view what) {
    error.clear();
    error.put(what);
    error.put(": '");
    append_terminal(error, host_port);
    error.put('\'');
    return false;
  };
  std::string_view host_view;
  uint16_t port = 0;
  if (!split_host_port(host_port, &host_view, &port))
    return fail("--listen takes HOST:PORT, with an IPv6 address in brackets");
  std::string host(host_view.empty() ? "0.0.0.0" : host_view);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr)
    return fail("cannot resolve the address to listen on");
  sockaddr_storage addr{};
  std::memcpy(&addr, found->ai_addr, found->ai_addrlen);
  bool v6 = found->ai_family == AF_INET6;
  freeaddrinfo(found);

  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | MHD_USE_ERROR_LOG;
  if (v6) flags |= MHD_USE_IPv6;
  daemon_ = MHD_start_daemon(flags, port, nullptr, nullptr, &handle, &source_, MHD_OPTION_SOCK_ADDR,
                             reinterpret_cast<sockaddr*>(&addr), MHD_OPTION_CONNECTION_LIMIT,
                             limits_.connections, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
                             limits_.connections_per_ip, MHD_OPTION_CONNECTION_TIMEOUT,
                             limits_.idle_timeout_s, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
                             limits_.request_memory, MHD_OPTION_END);
  if (daemon_ == nullptr) return fail("cannot listen (address in use, or not this host's?)");
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  uint16_t bound_port = info != nullptr ? info->port : port;
  bound_ = v6 ? "[" + host + "]:" : host + ":";
  bound_ += std::to_string(bound_port);
  return true;
}

}  // namespace tavo::cli::exporter
