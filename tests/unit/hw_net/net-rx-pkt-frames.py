#!/usr/bin/python3
"""Frames and hashes for the received-packet parser's tests.

Writes net-rx-pkt-frames.txt beside this script (run it again after a
change: ./net-rx-pkt-frames.py).  Frames are built by scapy (Debian's
python3-scapy, for /usr/bin/python3); the RSS hashes come from the
Toeplitz hash written out below, bit by bit from its definition, which
shares nothing with the C++ code under test.

"frame" lines, fields "key=value" separated by spaces:
  name, frame=HEX, ip4, ip6, l4 (0 none, 1 TCP, 2 UDP, 3 SCTP), l3, l4off, l5,
  l3ok, l4ok (scapy's checksum verdicts, "-" where none applies),
  h0 .. h8: the hash of each parser hash type (NetRxPktRssType order) under
  the standard RSS verification key, "-" where the type does not apply.
"toeplitz" lines: key=HEX input=HEX hash=HEX over random keys and inputs.
"""
import os
import random

from scapy.layers.inet import IP, TCP, UDP
from scapy.layers.inet6 import IPv6, IPv6ExtHdrDestOpt, IPv6ExtHdrRouting, HAO
from scapy.layers.l2 import Ether, Dot1Q, Dot1AD
from scapy.layers.sctp import SCTP, SCTPChunkData
from scapy.packet import Raw
import ipaddress
import struct

# The verification key of the RSS definition.
RSS_KEY = bytes.fromhex(
    "6d5a56da255b0ec24167253d43a38fb0d0ca2bcbae7b30b477cb2da38030f20c"
    "6a42b73bbeac01fa")


def toeplitz(key, data):
    """Each set input bit, from the most significant of the first byte,
    XORs in the 32 key bits starting at the same bit position."""
    key_bits = int.from_bytes(key, "big")
    key_len = len(key) * 8
    result = 0
    for i in range(len(data) * 8):
        if data[i // 8] & (0x80 >> (i % 8)):
            result ^= (key_bits >> (key_len - 32 - i)) & 0xFFFFFFFF
    return result


# The RSS definition's own examples must come out of the reference.
assert toeplitz(RSS_KEY, bytes([66, 9, 149, 187, 161, 142, 100, 80])) == 0x323e8fc2
assert toeplitz(RSS_KEY, bytes([66, 9, 149, 187, 161, 142, 100, 80]) +
                struct.pack(">HH", 2794, 1766)) == 0x51ccc178

MAC = dict(src="52:54:00:12:34:56", dst="52:54:00:ab:cd:ef")
V4 = dict(src="66.9.149.187", dst="161.142.100.80")
V6 = dict(src="3ffe:2501:200:1fff::7", dst="3ffe:2501:200:3::1")
HOME = "2001:db8::1234"
CARE_DST = "2001:db8:99::77"
PORTS = dict(sport=2794, dport=1766)


def a4(s):
    return ipaddress.IPv4Address(s).packed


def a6(s):
    return ipaddress.IPv6Address(s).packed


def hashes(ip4, ip6, l4, src, dst, exsrc=None, exdst=None):
    """Hash of every parser type the frame supports, in the parser's order:
    IPv4, IPv4/TCP, IPv6/TCP, IPv6, IPv6/EX, IPv6/TCP/EX, IPv4/UDP,
    IPv6/UDP, IPv6/UDP/EX."""
    ports = struct.pack(">HH", PORTS["sport"], PORTS["dport"])
    h = ["-"] * 9
    if ip4:
        base = src + dst
        h[0] = toeplitz(RSS_KEY, base)
        if l4 == 1:
            h[1] = toeplitz(RSS_KEY, base + ports)
        if l4 == 2:
            h[6] = toeplitz(RSS_KEY, base + ports)
    if ip6:
        base = src + dst
        ex = (exsrc or src) + (exdst or dst)
        h[3] = toeplitz(RSS_KEY, base)
        h[4] = toeplitz(RSS_KEY, ex)
        if l4 == 1:
            h[2] = toeplitz(RSS_KEY, base + ports)
            h[5] = toeplitz(RSS_KEY, ex + ports)
        if l4 == 2:
            h[7] = toeplitz(RSS_KEY, base + ports)
            h[8] = toeplitz(RSS_KEY, ex + ports)
    return h


def verdicts(pkt):
    """scapy's verdict on the IPv4 and layer-4 checksums as they stand."""
    raw = bytes(pkt)
    again = Ether(raw)
    l3ok = "-"
    l4ok = "-"
    if IP in again:
        ip = again[IP]
        stored = ip.chksum
        ip2 = ip.copy()
        del ip2.chksum
        l3ok = int(IP(bytes(ip2)).chksum == stored)
    for layer in (TCP, UDP):
        if layer in again:
            l = again[layer]
            stored = l.chksum
            outer = again[IP] if IP in again else again[IPv6]
            o2 = outer.copy()
            del o2[layer].chksum
            rebuilt = o2.__class__(bytes(o2))[layer].chksum
            l4ok = int(rebuilt == stored)
    if SCTP in again:
        s = again[SCTP]
        stored = s.chksum
        o2 = again[IP].copy()
        del o2[SCTP].chksum
        l4ok = int(IP(bytes(o2))[SCTP].chksum == stored)
    return l3ok, l4ok


frames = []


def frame(name, pkt, ip4, ip6, l4, l3, l4off, l5, h, **extra):
    l3ok, l4ok = verdicts(pkt) if (ip4 or ip6) else ("-", "-")
    if IPv6ExtHdrRouting in pkt or (IP in pkt and pkt[IP].flags.MF):
        # scapy sums a routed packet with its final destination, the parser
        # with the header's; a fragment has no layer-4 verdict.
        l4ok = "-"
    fields = dict(name=name, frame=bytes(pkt).hex(), ip4=int(ip4), ip6=int(ip6), l4=l4, l3=l3,
                  l4off=l4off, l5=l5, l3ok=l3ok, l4ok=l4ok)
    fields.update({"h%d" % i: ("-" if v == "-" else "%08x" % v) for i, v in enumerate(h)})
    fields.update(extra)
    frames.append(fields)


def data(n, seed):
    r = random.Random(seed)
    return Raw(bytes(r.randrange(256) for _ in range(n)))


eth = Ether(**MAC)
tcp4 = IP(**V4, flags="DF") / TCP(**PORTS, flags="PA", seq=1000, ack=2000) / data(48, 1)
frame("short", Raw(bytes(range(13))), 0, 0, 0, 13, 0, 0, ["-"] * 9)
frame("ip4-tcp", eth / tcp4, 1, 0, 1, 14, 34, 54, hashes(1, 0, 1, a4(V4["src"]), a4(V4["dst"])))
frame("vlan-ip4-tcp", eth / Dot1Q(vlan=0x123, prio=5) / tcp4, 1, 0, 1, 18, 38, 58,
      hashes(1, 0, 1, a4(V4["src"]), a4(V4["dst"])), tci="%d" % (5 << 13 | 0x123))
frame("qinq-ip4-tcp", eth / Dot1AD(vlan=0x456) / Dot1Q(vlan=0x123) / tcp4, 1, 0, 1, 22, 42, 62,
      hashes(1, 0, 1, a4(V4["src"]), a4(V4["dst"])))
frame("ip4-udp", eth / IP(**V4) / UDP(**PORTS) / data(30, 2), 1, 0, 2, 14, 34, 42,
      hashes(1, 0, 2, a4(V4["src"]), a4(V4["dst"])))
frame("ip4-udp-nosum", eth / IP(**V4) / UDP(**PORTS, chksum=0) / data(30, 3), 1, 0, 2, 14, 34,
      42, hashes(1, 0, 2, a4(V4["src"]), a4(V4["dst"])))
frame("ip4-tcp-badsum", eth / IP(**V4) / TCP(**PORTS, chksum=0x1234) / data(20, 4), 1, 0, 1,
      14, 34, 54, hashes(1, 0, 1, a4(V4["src"]), a4(V4["dst"])))
frame("ip4-badipsum", eth / IP(**V4, chksum=0x4321) / TCP(**PORTS) / data(8, 5), 1, 0, 1, 14,
      34, 54, hashes(1, 0, 1, a4(V4["src"]), a4(V4["dst"])))
frame("ip4-fragment", eth / IP(**V4, flags="MF", proto=6) / Raw(bytes(TCP(**PORTS)) + b"x" * 40),
      1, 0, 0, 14, 34, 0, hashes(1, 0, 0, a4(V4["src"]), a4(V4["dst"])))
frame("ip4-sctp", eth / IP(**V4) / SCTP(**PORTS) / SCTPChunkData(data=b"sctp payload"), 1, 0, 3,
      14, 34, 0, hashes(1, 0, 0, a4(V4["src"]), a4(V4["dst"])))
frame("ip4-sctp-badsum", eth / IP(**V4) / SCTP(**PORTS, chksum=0xdeadbeef) /
      SCTPChunkData(data=b"sctp payload"), 1, 0, 3, 14, 34, 0,
      hashes(1, 0, 0, a4(V4["src"]), a4(V4["dst"])))
frame("ip6-tcp", eth / IPv6(**V6) / TCP(**PORTS) / data(40, 6), 0, 1, 1, 14, 54, 74,
      hashes(0, 1, 1, a6(V6["src"]), a6(V6["dst"])))
frame("ip6-udp", eth / IPv6(**V6) / UDP(**PORTS) / data(40, 7), 0, 1, 2, 14, 54, 62,
      hashes(0, 1, 2, a6(V6["src"]), a6(V6["dst"])))
# A mobile node's packet: the home address in a destination option and the
# final destination in a type-2 routing header.
ext = (IPv6ExtHdrDestOpt(options=[HAO(hoa=HOME)]) /
       IPv6ExtHdrRouting(type=2, segleft=1, addresses=[CARE_DST]))
frame("ip6-ext-tcp", eth / IPv6(**V6) / ext / TCP(**PORTS) / data(24, 8), 0, 1, 1, 14, 54 + 24 + 24,
      54 + 48 + 20, hashes(0, 1, 1, a6(V6["src"]), a6(V6["dst"]), a6(HOME), a6(CARE_DST)))
frame("ip6-ext-udp", eth / IPv6(**V6) / ext / UDP(**PORTS) / data(24, 9), 0, 1, 2, 14, 54 + 48,
      54 + 48 + 8, hashes(0, 1, 2, a6(V6["src"]), a6(V6["dst"]), a6(HOME), a6(CARE_DST)))
frame("ip6-ext-only", eth / IPv6(**V6) / ext / Raw(b"\x00" * 16), 0, 1, 0, 14, 54 + 48, 0,
      hashes(0, 1, 0, a6(V6["src"]), a6(V6["dst"]), a6(HOME), a6(CARE_DST)))

# Frames for the adapter's steering: IPv4/TCP flows over many ports (their
# IPv4/TCP hash), IPv6/UDP (its IPv6/UDP hash) and a frame without IP.
steer = []
for i in range(16):
    sport = 1024 + 37 * i
    pkt = eth / IP(**V4, flags="DF") / TCP(sport=sport, dport=80) / data(32, 100 + i)
    h = toeplitz(RSS_KEY, a4(V4["src"]) + a4(V4["dst"]) + struct.pack(">HH", sport, 80))
    steer.append("steer name=tcp4-%d kind=tcp4 frame=%s hash=%08x" % (i, bytes(pkt).hex(), h))
for i in range(4):
    sport = 5000 + i
    pkt = eth / IPv6(**V6) / UDP(sport=sport, dport=53) / data(20, 200 + i)
    h = toeplitz(RSS_KEY, a6(V6["src"]) + a6(V6["dst"]) + struct.pack(">HH", sport, 53))
    steer.append("steer name=udp6-%d kind=udp6 frame=%s hash=%08x" % (i, bytes(pkt).hex(), h))
arp = Ether(dst="ff:ff:ff:ff:ff:ff", src=MAC["src"], type=0x0806) / Raw(bytes(28))
steer.append("steer name=arp kind=none frame=%s hash=00000000" % bytes(arp).hex())

lines = []
lines.extend(steer)
for f in frames:
    lines.append("frame " + " ".join("%s=%s" % kv for kv in f.items()))
r = random.Random(197)
for i in range(300):
    n = r.choice([8, 12, 32, 36]) if i % 2 else r.randrange(0, 37)
    key = bytes(r.randrange(256) for _ in range(n + 4))
    inp = bytes(r.randrange(256) for _ in range(n))
    lines.append("toeplitz key=%s input=%s hash=%08x" % (key.hex() or "-", inp.hex() or "-",
                                                           toeplitz(key, inp)))
out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "net-rx-pkt-frames.txt")
with open(out, "w") as fh:
    fh.write("# Written by net-rx-pkt-frames.py; do not edit.\n")
    fh.write("\n".join(lines) + "\n")
