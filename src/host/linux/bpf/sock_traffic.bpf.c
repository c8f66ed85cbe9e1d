// Per-socket traffic: every successful sendmsg and recvmsg of a TCP or UDP
// socket adds its bytes, and one call, to the entry of that socket and the
// calling process. The map is bounded: once it is full, traffic of new
// (socket, process) pairs is not counted and the full counter says so;
// entries already there keep counting. The reader deletes entries of closed
// sockets and of processes that have exited.
#include "host/linux/bpf/kernel_types.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "sock_traffic_types.h"

#define TAVO_AF_INET 2
#define TAVO_AF_INET6 10
#define TAVO_IPPROTO_TCP 6
#define TAVO_IPPROTO_UDP 17
#define TAVO_MSG_PEEK 0x2
#define TAVO_MSG_ERRQUEUE 0x2000

char LICENSE[] SEC("license") = "GPL";

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 65536);  // the reader may set another bound before load
  __type(key, struct sock_traffic_key);
  __type(value, struct sock_traffic_value);
} traffic SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, SOCK_TRAFFIC_STATS);
  __type(key, __u32);
  __type(value, __u64);
} stats SEC(".maps");

static __always_inline void count(struct sock *sk, int ret, int flags, int rx) {
  if (ret <= 0 || !sk) return;
  if (rx && (flags & (TAVO_MSG_PEEK | TAVO_MSG_ERRQUEUE))) return;
  // Arguments of tp_btf programs and the current task are BTF pointers:
  // read directly (CO-RE relocated), without a probe read per field.
  __u16 family = sk->__sk_common.skc_family;
  if (family != TAVO_AF_INET && family != TAVO_AF_INET6) return;
  __u8 protocol = (__u8)sk->sk_protocol;
  if (protocol != TAVO_IPPROTO_TCP && protocol != TAVO_IPPROTO_UDP) return;

  struct task_struct *task = bpf_get_current_task_btf();
  struct sock_traffic_key key = {};
  key.cookie = bpf_get_socket_cookie(sk);
  key.tgid = (__u32)(bpf_get_current_pid_tgid() >> 32);
  key.start_ns = task->group_leader->start_boottime;

  struct sock_traffic_value *v = bpf_map_lookup_elem(&traffic, &key);
  if (!v) {
    struct sock_traffic_value fresh = {};
    fresh.protocol = protocol;
    // Without CONFIG_NET_NS there is one namespace, numbered 0 here.
    if (bpf_core_field_exists(sk->__sk_common.skc_net.net))
      fresh.netns = BPF_CORE_READ(sk, __sk_common.skc_net.net, ns.inum);
    // Another CPU may have added it meanwhile: that is not a full map.
    if (bpf_map_update_elem(&traffic, &key, &fresh, BPF_NOEXIST) != 0) {
      v = bpf_map_lookup_elem(&traffic, &key);
      if (!v) {
        __u32 slot = SOCK_TRAFFIC_FULL;
        __u64 *full = bpf_map_lookup_elem(&stats, &slot);
        if (full) *full += 1;
        return;
      }
    } else {
      v = bpf_map_lookup_elem(&traffic, &key);
      if (!v) return;  // deleted by the reader meanwhile
    }
  }
  if (rx) {
    __sync_fetch_and_add(&v->rx_bytes, ret);
    __sync_fetch_and_add(&v->rx_packets, 1);
  } else {
    __sync_fetch_and_add(&v->tx_bytes, ret);
    __sync_fetch_and_add(&v->tx_packets, 1);
  }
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
