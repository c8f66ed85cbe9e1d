// Records shared by the socket-traffic BPF programs and their reader: one
// layout, compiled for the BPF target and for the host.
#pragma once

#ifdef __bpf__
typedef __u8 tavo_u8;
typedef __u32 tavo_u32;
typedef __u64 tavo_u64;
#else
#include <stdint.h>
typedef uint8_t tavo_u8;
typedef uint32_t tavo_u32;
typedef uint64_t tavo_u64;
#endif

// One socket as used by one process instance: the socket's cookie (the one
// sock_diag reports), the thread group and its leader's start time in
// CLOCK_BOOTTIME nanoseconds, so that a reused pid is a new key.
struct sock_traffic_key {
  tavo_u64 cookie;
  tavo_u64 start_ns;
  tavo_u32 tgid;
  tavo_u32 pad;  // always zero: keys are compared bytewise
};

// Payload bytes and calls (datagrams for UDP) through sendmsg and recvmsg.
struct sock_traffic_value {
  tavo_u64 rx_bytes;
  tavo_u64 rx_packets;
  tavo_u64 tx_bytes;
  tavo_u64 tx_packets;
  tavo_u32 netns;     // inode of the socket's network namespace
  tavo_u8 protocol;   // IPPROTO_TCP or IPPROTO_UDP
  tavo_u8 pad[3];
};

// Slots of the statistics array.
enum sock_traffic_stat {
  SOCK_TRAFFIC_FULL = 0,  // events not counted because the map was full
  SOCK_TRAFFIC_STATS,
};
