#!/usr/bin/python3
"""Carries the test client's plain byte stream (standard input and output)
over a TLS connection made with Python's ssl module, playing the TLS client.

  tls_bridge.py --connect HOST:PORT [--cert C --key K] [--ca CA]
  tls_bridge.py --listen PORT ...   accept one TCP connection on 127.0.0.1,
                                    then play the TLS client on it (the
                                    server's reverse connections)

Exits when the TLS peer closes or the handshake fails (the reason on
standard error)."""
import argparse
import os
import select
import socket
import ssl
import sys

CHUNK = 65536


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--connect")
    ap.add_argument("--listen", type=int)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--ca")
    args = ap.parse_args()

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    if args.ca:
        ctx.load_verify_locations(args.ca)
        ctx.verify_mode = ssl.CERT_REQUIRED
    else:
        ctx.verify_mode = ssl.CERT_NONE
    if args.cert:
        ctx.load_cert_chain(args.cert, args.key)

    if args.listen is not None:
        server = socket.create_server(("127.0.0.1", args.listen))
        raw, _ = server.accept()
        server.close()
    else:
        host, port = args.connect.rsplit(":", 1)
        raw = socket.create_connection((host, int(port)))
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        tls = ctx.wrap_socket(raw)
    except (ssl.SSLError, OSError) as e:
        print("handshake failed: %s" % e, file=sys.stderr)
        return 1
    print("connected %s" % tls.cipher()[0], file=sys.stderr)
    tls.setblocking(False)
    os.set_blocking(0, False)
    os.set_blocking(1, False)

    to_peer = bytearray()   # from standard input, for the TLS peer
    to_stdout = bytearray()  # from the TLS peer, for standard output
    stdin_open = True
    while True:
        # Reading stops on a side whose output is backed up, so neither
        # buffer grows without bound.
        rlist, wlist = [], []
        if stdin_open and len(to_peer) < 4 * CHUNK:
            rlist.append(0)
        if len(to_stdout) < 4 * CHUNK:
            rlist.append(tls)
        if to_peer:
            wlist.append(tls)
        if to_stdout:
            wlist.append(1)
        if tls in rlist and tls.pending():
            readable, writable = [tls], []
        else:
            readable, writable, _ = select.select(rlist, wlist, [])
        if tls in readable:
            try:
                while len(to_stdout) < 4 * CHUNK:
                    data = tls.recv(CHUNK)
                    if not data:
                        os.set_blocking(1, True)
                        if to_stdout:
                            os.write(1, to_stdout)
                        return 0
                    to_stdout += data
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                pass
            except (ssl.SSLError, OSError) as e:
                print("closed: %s" % e, file=sys.stderr)
                return 0
        if 0 in readable:
            data = os.read(0, CHUNK)
            if data:
                to_peer += data
            else:
                stdin_open = False
        if to_peer:
            try:
                n = tls.send(to_peer[:16384])
                del to_peer[:n]
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                pass
            except (ssl.SSLError, OSError) as e:
                print("closed: %s" % e, file=sys.stderr)
                return 0
        if to_stdout:
            try:
                n = os.write(1, to_stdout)
                del to_stdout[:n]
            except BlockingIOError:
                pass


if __name__ == "__main__":
    sys.exit(main())
