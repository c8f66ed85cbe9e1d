#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz harnesses into corpus/<harness>/.

Binary seeds are netlink replies laid out as the kernel sends them, addressed
to what the harnesses expect (port 4242, taskstats family 0x1a, requests
numbered from 100, the family look-up numbered 1). Run it again after
changing a harness's expectations; the output is deterministic.
"""
import os
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
PORT, FAMILY, FIRST_SEQ = 4242, 0x1A, 100
NLMSG_ERROR, NLMSG_DONE, GENL_ID_CTRL, SOCK_DIAG_BY_FAMILY = 2, 3, 16, 20


def pad4(b):
    return b + b"\0" * (-len(b) % 4)


def attr(kind, payload, padded=True):
    a = struct.pack("=HH", 4 + len(payload), kind) + payload
    return pad4(a) if padded else a


def msg(kind, payload, seq, flags=0, pid=PORT, padded=True):
    m = struct.pack("=IHHII", 16 + len(payload), kind, flags, seq, pid) + payload
    return pad4(m) if padded else m


def error(code, seq, pid=PORT):
    # nlmsgerr: the code, then the header of the request it answers.
    return msg(NLMSG_ERROR, struct.pack("=i", code) + struct.pack("=IHHII", 0, 0, 0, seq, pid), seq)


def taskstats(tgid, nvcsw, delay, size=416):
    stats = bytearray(size)
    struct.pack_into("=H", stats, 0, 13)  # version
    struct.pack_into("=Q", stats, 24, delay)  # cpu_delay_total
    if size >= 280:
        struct.pack_into("=Q", stats, 272, nvcsw)
    aggr = attr(2, struct.pack("=I", tgid)) + attr(3, bytes(stats))
    return struct.pack("=BBH", 2, 13, 0) + attr(5, aggr)  # genl header, AGGR_TGID


def diag_socket(inode, uid, cookie, info_len=232, state=1):
    m = bytearray(72)
    m[0], m[1] = 2, state  # AF_INET
    struct.pack_into("=II", m, 44, cookie & 0xFFFFFFFF, cookie >> 32)
    struct.pack_into("=II", m, 64, uid, inode)
    info = bytearray(info_len)
    for off, fmt, v in ((128, "=Q", 5000), (136, "=I", 40), (140, "=I", 30), (200, "=Q", 9000)):
        if off + struct.calcsize(fmt) <= info_len:
            struct.pack_into(fmt, info, off, v)
    return bytes(m) + attr(2, bytes(info))


def stat_text(name, start=987654, threads=1, state="S"):
    fields = [state, 1, 2, 3, 0, -1, 4194560, 6, 7, 8, 9, 10, 11, 12, 13, 20, 0, threads, 0,
              start, 10000, 300, 18446744073709551615, 94000000, 94100000, 140737488000000]
    return "42 (%s) %s\n" % (name, " ".join(str(f) for f in fields))


def seeds():
    yield "proc_text", "stat_plain", stat_text("sh")
    yield "proc_text", "stat_hostile_name", stat_text("a) (b c) Z 1\n2", threads=3, state="Z")
    yield "proc_text", "stat_long_name", stat_text("x" * 80)
    yield "proc_text", "status", ("Name:\tsh\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t42\n"
                                  "Pid:\t42\nvoluntary_ctxt_switches:\t150\n"
                                  "nonvoluntary_ctxt_switches:\t3\n")
    yield "proc_text", "io", ("rchar: 100\nwchar: 200\nsyscr: 3\nsyscw: 4\nread_bytes: 4096\n"
                              "write_bytes: 8192\ncancelled_write_bytes: 0\n")
    yield "proc_text", "schedstat", "123456789 98765 42\n"
    yield "proc_text", "drm_fdinfo", ("pos:\t0\nflags:\t02100002\ndrm-driver:\ti915\n"
                                      "drm-client-id:\t7\ndrm-engine-render:\t123456 ns\n"
                                      "drm-engine-capacity-video:\t2\ndrm-engine-copy:\t10 ns\n")
    yield "proc_text", "decimal", " 1024\n"

    yield "maps", "plain", ("55d0c0a00000-55d0c0a28000 r--p 00000000 103:2a 4242   "
                            "          /usr/bin/prog\n"
                            "7f0000000000-7f0000001000 r-xp 00001000 08:01 4243 /lib/libc.so\n")
    yield "maps", "later_and_deleted", ("0-1000 r--p 00000000 08:01 4242 /other/inode\n"
                                        "1000-2000 r--p 00000000 0103:002a 4242 "
                                        "/tmp/a dir/prog (deleted)\n[stack]\n")
    yield "maps", "anonymous_first", ("0-1000 rw-p 00000000 00:00 0 \n"
                                      "1000-2000 r-xp 00000000 103:2a 4242 /x/y/z\\012w\n")

    yield "energy_text", "stat", ("cpu  47190 0 11626 641005 261 0 216 15 0 0\n"
                                  "cpu0 3271 0 766 42605 16 0 55 1 0 0\n")
    yield "energy_text", "stat_old_kernel", "cpu  1 2 3 4\nintr 0\n"
    yield "energy_text", "energy_uj", "262143328850\n"
    yield "energy_text", "model", "12.5,80"

    yield "dir_names", "pid", "4242"
    yield "dir_names", "self", "self"
    yield "dir_names", "zero_led", "007"
    yield "dir_names", "int32_max", "2147483647"
    yield "dir_names", "past_int32", "2147483648"

    yield "net_owners", "socket_link", "socket:[123456]"
    yield "net_owners", "pipe_link", "pipe:[77]"
    yield "net_owners", "stat", stat_text("sshd: user [priv]")

    good = b"".join(msg(FAMILY, taskstats(1000 + i, 10 * i, 1000 * i), FIRST_SEQ + i)
                    for i in range(3))
    yield "taskstats", "three_replies", good
    yield "taskstats", "reply_error_reply", (msg(FAMILY, taskstats(1, 5, 6), FIRST_SEQ)
                                             + error(-3, FIRST_SEQ + 1)  # ESRCH
                                             + msg(FAMILY, taskstats(3, 7, 8, size=300),
                                                   FIRST_SEQ + 2, padded=False))
    yield "taskstats", "old_short_stats", msg(FAMILY, taskstats(9, 1, 2, size=200), FIRST_SEQ + 5)
    yield "taskstats", "family_answer", (msg(GENL_ID_CTRL, struct.pack("=BBH", 1, 2, 0)
                                             + attr(2, b"TASKSTATS\0")
                                             + attr(1, struct.pack("=H", FAMILY)), 1)
                                         + error(0, 1))

    yield "sock_diag", "dump", (msg(SOCK_DIAG_BY_FAMILY, diag_socket(111, 1000, 0x1234567890), 7)
                                + msg(SOCK_DIAG_BY_FAMILY, diag_socket(112, 0, 5, info_len=140), 7)
                                + msg(NLMSG_DONE, struct.pack("=i", 0), 7))
    yield "sock_diag", "old_tcp_info", msg(SOCK_DIAG_BY_FAMILY, diag_socket(9, 9, 9, 104), 8)
    yield "sock_diag", "error", error(-1, 9) + msg(NLMSG_DONE, struct.pack("=i", -2), 9)
    yield "sock_diag", "ack_then_socket", (error(0, 10)
                                           + msg(SOCK_DIAG_BY_FAMILY, diag_socket(1, 2, 3), 10,
                                                 padded=False))

    yield "task_records", "three_records", (task_record(1, b"systemd", 0, 40, 20, 90, 0, 0)
                                            + task_record(2, b"", 1, 0, 4, 7, 0, 0)
                                            + task_record(77, b"x" * 255, 4, 9, 0, 9, 5, 3))
    yield "task_records", "cut_name", task_record(5, b"sleep", 0, 1, 1, 2, 0, 0)[:-2]


def task_record(pid, name, flags, utime, stime, runtime, prev_u, prev_s):
    # struct tavo_task_record: four u32, twelve u64, then the name unpadded.
    head = struct.pack("=4I", 112 + len(name), pid, flags, len(name))
    head += struct.pack("=12Q", 1000 + pid, 10**9 * pid, utime, stime, runtime, prev_u, prev_s,
                        1, 2, 3, 4, 5)
    return head + name


def main():
    for harness, name, data in seeds():
        folder = os.path.join(HERE, harness)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)


if __name__ == "__main__":
    main()
