#include "exporter/door_note.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "exporter/group_key.h"

namespace tavo::cli::exporter {

DoorNote::DoorNote(bool quiet, uint64_t request_deadline_ns, FILE* out, uint64_t period_ns)
    : quiet_(quiet), deadline_ns_(request_deadline_ns), out_(out), period_ns_(period_ns) {}

void DoorNote::turned_away(TurnedAway why, const sockaddr* peer, uint64_t now_ns) {
  if (quiet_) return;
  char addr[INET6_ADDRSTRLEN] = "?";
  if (peer != nullptr && peer->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(peer)->sin_addr, addr, sizeof addr);
  } else if (peer != nullptr && peer->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(peer)->sin6_addr, addr, sizeof addr);
  }
  latest_ = "closed a connection from ";
  latest_ += addr;
  switch (why) {
    case TurnedAway::full:
      latest_ += ": every connection slot is being answered";
      break;
    case TurnedAway::evicted:
      latest_ += ": its slot was given to a newer connection";
      break;
    case TurnedAway::deadline: {
      char buf[64];
      std::snprintf(buf, sizeof buf, ": its request was not whole within %.1f s",
                    static_cast<double>(deadline_ns_) / 1e9);
      latest_ += buf;
      break;
    }
  }
  event(now_ns);
}

void DoorNote::library_message(std::string_view text, uint64_t now_ns) {
  if (quiet_) return;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  latest_ = "HTTP: ";
  append_safe_text(latest_, text);
  event(now_ns);
}

void DoorNote::event(uint64_t now_ns) {
  ++pending_;
  if (now_ns >= next_ns_) {
    write_line();
    next_ns_ = now_ns + period_ns_;
  }
}

void DoorNote::flush_due(uint64_t now_ns) {
  if (pending_ == 0 || now_ns < next_ns_) return;
  write_line();
  next_ns_ = now_ns + period_ns_;
}

void DoorNote::write_line() {
  if (pending_ > 1) {
    std::fprintf(out_, "tavostat: %llu events at the HTTP door in the last %.0f s; latest: %s\n",
                 static_cast<unsigned long long>(pending_), static_cast<double>(period_ns_) / 1e9,
                 latest_.c_str());
  } else {
    std::fprintf(out_, "tavostat: %s\n", latest_.c_str());
  }
  std::fflush(out_);
  pending_ = 0;
}

}  // namespace tavo::cli::exporter
