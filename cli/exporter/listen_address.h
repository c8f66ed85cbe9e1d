// The HOST:PORT of --listen.
#ifndef TAVO_CLI_EXPORTER_LISTEN_ADDRESS_H
#define TAVO_CLI_EXPORTER_LISTEN_ADDRESS_H

#include <cstdint>
#include <string_view>

namespace tavo::cli::exporter {

// Splits "host:port" or "[v6]:port" (an empty host is allowed); false when
// malformed, or for a bare IPv6 address, whose port would be ambiguous.
bool split_host_port(std::string_view text, std::string_view* host, uint16_t* port);

// Why split_host_port refuses `text`, in a few words.
std::string_view listen_address_fault(std::string_view text);

}  // namespace tavo::cli::exporter

#endif
