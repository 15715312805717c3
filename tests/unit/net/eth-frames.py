#!/usr/bin/python3
"""Frames for the Ethernet helper tests, built and decoded by scapy.

One line per frame, fields separated by spaces, "key=value":
  frame=HEX  (the checksums in it are wrong on purpose)
  fixed=HEX  (the frame with the checksums the helpers must fill in, or "-")
  ip4, ip6, l3, l4, l5, l4proto, frag, full, exsrc, exdst, tcpdata, tci, payload
as scapy decodes them.  A UDP checksum that computes to zero stays zero in
our helpers (scapy writes 0xffff for it).  Then "crc" lines: random bytes
and binascii.crc32 of them.  Usage: eth-frames.py SEED COUNT.
"""
import binascii
import random
import sys

from scapy.layers.inet import IP, TCP, UDP, IPOption_NOP
from scapy.layers.inet6 import (IPv6, IPv6ExtHdrHopByHop, IPv6ExtHdrRouting,
                                IPv6ExtHdrDestOpt, IPv6ExtHdrFragment, HAO, PadN)
from scapy.layers.l2 import Ether, Dot1Q, Dot1AD
from scapy.packet import Raw
from scapy.utils import checksum
from scapy.layers.inet import in4_chksum

rng = random.Random(int(sys.argv[1]))
count = int(sys.argv[2])


def payload(n=None):
    if n is None:
        n = rng.randrange(0, 200)
    return bytes(rng.randrange(256) for _ in range(n))


def l2(inner_type_layer, vlan):
    eth = Ether(src="52:54:00:12:34:56", dst="52:54:00:ab:cd:ef")
    if vlan == 0:
        return eth / inner_type_layer
    if vlan == 1:
        return eth / Dot1Q(vlan=rng.randrange(4096), prio=rng.randrange(8)) / inner_type_layer
    return (eth / Dot1AD(vlan=rng.randrange(4096)) / Dot1Q(vlan=rng.randrange(4096)) /
            inner_type_layer)


def ipv4(opts):
    ip = IP(src="10.0.2.15", dst="192.0.2.%d" % rng.randrange(1, 255), id=rng.randrange(65536),
            chksum=0x1234)
    if opts:
        ip.options = [IPOption_NOP()] * (4 * rng.randrange(1, 4))
    return ip


def zero_udp(ip):
    """A UDP datagram whose checksum computes to 0."""
    body = bytearray(payload(2 * rng.randrange(1, 50)))
    body[-2:] = b"\0\0"
    probe = IP(bytes(ip / UDP(sport=1234, dport=5678) / Raw(bytes(body))))
    c = probe[UDP].chksum
    body[-2:] = c.to_bytes(2, "big")
    return UDP(sport=1234, dport=5678, chksum=0x4321) / Raw(bytes(body))


def make():
    kind = rng.choice(["tcp4", "tcp4opt", "udp4", "udp4zero", "frag4", "tcp6", "udp6hbh",
                       "tcp6rt2", "udp6hao", "frag6"])
    vlan = rng.randrange(3)
    if kind in ("tcp4", "tcp4opt"):
        inner = ipv4(kind == "tcp4opt") / TCP(sport=rng.randrange(65536), dport=80,
                                               seq=rng.randrange(1 << 32), chksum=0x5555,
                                               dataofs=rng.choice([5, 6, 8])) / Raw(payload())
    elif kind == "udp4":
        inner = ipv4(rng.randrange(2)) / UDP(sport=53, dport=rng.randrange(65536),
                                             chksum=0x4321) / Raw(payload())
    elif kind == "udp4zero":
        ip = ipv4(False)
        ip.chksum = None
        inner = ipv4(False)
        inner.src, inner.dst, inner.id = ip.src, ip.dst, ip.id
        inner = inner / zero_udp(ip)
    elif kind == "frag4":
        inner = ipv4(False)
        inner.frag = rng.choice([0, 1, 100])
        inner.flags = "MF" if inner.frag == 0 or rng.randrange(2) else 0
        inner = inner / TCP(chksum=0x5555) / Raw(payload())
    else:
        ip6 = IPv6(src="fe80::1", dst="2001:db8::%x" % rng.randrange(1, 65535))
        if kind == "tcp6":
            inner = ip6 / TCP(chksum=0x5555) / Raw(payload())
        elif kind == "udp6hbh":
            inner = ip6 / IPv6ExtHdrHopByHop() / UDP(chksum=0x4321) / Raw(payload())
        elif kind == "tcp6rt2":
            inner = (ip6 / IPv6ExtHdrRouting(type=2, segleft=1, addresses=["2001:db8::99"]) /
                     TCP(chksum=0x5555) / Raw(payload()))
        elif kind == "udp6hao":
            inner = (ip6 / IPv6ExtHdrDestOpt(options=[PadN(optdata=b"\0\0"),
                                                      HAO(hoa="2001:db8::77")]) /
                     UDP(chksum=0x4321) / Raw(payload()))
        else:
            inner = (ip6 / IPv6ExtHdrHopByHop() / IPv6ExtHdrFragment(m=1, id=7) /
                     TCP(chksum=0x5555) / Raw(payload()))
    return kind, l2(inner, vlan)


def offset(pkt, raw, layer):
    return len(raw) - len(bytes(pkt[layer]))


def fixed_frame(raw, pkt):
    """The frame with our checksums filled in (IPv4 only), by scapy's
    checksum routines over the frame's own bytes."""
    if IP not in pkt:
        return "-"
    out = bytearray(raw)
    l3 = offset(pkt, raw, IP)
    ihl = (raw[l3] & 15) * 4
    out[l3 + 10:l3 + 12] = b"\0\0"
    out[l3 + 10:l3 + 12] = checksum(bytes(out[l3:l3 + ihl])).to_bytes(2, "big")
    ip = pkt[IP]
    if ip.frag != 0 or "MF" in ip.flags:
        return out.hex()
    total = ip.len
    proto, at = (6, 16) if ip.proto == 6 else (17, 6)
    seg = bytearray(out[l3 + ihl:l3 + total])
    seg[at:at + 2] = b"\0\0"
    csum = in4_chksum(proto, ip, bytes(seg))
    if proto == 17 and csum == 0xFFFF:
        csum = 0  # the helpers keep a zero result
    out[l3 + ihl + at:l3 + ihl + at + 2] = csum.to_bytes(2, "big")
    return out.hex()


def describe(kind, pkt):
    raw = bytes(pkt)
    pkt = Ether(raw)  # scapy's own decode of the bytes
    f = {"frame": raw.hex(), "fixed": fixed_frame(raw, pkt), "kind": kind}
    l3_layer = IP if IP in pkt else IPv6
    f["ip4"] = int(IP in pkt)
    f["ip6"] = int(IPv6 in pkt)
    f["l3"] = offset(pkt, raw, l3_layer)
    if Dot1AD in pkt:
        f["tci"] = pkt[Dot1AD].prio << 13 | pkt[Dot1AD].id << 12 | pkt[Dot1AD].vlan
    elif Dot1Q in pkt:
        f["tci"] = pkt[Dot1Q].prio << 13 | pkt[Dot1Q].id << 12 | pkt[Dot1Q].vlan
    else:
        f["tci"] = -1
    f["payload"] = 18 + (4 if Dot1AD in pkt else 0) if f["tci"] >= 0 else -1
    if IP in pkt:
        ip = pkt[IP]
        frag = ip.frag != 0 or "MF" in ip.flags
        f["l4"] = f["l3"] + ip.ihl * 4
        l4proto = ip.proto
        f["full"] = 0
    else:
        frag = IPv6ExtHdrFragment in pkt
        l4 = TCP if TCP in pkt else UDP
        f["l4"] = offset(pkt, raw, l4) if not frag else offset(pkt, raw, IPv6ExtHdrFragment) + 8
        f["full"] = f["l4"] - f["l3"]
        layer = pkt[IPv6]
        while isinstance(layer.payload, (IPv6ExtHdrHopByHop, IPv6ExtHdrRouting,
                                         IPv6ExtHdrDestOpt, IPv6ExtHdrFragment)):
            layer = layer.payload
        l4proto = layer.nh
    f["frag"] = int(frag)
    f["l4proto"] = l4proto
    f["l5"] = -1
    f["tcpdata"] = 0
    if not frag:
        if TCP in pkt:
            f["l5"] = f["l4"] + pkt[TCP].dataofs * 4
            f["tcpdata"] = int(len(raw) - f["l5"] > 0)
        elif UDP in pkt:
            f["l5"] = f["l4"] + 8
    f["exdst"] = "-"
    f["exsrc"] = "-"
    if IPv6ExtHdrRouting in pkt and pkt[IPv6ExtHdrRouting].type == 2:
        from ipaddress import IPv6Address
        f["exdst"] = IPv6Address(pkt[IPv6ExtHdrRouting].addresses[0]).packed.hex()
    if IPv6ExtHdrDestOpt in pkt:
        from ipaddress import IPv6Address
        for o in pkt[IPv6ExtHdrDestOpt].options:
            if isinstance(o, HAO):
                f["exsrc"] = IPv6Address(o.hoa).packed.hex()
    return " ".join("%s=%s" % kv for kv in f.items())


for _ in range(count):
    print(describe(*make()))
for _ in range(40):
    data = payload(rng.randrange(0, 1601))
    print("crc data=%s crc=%08x" % (data.hex() if data else "-", binascii.crc32(data)))
