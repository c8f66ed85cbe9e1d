#include "exporter/listen_address.h"

namespace tavo::cli::exporter {

bool split_host_port(std::string_view text, std::string_view* host, uint16_t* port) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = text.substr(0, colon);
  std::string_view p = text.substr(colon + 1);
  if (!h.empty() && h.front() == '[') {
    if (h.size() < 3 || h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return false;  // a bare IPv6 address: its port would be ambiguous
  }
  if (p.empty() || p.size() > 5) return false;
  uint32_t v = 0;
  for (char ch : p) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + static_cast<uint32_t>(ch - '0');
  }
  if (v > 65535) return false;
  *host = h;
  *port = static_cast<uint16_t>(v);
  return true;
}

std::string_view listen_address_fault(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return "--listen takes HOST:PORT";
  std::string_view h = text.substr(0, colon);
  std::string_view p = text.substr(colon + 1);
  if (!h.empty() && h.front() == '[') {
    if (h.size() < 3 || h.back() != ']')
      return "--listen: an IPv6 address goes in brackets, [ADDRESS]:PORT";
  } else if (h.find(':') != std::string_view::npos) {
    return "--listen: an IPv6 address goes in brackets, [ADDRESS]:PORT";
  }
  if (p.empty()) return "--listen: the port is missing";
  for (char ch : p) {
    if (ch < '0' || ch > '9') return "--listen: the port is a number from 0 to 65535";
  }
  return "--listen: the port is out of range (0 to 65535)";
}

}  // namespace tavo::cli::exporter
