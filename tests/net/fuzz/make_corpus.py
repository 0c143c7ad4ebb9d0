# Writes the seed corpus: one file per request type the server handles, some
# compressed. Run with /usr/bin/python3 (needs python3-lz4).
import os, struct, lz4.block
here = os.path.join(os.path.dirname(__file__), 'corpus')
os.makedirs(here, exist_ok=True)
def msg(t, payload=b'', ctx=(1, 2, 3, 4, 5), dev=0):
    return struct.pack('<BI5III', t, 0, *ctx, dev, len(payload)) + payload
def plain(m):
    return struct.pack('<II', 0, len(m)) + m
def packed(m):
    b = lz4.block.compress(m, store_size=False)
    return struct.pack('<II', len(b), len(m)) + b
hello = b'client'.ljust(64, b'\0') + b'host'.ljust(64, b'\0') + bytes([5, 5, 8])
seeds = {
    'hello': plain(msg(0, hello)),
    'echo_compressed': packed(msg(2, b'e' * 500)),
    'type10_33_68': plain(msg(10)) + plain(msg(33)) + plain(msg(68)),
    'pong': plain(msg(15)),
    'rename': plain(msg(40, b'Server name\0')),
    'forward': plain(msg(45, b'\x5a' * 16 + b'data')),
    'custom_event': plain(msg(47, b'MyEvent=')) + plain(msg(47, b'MyEvent=REMOVE')),
    'reverse': plain(msg(62, b'myhost:4000')) + plain(msg(64)) + plain(msg(63, b'myhost')),
    'password': plain(msg(66, b'secret', dev=112)),
    'unknown': plain(msg(3, b'x')) + plain(msg(255)),
    # Payloads a type does not take, refused at the message header, then a
    # request that would be served.
    'no_payload_types': packed(msg(9, bytes(3000))) + plain(msg(83, b'x')) + plain(msg(9)),
}
for name, data in seeds.items():
    open(os.path.join(here, name), 'wb').write(data)
