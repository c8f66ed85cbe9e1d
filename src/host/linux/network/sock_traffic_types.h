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

// Processes counted apart on one socket at once: a socket shared after fork
// is mostly used by one or two of its holders. The slot of a process that
// has exited goes to the next new user (its last counts sent to the reader
// first); while all four users live, a fifth one's traffic is not counted,
// and the uncounted statistic says so.
#define SOCK_TRAFFIC_SLOTS 4

// One process instance's use of one socket: the thread group and its
// leader's start time in CLOCK_BOOTTIME nanoseconds (a reused pid is another
// instance), with payload bytes and calls (datagrams for UDP) through
// sendmsg and recvmsg. A slot with tgid 0 is free.
struct sock_traffic_slot {
  tavo_u64 tgid;  // 64 bits: claimed by a compare-and-swap
  tavo_u64 start_ns;
  tavo_u64 rx_bytes;
  tavo_u64 rx_packets;
  tavo_u64 tx_bytes;
  tavo_u64 tx_packets;
};

// The storage of one socket, kept by the kernel with the socket and freed
// with it: what the iterator reports, and what a release event carries.
struct sock_traffic_sock {
  tavo_u64 cookie;   // the socket's cookie, as sock_diag reports it
  tavo_u32 netns;    // inode of the socket's network namespace
  tavo_u8 protocol;  // IPPROTO_TCP or IPPROTO_UDP
  tavo_u8 released;  // its last descriptor has been closed: counts are final
  tavo_u8 seeded;    // TCP: what moved before the programs ran is in a slot
  tavo_u8 pad;
  tavo_u32 inode;  // the socket's inode, for the owner of a seeded slot
  tavo_u32 pad2;
  struct sock_traffic_slot slot[SOCK_TRAFFIC_SLOTS];
};

// The tgid of the slot that holds what a TCP socket moved before the
// programs were loaded: no process is known to have moved it, so the reader
// finds the socket's holder once. No pid is this large.
#define SOCK_TRAFFIC_EARLIER 0xffffffffu
// The tgid of a slot being handed from an exited process to a new one.
#define SOCK_TRAFFIC_CLAIMING 0xfffffffeu

// Namespaces the reader learns of. Beyond them, a socket of a further
// namespace is still counted, and its counts reach the reader at its
// release; the statistic says how often that happened.
#define SOCK_TRAFFIC_SPACES 4096

// Slots of the statistics array.
enum sock_traffic_stat {
  SOCK_TRAFFIC_UNCOUNTED = 0,  // calls not counted: no storage, or no free slot
  SOCK_TRAFFIC_LOST_FINAL,     // counts sent through the ring that found no room
  SOCK_TRAFFIC_SPACES_FULL,    // sockets whose namespace found no room in `spaces`
  SOCK_TRAFFIC_STATS,
};

// The reader's flat view of one slot.
struct sock_traffic_key {
  tavo_u64 cookie;
  tavo_u64 start_ns;
  tavo_u32 tgid;
  tavo_u32 pad;  // always zero
};
struct sock_traffic_value {
  tavo_u64 rx_bytes;
  tavo_u64 rx_packets;
  tavo_u64 tx_bytes;
  tavo_u64 tx_packets;
  tavo_u32 netns;
  tavo_u32 inode;  // of a seeded slot's socket
  tavo_u8 protocol;
  tavo_u8 pad[7];
};
