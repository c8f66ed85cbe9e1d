// Per-socket traffic: every successful sendmsg and recvmsg of a TCP or UDP
// socket adds its bytes, and one call, to the slot of the calling process in
// the socket's own storage. The kernel frees that storage with the socket,
// so there is no table to fill: the number of sockets counted is bounded by
// the sockets that exist. The reader walks the TCP and UDP sockets of a
// network namespace with the socket iterators (one namespace per walk: the
// reader's), learning from `spaces` which namespaces have counted sockets;
// the release of a socket's last descriptor sends its final counts through
// a ring buffer, so the bytes moved since the last walk are not lost. A TCP
// socket that closes (a reset, both FINs) leaves the tables the iterator
// walks while its descriptor stays open: its counts go through the ring
// too, as it closes and at every later call.
#include "host/linux/bpf/kernel_types.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "sock_traffic_types.h"

#define TAVO_AF_INET 2
#define TAVO_AF_INET6 10
#define TAVO_IPPROTO_TCP 6
#define TAVO_IPPROTO_UDP 17
#define TAVO_TCP_CLOSE 7
#define TAVO_MSG_PEEK 0x2
#define TAVO_MSG_ERRQUEUE 0x2000

char LICENSE[] SEC("license") = "GPL";

extern struct task_struct *bpf_task_from_pid(__s32 pid) __weak __ksym;
extern void bpf_task_release(struct task_struct *p) __weak __ksym;

struct {
  __uint(type, BPF_MAP_TYPE_SK_STORAGE);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, int);
  __type(value, struct sock_traffic_sock);
} traffic SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 4 << 20);  // the reader may set another size before load
} finals SEC(".maps");

// Namespaces with counted sockets: inode -> a process that counted there
// lately, through which the reader enters it. The reader deletes a
// namespace it can no longer enter.
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, SOCK_TRAFFIC_SPACES);
  __type(key, __u32);
  __type(value, __u32);
} spaces SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, SOCK_TRAFFIC_STATS);
  __type(key, __u32);
  __type(value, __u64);
} stats SEC(".maps");

// Without CONFIG_NET_NS there is one namespace, numbered 0 here.
static __always_inline __u32 netns_of(struct sock *sk) {
  if (!bpf_core_field_exists(sk->__sk_common.skc_net.net)) return 0;
  return BPF_CORE_READ(sk, __sk_common.skc_net.net, ns.inum);
}

static __always_inline void note(__u32 slot) {
  __u64 *n = bpf_map_lookup_elem(&stats, &slot);
  if (n) *n += 1;
}

// The slot of (tgid, start), claimed when the process first uses the socket.
// Two threads of one process may race for a free slot: the loser finds the
// winner's tgid, and takes the slot even before its start time is written.
static __always_inline struct sock_traffic_slot *slot_of(struct sock_traffic_sock *st, __u32 tgid,
                                                         __u64 start) {
#pragma unroll
  for (int i = 0; i < SOCK_TRAFFIC_SLOTS; i++) {
    struct sock_traffic_slot *s = &st->slot[i];
    __u64 t = s->tgid;
    if (t == 0) {
      t = __sync_val_compare_and_swap(&s->tgid, 0, (__u64)tgid);
      if (t == 0) {
        s->start_ns = start;
        return s;
      }
    }
    if (t == tgid) {
      __u64 s_ns = s->start_ns;
      if (s_ns == start || s_ns == 0) return s;
    }
  }
  return 0;
}

// Sends the storage's counts through the ring: final once released.
static __always_inline void send_counts(struct sock_traffic_sock *st) {
  struct sock_traffic_sock *ev = bpf_ringbuf_reserve(&finals, sizeof *ev, 0);
  if (!ev) {
    note(SOCK_TRAFFIC_LOST_FINAL);
    return;
  }
  __builtin_memcpy(ev, st, sizeof *ev);
  bpf_ringbuf_submit(ev, 0);
}

// Set by the reader for its first walk of a namespace: TCP sockets older
// than the programs get a slot with what they moved until then.
bool seeding = false;

// With every slot taken: the slot of a process that has exited (or whose
// pid is another process now), whose last counts go through the ring first,
// so that the reader ends that process's use of the socket with them.
static __always_inline struct sock_traffic_slot *reclaim(struct sock_traffic_sock *st, __u32 tgid,
                                                         __u64 start) {
  if (!bpf_task_from_pid) return 0;  // a kernel before 6.2
#pragma unroll
  for (int i = 0; i < SOCK_TRAFFIC_SLOTS; i++) {
    struct sock_traffic_slot *s = &st->slot[i];
    const __u64 t = s->tgid;
    if (t == 0 || t >= SOCK_TRAFFIC_CLAIMING) continue;
    const __u64 s_ns = s->start_ns;
    struct task_struct *p = bpf_task_from_pid((__s32)t);
    bool gone = !p;
    if (p) {
      gone = p->start_boottime != s_ns;
      bpf_task_release(p);
    }
    if (!gone) continue;
    if (__sync_val_compare_and_swap(&s->tgid, t, (__u64)SOCK_TRAFFIC_CLAIMING) != t) continue;
    // The slot as the exited process left it, under its own tgid.
    s->tgid = t;
    send_counts(st);
    s->tgid = SOCK_TRAFFIC_CLAIMING;
    s->rx_bytes = 0;
    s->rx_packets = 0;
    s->tx_bytes = 0;
    s->tx_packets = 0;
    s->start_ns = start;
    s->tgid = tgid;
    return s;
  }
  return 0;
}

static __always_inline void count(struct sock *sk, int ret, int flags, int rx) {
  if (ret <= 0 || !sk) return;
  if (rx && (flags & (TAVO_MSG_PEEK | TAVO_MSG_ERRQUEUE))) return;
  // Arguments of tp_btf programs and the current task are BTF pointers:
  // read directly (CO-RE relocated), without a probe read per field.
  __u16 family = sk->__sk_common.skc_family;
  if (family != TAVO_AF_INET && family != TAVO_AF_INET6) return;
  __u8 protocol = (__u8)sk->sk_protocol;
  if (protocol != TAVO_IPPROTO_TCP && protocol != TAVO_IPPROTO_UDP) return;

  struct sock_traffic_sock *st =
      bpf_sk_storage_get(&traffic, sk, 0, BPF_LOCAL_STORAGE_GET_F_CREATE);
  if (!st) {
    note(SOCK_TRAFFIC_UNCOUNTED);  // no memory for the storage
    return;
  }
  const __u32 tgid = (__u32)(bpf_get_current_pid_tgid() >> 32);
  if (st->cookie == 0) {
    // Every writer writes the same values: a race is harmless.
    st->protocol = protocol;
    const __u32 netns = netns_of(sk);
    st->netns = netns;
    st->cookie = bpf_get_socket_cookie(sk);
    if (bpf_map_update_elem(&spaces, &netns, &tgid, BPF_ANY) != 0) note(SOCK_TRAFFIC_SPACES_FULL);
  }
  struct task_struct *task = bpf_get_current_task_btf();
  const __u64 start = task->group_leader->start_boottime;
  struct sock_traffic_slot *s = slot_of(st, tgid, start);
  if (!s) s = reclaim(st, tgid, start);
  if (!s) {
    note(SOCK_TRAFFIC_UNCOUNTED);
    return;
  }
  if (rx) {
    __sync_fetch_and_add(&s->rx_bytes, ret);
    __sync_fetch_and_add(&s->rx_packets, 1);
  } else {
    __sync_fetch_and_add(&s->tx_bytes, ret);
    __sync_fetch_and_add(&s->tx_packets, 1);
  }
  if (protocol == TAVO_IPPROTO_TCP && sk->__sk_common.skc_state == TAVO_TCP_CLOSE) send_counts(st);
}

SEC("tp_btf/sock_send_length")
int BPF_PROG(on_send, struct sock *sk, int ret, int flags) {
  count(sk, ret, flags, 0);
  return 0;
}

SEC("tp_btf/sock_recv_length")
int BPF_PROG(on_recv, struct sock *sk, int ret, int flags) {
  count(sk, ret, flags, 1);
  return 0;
}

// The last descriptor of the socket is closing: no more sendmsg or recvmsg
// can reach it, so its counts are final.
SEC("cgroup/sock_release")
int on_release(struct bpf_sock *ctx) {
  struct sock_traffic_sock *st = bpf_sk_storage_get(&traffic, ctx, 0, 0);
  if (!st) return 1;
  st->released = 1;
  send_counts(st);
  return 1;
}

// A TCP socket leaves the iterator's tables as it closes.
SEC("tp_btf/inet_sock_set_state")
int BPF_PROG(on_state, struct sock *sk, int oldstate, int newstate) {
  if (newstate != TAVO_TCP_CLOSE || !sk) return 0;
  struct sock_traffic_sock *st = bpf_sk_storage_get(&traffic, sk, 0, 0);
  if (st && st->cookie != 0 && !st->released) send_counts(st);
  return 0;
}

// The counted sockets of the reader's namespace, as they are now.
static __always_inline void dump(struct seq_file *seq, struct sock_traffic_sock *st) {
  if (!st) return;
  struct sock_traffic_sock copy;
  __builtin_memcpy(&copy, st, sizeof copy);
  bpf_seq_write(seq, &copy, sizeof copy);
}

// What a TCP socket moved before the programs ran: its lifetime payload
// bytes, less what a slot counted since, as written by the application
// (unsent included) and as read by it (what waits unread is counted when it
// is read).
static __always_inline struct sock_traffic_sock *seed(struct sock_common *skc) {
  struct tcp_sock *tp = bpf_skc_to_tcp_sock(skc);
  if (!tp) return 0;
  struct sock_traffic_sock *st =
      bpf_sk_storage_get(&traffic, skc, 0, BPF_LOCAL_STORAGE_GET_F_CREATE);
  if (!st || st->seeded) return st;
  st->seeded = 1;
  const __u64 unread = (__u32)(tp->rcv_nxt - tp->copied_seq);
  __u64 rx = tp->bytes_received > unread ? tp->bytes_received - unread : 0;
  // Sent once each, plus what waits to be sent; bytes_acked would count
  // the SYN.
  __u64 tx;
  if (bpf_core_field_exists(tp->bytes_sent) && bpf_core_field_exists(tp->bytes_retrans)) {
    const __u64 sent = tp->bytes_sent, resent = tp->bytes_retrans;
    tx = (sent > resent ? sent - resent : 0) + (__u32)(tp->write_seq - tp->snd_nxt);
  } else {
    tx = tp->bytes_acked + (__u32)(tp->write_seq - tp->snd_una);
  }
#pragma unroll
  for (int i = 0; i < SOCK_TRAFFIC_SLOTS; i++) {
    rx = rx > st->slot[i].rx_bytes ? rx - st->slot[i].rx_bytes : 0;
    tx = tx > st->slot[i].tx_bytes ? tx - st->slot[i].tx_bytes : 0;
  }
  if (rx == 0 && tx == 0) return st->cookie ? st : 0;
  struct sock *sk = (struct sock *)tp;
  struct sock_traffic_slot *s = slot_of(st, SOCK_TRAFFIC_EARLIER, 0);
  if (!s) return st;
  s->rx_bytes = rx;
  s->tx_bytes = tx;
  s->rx_packets = tp->data_segs_in;
  s->tx_packets = tp->data_segs_out;
  if (st->cookie == 0) {
    st->protocol = TAVO_IPPROTO_TCP;
    st->netns = netns_of(sk);
    st->cookie = bpf_get_socket_cookie(sk);
  }
  st->inode = (__u32)BPF_CORE_READ(sk, sk_socket, file, f_inode, i_ino);
  return st;
}

SEC("iter/tcp")
int dump_tcp(struct bpf_iter__tcp *ctx) {
  struct sock_common *skc = ctx->sk_common;
  if (!skc) return 0;
  if (seeding) {
    dump(ctx->meta->seq, seed(skc));
  } else {
    dump(ctx->meta->seq, bpf_sk_storage_get(&traffic, skc, 0, 0));
  }
  return 0;
}

SEC("iter/udp")
int dump_udp(struct bpf_iter__udp *ctx) {
  if (ctx->udp_sk) dump(ctx->meta->seq, bpf_sk_storage_get(&traffic, ctx->udp_sk, 0, 0));
  return 0;
}
