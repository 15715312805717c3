#!/usr/bin/env python3
"""The e1000 adapters in the real program: the board's default start no
longer warns about its default NIC, "info network" lists an adapter on a
hub, a missing class ROM warns once and a missing ROM the user names
fails the start.  And the Debian guest's own e1000 driver on the three e1000 adapters, all on
hub 0: it binds each, reads the EEPROM's MAC address, sees the link come
up after negotiation, and exchanges ARP requests and replies between the
adapters both ways (busybox arping from the first adapter to the other
two's addresses; the kernel answers on the adapter that owns the address).
With the user back end, on each adapter type and on the board's default
NIC with no network option at all, the shared network guest gets its DHCP
lease and moves data both ways (nic_guest.py).  Arguments: the program, the fetch script, the guest directory and the
kit's cache directory."""
import os
import re
import stat
import subprocess
import sys

from harness import AssetError, Kit, Row, fields, run_rows
from nic_guest import nic_row

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None

ADAPTERS = [("e1000", "52:54:00:12:34:61"), ("e1000-82544gc", "52:54:00:12:34:62"),
            ("e1000-82545em", "52:54:00:12:34:63")]

# The adapters share one kernel, so an ARP request's sender address is
# local: the kernel answers it only with accept_local (and no reverse-path
# filter).
# The kernel's own lines (the links coming up) would land inside the
# script's marker lines on the one console: only emergencies print.
SCRIPT = r"""
echo 1 > /proc/sys/kernel/printk
for c in all default; do
  echo 1 > /proc/sys/net/ipv4/conf/$c/accept_local
  echo 0 > /proc/sys/net/ipv4/conf/$c/rp_filter
done
n=0
for i in 0 1 2; do
  d=/sys/class/net/eth$i
  [ -e $d ] || continue
  n=$((n+1))
  echo 1 > /proc/sys/net/ipv4/conf/eth$i/accept_local 2>/dev/null
  ip link set eth$i up
  ip addr add 10.0.0.$((i+1))/24 dev eth$i
  echo "ZUVO-E1000-IF eth$i mac=$(cat $d/address)"
done
echo "ZUVO-E1000-COUNT n=$n"
for i in 0 1 2; do
  t=0
  while [ "$(cat /sys/class/net/eth$i/carrier 2>/dev/null)" != 1 ] && [ $t -lt 100 ]; do
    sleep 0.1; t=$((t+1))
  done
  echo "ZUVO-E1000-CARRIER eth$i carrier=$(cat /sys/class/net/eth$i/carrier 2>/dev/null)"
done
for i in 2 3; do
  o=$(arping -c 3 -w 10 -I eth0 10.0.0.$i 2>&1)
  echo "$o" | head -3
  r=$(echo "$o" | grep -o 'Received [0-9]* resp' | grep -o '[0-9]*')
  echo "ZUVO-E1000-ARP target=10.0.0.$i replies=${r:-0}"
done
for i in 0 1 2; do
  s=/sys/class/net/eth$i/statistics
  echo "ZUVO-E1000-STATS eth$i tx=$(cat $s/tx_packets) rx=$(cat $s/rx_packets)"
done
echo ZUVO-E1000-DONE
"""


def row_three_adapters(tmp):
    kit = Kit.from_args(GUESTS, CACHE)
    initrd = kit.initramfs("e1000-arp", modules=["e1000"], init=SCRIPT, shell=False)
    extra = []
    for i, (model, mac) in enumerate(ADAPTERS):
        extra += ["-nic", f"hubport,hubid=0,id=n{i},model={model},mac={mac}"]
    with Row("e1000-arp", PROG, tmp) as row:
        m = row.boot(kit.asset("vmlinuz-686"), initrd, extra=extra)
        m.wait_for("ZUVO-MODULE-LOADED e1000", 300)
        count = fields(m.wait_for(re.compile(r"ZUVO-E1000-COUNT[^\n]*"), 120))
        if count.get("n") != "3":
            raise AssertionError(f"the driver bound {count.get('n')} adapters, not 3")
        m.wait_for("ZUVO-E1000-DONE", 180)
        text = m.out.decode(errors="replace")
        macs = re.findall(r"ZUVO-E1000-IF (eth\d) mac=(\S+)", text)
        want = sorted(mac for _, mac in ADAPTERS)
        if sorted(mac for _, mac in macs) != want:
            raise AssertionError(f"MAC addresses read from the EEPROMs: {macs}, want {want}")
        carriers = re.findall(r"ZUVO-E1000-CARRIER (eth\d) carrier=(\d*)", text)
        if [c for _, c in carriers] != ["1", "1", "1"]:
            raise AssertionError(f"links: {carriers}")
        replies = re.findall(r"ZUVO-E1000-ARP target=(\S+) replies=(\d+)", text)
        if len(replies) != 2 or any(int(r) < 1 for _, r in replies):
            raise AssertionError(f"ARP replies: {replies}; " +
                                 " | ".join(re.findall(r"ZUVO-E1000-\S+ [^\n]*", text)))
        stats = re.findall(r"ZUVO-E1000-STATS (eth\d) tx=(\d+) rx=(\d+)", text)
        if len(stats) != 3 or any(int(tx) < 1 or int(rx) < 1 for _, tx, rx in stats):
            raise AssertionError(f"every adapter sends and receives: {stats}")
        return "; ".join(f"{e} tx={tx} rx={rx}" for e, tx, rx in stats)


def without_defaults_flag(tmp):
    """A wrapper of the program that drops the kit's -nodefaults, for the
    board's default start."""
    path = os.path.join(tmp, "with-defaults")
    with open(path, "w") as fh:
        fh.write("#!/usr/bin/python3\nimport os, sys\n"
                 f"os.execv({PROG!r}, [{PROG!r}] + [a for a in sys.argv[1:] "
                 "if a != '-nodefaults'])\n")
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    return path


def user_row(model):
    """The shared network guest's lease and transfers (nic_guest.py) on
    MODEL with -nic user; MODEL None is the board's default NIC without any
    network option (its forwards are added through the human monitor)."""

    def add_forwards(m, hp, np):
        for host, guest in ((hp, 8080), (np, 8081)):
            out = m.hmp(f"hostfwd_add tcp:127.0.0.1:{host}-:{guest}")
            if out.strip():
                raise AssertionError(f"hostfwd_add: {out!r}")

    def row(tmp):
        name = model or "default"
        nic_row(f"e1000-user-{name}", PROG if model else without_defaults_flag(tmp), tmp,
                GUESTS, CACHE, ["e1000"],
                lambda fwd: ["-nic", f"user,model={model},{fwd}"] if model else [],
                "e1000", hmp=model is None, prepare=None if model else add_forwards)

    return row


def start_up(args, monitor_input=""):
    """The program's exit status, standard output and error for ARGS, its
    human monitor on standard input."""
    r = subprocess.run([PROG, "-display", "none", "-serial", "none", "-S",
                        "-monitor", "stdio"] + args, input=monitor_input + "quit\n",
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
    return r.returncode, r.stdout, r.stderr


def row_start_up(tmp):
    rc, _, err = start_up([])
    if rc != 0 or "Default NIC" in err:
        raise AssertionError(f"the board's default start: {rc} {err!r}")
    rc, out, err = start_up(["-nic", "hubport,hubid=0,id=e,model=e1000-82545em"],
                            "info network\n")
    if "e1000-82545em.0: index=0,type=nic,model=e1000-82545em,macaddr=52:54:00:12:34:56" not in out:
        raise AssertionError(f"info network: {out!r}")
    want = 'warning: romfile "efi-e1000.rom" not found: the adapter has no boot ROM'
    if err.count(want) != 1:
        raise AssertionError(f"one warning for the missing class ROM: {err!r}")
    rc, _, err = start_up(["-nodefaults", "-device", "e1000,romfile=/missing"])
    if rc != 1 or 'failed to find romfile "/missing"' not in err:
        raise AssertionError(f"a missing ROM the user names: {rc} {err!r}")


if __name__ == "__main__":
    sys.exit(run_rows([("e1000-start-up", row_start_up), ("e1000-arp", row_three_adapters),
                       ("e1000-user", user_row("e1000")),
                       ("e1000-82544gc-user", user_row("e1000-82544gc")),
                       ("e1000-82545em-user", user_row("e1000-82545em")),
                       ("board-default-user", user_row(None))],
                      prefix="zuvo-e1000-"))
