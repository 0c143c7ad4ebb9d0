#!/usr/bin/python3
"""Completes a TLS handshake as the client (Python's ssl, so OpenSSL), then
writes bytes that are no record of that session straight onto the TCP
stream, and waits for the server to close it.

  raw_after_handshake.py HOST:PORT HEX [SECONDS]

Prints "established" once the handshake is done and "closed" when the
server ended the stream; exits 0 when it did within SECONDS (default 30),
1 when not, 2 when the handshake failed."""
import os
import select
import socket
import ssl
import sys
import time


def main():
    host, port = sys.argv[1].rsplit(":", 1)
    garbage = bytes.fromhex(sys.argv[2])
    limit = float(sys.argv[3]) if len(sys.argv) > 3 else 30.0

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    raw = socket.create_connection((host, int(port)))
    try:
        tls = ctx.wrap_socket(raw)
    except (ssl.SSLError, OSError) as e:
        print("handshake failed: %s" % e, flush=True)
        return 2
    print("established", flush=True)
    # Past the TLS layer: the server reads these as its next record.
    fd = tls.fileno()
    os.write(fd, garbage)
    deadline = time.monotonic() + limit
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            print("still open", flush=True)
            return 1
        readable, _, _ = select.select([fd], [], [], left)
        if not readable:
            continue
        try:
            # The server's alert and pings come first; only the end counts.
            if not os.read(fd, 65536):
                break
        except ConnectionResetError:
            break
    print("closed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
