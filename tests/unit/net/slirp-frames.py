#!/usr/bin/python3
"""Frames for the user-mode network tests, built and decoded by scapy.

Reads one command per line on stdin and answers one line on stdout:
  dhcp-discover XID            -> HEX of a DHCP DISCOVER from the guest
  dhcp-request XID IP SERVER   -> HEX of a DHCP REQUEST for IP from SERVER
  arp-request IP TARGET        -> HEX of an ARP who-has TARGET from IP
  udp SRC DST SPORT DPORT HEX  -> HEX of a UDP datagram with payload HEX
  decode HEX                   -> JSON of the fields scapy reads in the frame
The guest's MAC address is 52:54:00:12:34:56.
"""
import json
import sys

from scapy.layers.dhcp import BOOTP, DHCP
from scapy.layers.inet import IP, TCP, UDP
from scapy.layers.l2 import ARP, Ether
from scapy.packet import Raw

GUEST_MAC = "52:54:00:12:34:56"
GUEST_CHADDR = bytes.fromhex("525400123456")


def dhcp(xid, options):
    return (Ether(src=GUEST_MAC, dst="ff:ff:ff:ff:ff:ff") /
            IP(src="0.0.0.0", dst="255.255.255.255") /
            UDP(sport=68, dport=67) /
            BOOTP(chaddr=GUEST_CHADDR, xid=xid, flags=0x8000) /
            DHCP(options=options + ["end"]))


def build(words):
    kind = words[0]
    if kind == "dhcp-discover":
        return dhcp(int(words[1]), [("message-type", "discover")])
    if kind == "dhcp-request":
        return dhcp(int(words[1]), [("message-type", "request"),
                                    ("requested_addr", words[2]),
                                    ("server_id", words[3])])
    if kind == "arp-request":
        return (Ether(src=GUEST_MAC, dst="ff:ff:ff:ff:ff:ff") /
                ARP(op=1, hwsrc=GUEST_MAC, psrc=words[1], pdst=words[2]))
    if kind == "udp":
        return (Ether(src=GUEST_MAC, dst="52:55:0a:00:02:02") /
                IP(src=words[1], dst=words[2]) /
                UDP(sport=int(words[3]), dport=int(words[4])) /
                Raw(bytes.fromhex(words[5])))
    raise ValueError(kind)


def dhcp_options(pkt):
    out = {}
    for opt in pkt[DHCP].options:
        if isinstance(opt, tuple):
            out[opt[0]] = opt[1:] if len(opt) > 2 else opt[1]
    return out


def udp_checksum_ok(pkt):
    copy = pkt[IP].copy()
    copy.remove_payload()
    udp = pkt[UDP].copy()
    del udp.chksum
    return IP(bytes(copy / udp))[UDP].chksum == pkt[UDP].chksum


def decode(raw):
    pkt = Ether(raw)
    f = {"len": len(raw), "dst_mac": pkt.dst, "src_mac": pkt.src}
    if ARP in pkt:
        a = pkt[ARP]
        f.update(type="arp", op=a.op, hwsrc=a.hwsrc, psrc=a.psrc, hwdst=a.hwdst, pdst=a.pdst)
    elif DHCP in pkt:
        o = dhcp_options(pkt)
        names = {1: "discover", 2: "offer", 3: "request", 5: "ack", 6: "nak"}
        f.update(type="dhcp", msg=names.get(o.get("message-type"), str(o.get("message-type"))),
                 yiaddr=pkt[BOOTP].yiaddr, xid=pkt[BOOTP].xid,
                 router=o.get("router"), server_id=o.get("server_id"),
                 dns=list(o["name_server"]) if isinstance(o.get("name_server"), tuple)
                 else [o.get("name_server")])
    elif UDP in pkt:
        f.update(type="udp", src=pkt[IP].src, dst=pkt[IP].dst, sport=pkt[UDP].sport,
                 dport=pkt[UDP].dport,
                 payload=bytes(pkt[UDP].payload)[:pkt[UDP].len - 8].hex(),
                 chksum_ok=udp_checksum_ok(pkt))
    elif TCP in pkt:
        t = pkt[TCP]
        f.update(type="tcp", src=pkt[IP].src, dst=pkt[IP].dst, sport=t.sport, dport=t.dport,
                 flags=str(t.flags), seq=t.seq, ack=t.ack)
    else:
        f.update(type="other")
    return f


for line in sys.stdin:
    words = line.split()
    if not words:
        continue
    if words[0] == "decode":
        out = json.dumps(decode(bytes.fromhex(words[1])))
    else:
        out = bytes(build(words)).hex()
    sys.stdout.write(out + "\n")
    sys.stdout.flush()
