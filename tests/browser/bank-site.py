#!/usr/bin/env python3
"""bank-site.py: a small HTTPS site that only lets in a client with a
certificate from the given CA, like a bank's sign-in page.

    bank-site.py --port P --cert server.pem --key server.key --ca ca.pem
                 --tls 1.2|1.3 --log FILE [--ready FILE]

The page it returns after client authentication is titled "Signed in: <CN>"
and shows the certificate's subject and issuer. Every handshake, good or
failed, is one line in the log ("client-cert subject=..." or
"handshake-failed reason=..."), so a test can tell what the server saw.
Stops on SIGTERM or SIGINT.
"""
import argparse
import html
import signal
import socket
import ssl
import sys
import threading


def name_text(name):
    # ((("countryName", "CN"),), (("commonName", "x"),)) -> "C=CN, CN=x"
    short = {"countryName": "C", "organizationName": "O", "organizationalUnitName": "OU",
             "commonName": "CN", "stateOrProvinceName": "ST", "localityName": "L"}
    parts = []
    for rdn in name:
        for key, value in rdn:
            parts.append("%s=%s" % (short.get(key, key), value))
    return ", ".join(parts)


def common_name(name):
    for rdn in name:
        for key, value in rdn:
            if key == "commonName":
                return value
    return ""


class Site:
    def __init__(self, args):
        self.log = open(args.log, "a", buffering=1, encoding="utf-8")
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(args.cert, args.key)
        self.context.load_verify_locations(args.ca)
        self.context.verify_mode = ssl.CERT_REQUIRED
        version = ssl.TLSVersion.TLSv1_2 if args.tls == "1.2" else ssl.TLSVersion.TLSv1_3
        self.context.minimum_version = version
        self.context.maximum_version = version
        self.listener = socket.create_server(("127.0.0.1", args.port), reuse_port=False)
        self.listener.settimeout(0.5)
        self.running = True

    def note(self, line):
        self.log.write(line + "\n")

    def serve(self):
        while self.running:
            try:
                raw, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            threading.Thread(target=self.answer, args=(raw,), daemon=True).start()

    def answer(self, raw):
        raw.settimeout(120)
        try:
            conn = self.context.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError) as failure:
            reason = getattr(failure, "reason", None) or str(failure)
            self.note("handshake-failed reason=%s" % reason)
            raw.close()
            return
        try:
            cert = conn.getpeercert()
            subject = name_text(cert.get("subject", ()))
            issuer = name_text(cert.get("issuer", ()))
            self.note("client-cert subject=%s issuer=%s tls=%s cipher=%s"
                      % (subject, issuer, conn.version(), conn.cipher()[0]))
            # HTTP/1.1 with keep-alive, as a real site: the browser's next
            # requests (the icon) come on this connection, without another
            # handshake and so without another signature by the token.
            pending = b""
            while True:
                while b"\r\n\r\n" not in pending and len(pending) < 65536:
                    chunk = conn.recv(4096)
                    if not chunk:
                        return
                    pending += chunk
                head, _, pending = pending.partition(b"\r\n\r\n")
                words = head.split(b" ", 2)
                path = words[1].decode("latin-1") if len(words) >= 2 else "/"
                self.note("request path=%s" % path)
                if path != "/":
                    conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
                    continue
                cn = html.escape(common_name(cert.get("subject", ())))
                body = ("<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
                        "<title>Signed in: %s</title></head>"
                        "<body style=\"font-family:sans-serif;margin:2em\">"
                        "<h1>Welcome to your bank</h1>"
                        "<p>You signed in with the certificate on your token.</p>"
                        "<table><tr><td><b>Subject</b></td><td>%s</td></tr>"
                        "<tr><td><b>Issuer</b></td><td>%s</td></tr>"
                        "<tr><td><b>Connection</b></td><td>%s, %s</td></tr></table>"
                        "</body></html>" % (cn, html.escape(subject), html.escape(issuer),
                                            conn.version(), html.escape(conn.cipher()[0])))
                data = body.encode("utf-8")
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                             b"Content-Length: %d\r\n\r\n" % len(data) + data)
        except (ssl.SSLError, OSError) as failure:
            self.note("connection-failed reason=%s" % failure)
        finally:
            conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--ca", required=True)
    parser.add_argument("--tls", choices=("1.2", "1.3"), default="1.2")
    parser.add_argument("--log", required=True)
    parser.add_argument("--ready")
    args = parser.parse_args()
    site = Site(args)

    def stop(*_):
        site.running = False
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    site.note("listening port=%d tls=%s" % (args.port, args.tls))
    if args.ready:
        with open(args.ready, "w") as ready:
            ready.write("ready\n")
    site.serve()
    site.listener.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
