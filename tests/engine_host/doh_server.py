#!/usr/bin/python3
"""A DNS-over-HTTPS server for the lane tests (RFC 8484 GET over HTTP/1.1 and TLS), its answers
built with scapy: "<name>" A 198.18.9.9 and AAAA 2001:db8::9 (TTL 77); "nx.example.test" is
NXDOMAIN; "alias.example.test" is a CNAME to "target.example.test" (TTL 600) with A 198.18.9.10
(TTL 45). Any path but /dns-query gives 404. Each query's type is printed on stdout as
"QTYPE <n>". Usage: doh_server.py <cert.pem> <key.pem> <port>"""
import base64
import http.server
import socket
import ssl
import sys

from scapy.layers.dns import DNS, DNSQR, DNSRR


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        path, _, query = self.path.partition("?")
        if path != "/dns-query" or not query.startswith("dns="):
            self.send_response(404)
            self.send_header("content-length", "0")
            self.end_headers()
            return
        data = query[4:]
        msg = DNS(base64.urlsafe_b64decode(data + "=" * (-len(data) % 4)))
        q = msg.qd[0] if hasattr(msg.qd, "__getitem__") else msg.qd
        print("QTYPE %d" % q.qtype, flush=True)
        name = q.qname.decode().rstrip(".")
        reply = DNS(id=msg.id, qr=1, rd=1, ra=1, qd=q)
        if name == "nx.example.test":
            reply.rcode = 3
        elif name == "alias.example.test":
            reply.an = (DNSRR(rrname=name, type="CNAME", ttl=600, rdata="target.example.test")
                        / DNSRR(rrname="target.example.test", type="A", ttl=45,
                                rdata="198.18.9.10"))
        elif q.qtype == 1:
            reply.an = DNSRR(rrname=name, type="A", ttl=77, rdata="198.18.9.9")
        elif q.qtype == 28:
            reply.an = DNSRR(rrname=name, type="AAAA", ttl=77, rdata="2001:db8::9")
        body = bytes(reply)
        self.send_response(200)
        self.send_header("content-type", "application/dns-message")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def main():
    cert, key, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    http.server.ThreadingHTTPServer.address_family = socket.AF_INET6
    server = http.server.ThreadingHTTPServer(("::", port), Handler)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("READY", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
