#!/usr/bin/python3
"""Prints one line per DNS query in a capture file, read with scapy as an oracle independent of
the resolver's own parser: "<qtype> <qclass> <flags as 0x%04x> <qdcount> <udp dport> <qname>".
Usage: pcap_dns_queries.py <file.pcap>"""
import sys

from scapy.all import rdpcap
from scapy.layers.dns import DNS
from scapy.layers.inet import UDP


def main():
    for packet in rdpcap(sys.argv[1]):
        if UDP not in packet:
            continue
        dns = DNS(bytes(packet[UDP].payload))
        if dns.qr != 0:
            continue
        flags = int.from_bytes(bytes(dns)[2:4], "big")
        q = dns.qd[0] if hasattr(dns.qd, "__getitem__") else dns.qd
        print("%d %d 0x%04x %d %d %s" % (q.qtype, q.qclass, flags, dns.qdcount,
                                         packet[UDP].dport, q.qname.decode()))


if __name__ == "__main__":
    main()
