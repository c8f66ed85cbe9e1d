#include "exporter/http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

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

uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// A request this server refuses before reading further: a method other
// than GET or HEAD, or one with a body. Its answer closes the connection.
MHD_Result refuse_early(MHD_Connection* c, std::string_view method, bool* refused) {
  *refused = true;
  if (method != MHD_HTTP_METHOD_GET && method != MHD_HTTP_METHOD_HEAD)
    return send(c, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD\n", kPlain, "GET, HEAD");
  const char* length =
      MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  const char* chunked =
      MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING);
  if ((length != nullptr && std::strcmp(length, "0") != 0) || chunked != nullptr)
    return send(c, MHD_HTTP_CONTENT_TOO_LARGE, "no request body allowed\n", kPlain);
  *refused = false;
  return MHD_YES;
}

MHD_Result answer(MetricsSource& source, MHD_Connection* c, const char* url) {
  std::string_view path = url != nullptr ? url : "";
  if (path == "/") return send(c, MHD_HTTP_OK, kIndexPage, "text/html; charset=utf-8");
  if (path != "/metrics") return send(c, MHD_HTTP_NOT_FOUND, "not found: see /metrics\n", kPlain);
  const char* accept = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT);
  ExpositionFormat format = negotiate(accept != nullptr ? accept : "");
  std::string body;
  source.scrape(format, body);
  return send(c, MHD_HTTP_OK, body, content_type(format));
}

// What a request's context points at between the handler's calls.
char request_read = 0;      // headers whole, waiting for the end of the request
char request_answered = 0;  // a response is queued

}  // namespace

// libmicrohttpd's callbacks, all run on the serving thread (or on the one
// that starts and stops the daemon, while that thread is not running).
struct HttpServer::Hooks {
  static MHD_Result accept_policy(void* cls, const sockaddr* addr, socklen_t len) noexcept {
    auto* self = static_cast<HttpServer*>(cls);
    int evict = -1;
    uint64_t now = monotonic_ns();
    if (!self->gate_.arrive(peer_key(addr, len), now, &evict)) {
      try {
        self->note_.turned_away(TurnedAway::full, addr, now);
      } catch (...) {
      }
      return MHD_NO;  // closed at once
    }
    if (evict >= 0) self->close_fd(evict, TurnedAway::evicted);
    return MHD_YES;
  }

  static void connection_event(void* cls, MHD_Connection* c, void**,
                               MHD_ConnectionNotificationCode code) noexcept {
    auto* self = static_cast<HttpServer*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      self->gate_.closed(c);
      return;
    }
    const MHD_ConnectionInfo* fd = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    const MHD_ConnectionInfo* addr = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    const sockaddr* peer = addr != nullptr ? addr->client_addr : nullptr;
    socklen_t len = peer == nullptr               ? 0
                    : peer->sa_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                  : sizeof(sockaddr_in);
    try {
      self->gate_.opened(c, fd != nullptr ? fd->connect_fd : -1, peer_key(peer, len),
                         monotonic_ns());
    } catch (...) {
      // Out of memory: the connection goes uncounted, and so unbounded by
      // the deadline; libmicrohttpd's own limits still hold it.
    }
  }

  static void* request_line(void* cls, const char*, MHD_Connection* c) noexcept {
    static_cast<HttpServer*>(cls)->gate_.request_began(c, monotonic_ns());
    return nullptr;
  }

  static void request_done(void* cls, MHD_Connection* c, void**,
                           MHD_RequestTerminationCode) noexcept {
    static_cast<HttpServer*>(cls)->gate_.answered(c, monotonic_ns());
  }

  // The first call has the headers; answering there would make the library
  // close the connection after it, so a kept connection is answered on the
  // second, once the (empty) request is whole.
  static MHD_Result handle(void* cls, MHD_Connection* c, const char* url, const char* method,
                           const char*, const char*, size_t* upload_size, void** con_cls) noexcept {
    auto* self = static_cast<HttpServer*>(cls);
    try {
      if (*con_cls == nullptr) {
        self->gate_.request_whole(c, monotonic_ns());
        bool refused = false;
        MHD_Result r = refuse_early(c, method != nullptr ? method : "", &refused);
        *con_cls = refused ? &request_answered : &request_read;
        return r;
      }
      if (*con_cls == &request_read && *upload_size == 0) {
        *con_cls = &request_answered;
        return answer(self->source_, c, url);
      }
      *upload_size = 0;  // a body we already refused
      return MHD_YES;
    } catch (...) {
      return MHD_NO;  // drops the connection
    }
  }

  static void log(void* cls, const char* fmt, va_list ap) noexcept {
    auto* self = static_cast<HttpServer*>(cls);
    char buf[512];
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    if (n < 0) return;
    std::string_view text(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
    if (!self->serving_) return;  // start() says why it failed in its own words
    try {
      self->library_note_.library_message(text, monotonic_ns());
    } catch (...) {
    }
  }
};

HttpServer::HttpServer(MetricsSource& source, bool quiet, HttpLimits limits)
    : source_(source),
      limits_(limits),
      gate_(limits.gate, source.door()),
      note_(quiet, limits.gate.request_deadline_ns),
      library_note_(quiet, limits.gate.request_deadline_ns) {}

HttpServer::~HttpServer() {
  if (thread_.joinable()) {
    stopping_.store(true);
    uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  serving_ = false;
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

void HttpServer::close_fd(int fd, TurnedAway why) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  bool named = getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
  // libmicrohttpd sees the end on its next turn and closes it there.
  shutdown(fd, SHUT_RDWR);
  try {
    note_.turned_away(why, named ? reinterpret_cast<sockaddr*>(&peer) : nullptr, monotonic_ns());
  } catch (...) {
  }
}

void HttpServer::serve() {
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
  int epoll_fd = info != nullptr ? info->epoll_fd : -1;
  std::vector<int> expired;
  while (!stopping_.load()) {
    uint64_t now = monotonic_ns();
    expired.clear();
    gate_.expire(now, expired);
    for (int fd : expired) close_fd(fd, TurnedAway::deadline);
    note_.flush_due(now);
    library_note_.flush_due(now);
    uint64_t wait_ns = 1000000000ull;
    MHD_UNSIGNED_LONG_LONG mhd_ms = 0;
    if (MHD_get_timeout(daemon_, &mhd_ms) == MHD_YES && mhd_ms < wait_ns / 1000000ull)
      wait_ns = mhd_ms * 1000000ull;
    for (uint64_t at : {gate_.next_deadline(), note_.next_due(), library_note_.next_due()}) {
      if (at != UINT64_MAX) wait_ns = std::min(wait_ns, at > now ? at - now : 0);
    }
    pollfd fds[2] = {{epoll_fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // Rounded up, so that the loop never wakes just short of a deadline and
    // spins until it comes.
    int ms = static_cast<int>((wait_ns + 999999) / 1000000);
    if (!expired.empty()) ms = 0;  // let the library close them now
    poll(fds, 2, ms);
    MHD_run(daemon_);
  }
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
  if (!split_host_port(host_port, &host_view, &port)) return fail(listen_address_fault(host_port));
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

  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return fail("cannot listen (out of descriptors?)");
  // The library's own bound sits above the gate's: connections the gate has
  // closed still hold a place there until the next turn of the loop, and a
  // newcomer must never wait in the backlog behind them.
  unsigned flags = MHD_USE_EPOLL | MHD_USE_ERROR_LOG;
  if (v6) flags |= MHD_USE_IPv6;
  daemon_ = MHD_start_daemon(
      flags, port, &Hooks::accept_policy, this, &Hooks::handle, this, MHD_OPTION_SOCK_ADDR,
      reinterpret_cast<sockaddr*>(&addr), MHD_OPTION_CONNECTION_LIMIT,
      limits_.gate.connections * 2 + 16, MHD_OPTION_CONNECTION_TIMEOUT, limits_.idle_timeout_s,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits_.request_memory, MHD_OPTION_NOTIFY_CONNECTION,
      &Hooks::connection_event, this, MHD_OPTION_NOTIFY_COMPLETED, &Hooks::request_done, this,
      MHD_OPTION_URI_LOG_CALLBACK, &Hooks::request_line, this, MHD_OPTION_EXTERNAL_LOGGER,
      &Hooks::log, this, MHD_OPTION_END);
  if (daemon_ == nullptr) return fail("cannot listen (address in use, or not this host's?)");
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  uint16_t bound_port = info != nullptr ? info->port : port;
  bound_ = v6 ? "[" + host + "]:" : host + ":";
  bound_ += std::to_string(bound_port);
  serving_ = true;
  source_.publish_door();
  try {
    thread_ = std::thread([this] { serve(); });
  } catch (...) {
    serving_ = false;
    return fail("cannot start the serving thread");
  }
  return true;
}

}  // namespace tavo::cli::exporter
