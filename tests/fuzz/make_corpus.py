# Writes the seed corpus of each fuzz target into corpus/<target>/. Run with
# /usr/bin/python3 after changing a seed; the files are committed. Inputs that
# once found a fault are kept there as well, named regression-*, and this
# script leaves them alone.
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def write(target, seeds):
    d = os.path.join(here, 'corpus', target)
    os.makedirs(d, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(d, name), 'wb') as f:
            f.write(data)


# config.ini as administrators and the server write it.
write('config_store_fuzzer', {
    'typical': b'TCPPort=32032\nPingTimeout=9\nServerName=Office hub\nUseAVAHI=1\n'
               b'DeviceNicknames=Printer,04f9,0042,0\nClientAuthorization=\nonReset=\n',
    'expansion': b'SSLCert=${HOME}/cert.pem\nControlTimeout=${KESTRUND_FUZZ_VAR}\n'
                 b'ServerName=${NO_SUCH_VARIABLE_AT_ALL}-${\nA=${${}}\n',
    'odd_lines': b'no equals sign\n=empty key\r\nKey=a=b=c\nkey=lower\nKEY=upper\n'
                 b'PingTimeout=-2147483649\nTCPPort=  +12x\nlast=no newline',
    'nul_and_cr': b'Na\x00me=v\x00al\nCr=value\r\n\r\n',
})

# .gitpermissions: "path;type;mode;user:group", as modesnap writes it.
perm = (b'etc;directory;755;root:root\n'
        b'etc/kestrund/config.ini;regular file;600;root:root\n'
        b'var/empty;regular empty file;644;daemon:daemon\r\n'
        b'usr/bin/link;symbolic link;777;root:root')
write('line_reader_fuzzer', {
    'permissions': perm,
    'longest_line': b'a' * 65535 + b'\nnext\n',
    'too_long': b'ok\n' + b'b' * 65536 + b'\n',
    'cr_at_limit': b'c' * 65534 + b'\r\n' + b'\n\n',
    'across_buffers': (b'x' * 1000 + b'\n') * 70,
})

# rtnetlink datagrams: nlmsghdr, ifaddrmsg, rtattrs (host byte order).
def nl(type_, payload):
    return struct.pack('<IHHII', 16 + len(payload), type_, 0, 0, 0) + payload


def pad4(b):
    return b + b'\0' * (-len(b) % 4)


def rta(type_, data):
    return pad4(struct.pack('<HH', 4 + len(data), type_) + data)


def ifa(family, index, attrs):
    return struct.pack('<BBBBI', family, 24, 0, 0, index) + b''.join(attrs)


newaddr = nl(20, ifa(2, 3, [rta(1, bytes([10, 0, 0, 2])), rta(2, bytes([10, 0, 0, 2])),
                            rta(3, b'veth0\0')]))
write('netlink_address_fuzzer', {
    'new_address': newaddr,
    'deleted_then_done': nl(21, ifa(2, 4, [rta(2, bytes([192, 168, 1, 7]))])) + nl(3, b'\0' * 4)
                         + newaddr,
    'ipv6_ignored': nl(20, ifa(10, 3, [rta(2, b'\xfe\x80' + b'\0' * 13 + b'\1')])),
})

# Filters: vendor, product, hub address, serial length, a separator, the
# serial, the setting text, NUL, a sysfs path.
def filt(vendor, product, hub, serial, text, path):
    return (struct.pack('<HHHBB', vendor, product, hub, len(serial), ord(';')) + serial + text
            + b'\0' + path)


write('device_filters_fuzzer', {
    'ignored': filt(0x424, 0xec00, 112, b'ABC', b'424/ec00,424/7800,1234/*/ABC,05e3',
                    b'/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1'),
    'allowed': filt(0x46d, 0xc52b, 21, b'', b'46d/*,46d/c52b,,,ffff/0', b'/sys/devices/platform/usb2'),
    'buses_ports': filt(0x1d6b, 2, 7, b'X', b'usb1,0000:00:14.0,71,75,7x,1-1', b'/SYS/USB1'),
})

# DeviceNicknames: "nickname,vendor,product,address" entries; serial
# entries have vendor 0, the serial at the nickname's end and its length
# in place of the address. One seed is a change request's 200 bytes.
request = (struct.pack('<HHI', 0x4f9, 0x42, 112) + b'Printer'.ljust(64, b'\0')
           + b'SERIAL-1'.ljust(128, b'\0'))
write('nicknames_fuzzer', {
    'setting': b'Printer,04f9,0042,0,Hub,ffff,ffff,112,ScannerA1B2C3,0000,0000,6,'
               b'Cam,046d,0825,23',
    'corrupt': b'Printer,zz,0042,0,Desk,0000,0000,99',
    'short': b'Only,04f9',
    'request': request,
})

# Descriptors: a 16-bit length, the sysfs descriptors, then a BOS.
device = bytes([18, 1, 0x10, 2, 9, 0, 0, 64, 0xe3, 5, 0x10, 6, 0, 1, 1, 2, 3, 1])
config = bytes([9, 2, 25, 0, 1, 1, 0, 0xe0, 50])
iface = bytes([9, 4, 0, 0, 1, 9, 0, 1, 0])
endpoint = bytes([7, 5, 0x81, 3, 1, 0, 12])
descriptors = device + config + iface + endpoint
bos = bytes([5, 0x0f, 42, 0, 2]) + bytes([7, 0x10, 2, 2, 0, 0, 0]) + \
    bytes([20, 0x10, 4, 0]) + bytes(range(1, 17))
write('descriptors_fuzzer', {
    'hub_with_container_id': struct.pack('<H', len(descriptors)) + descriptors + bos,
    'empty_descriptor': struct.pack('<H', 27) + device + config,
    'interface_first': struct.pack('<H', 36) + device + bytes([9, 2, 18, 0, 1, 1, 0, 0x80, 50])
                       + bytes([9, 4, 0, 0, 0, 0xff, 6, 80, 0]),
    'bos_loop': struct.pack('<H', 18) + device + bytes([5, 0x0f, 12, 0, 1, 0, 0x10, 4, 0, 0, 0, 0]),
})

# URB shapes: limit pick, endpoint, flags, type, stream flag, stream id,
# length, then iso packet descriptors (length, actual, status).
def shapes(pick, endpoint, flags, type_, stream, length, packets):
    return (struct.pack('<IBBBBII', pick, endpoint, flags, type_, stream, 5, length)
            + b''.join(struct.pack('<III', p, 0, 0) for p in packets))


write('urb_shapes_fuzzer', {
    'bulk_in_large': shapes(0, 0x81, 2, 3, 0, 1 << 20, []),
    'stream_out': shapes(1, 0x02, 0, 1, 1, 70000, []),
    'iso_many': shapes(0, 0x83, 0, 0, 0, 1024, [1024] * 200),
    'iso_too_big': shapes((1000 << 2) | 2, 0x83, 0, 0, 0, 8, [8, 8, 100000, 8]),
})

# Device requests: a completion mode, then records of type, device pick
# (0 the bound device, 1 and 2 the hubs, 0x80|n the address n), payload
# length and payload.
def rec(type_, payload=b'', dev=0):
    return struct.pack('<BBH', type_, dev, len(payload)) + payload


def le32(v):
    return struct.pack('<I', v)


def control(rt, wlength, data=b''):
    return le32(0x80) + le32(0) + bytes([rt, 6, 0, 1, 0, 0]) + struct.pack('<H', wlength) + data


def bulk(endpoint, length, data=b'', type_word=3):
    return le32(endpoint) + b'\0' + le32(type_word) + le32(length) + data


hello = b'client'.ljust(64, b'\0') + b'host'.ljust(64, b'\0') + bytes([5, 5, 8])
write('device_requests_fuzzer', {
    'network': b'\0' + rec(0, hello) + rec(2, b'echo') + rec(10) + rec(15) + rec(33)
               + rec(40, b'Server name\0') + rec(45, b'\x5a' * 16 + b'data')
               + rec(47, b'MyEvent=') + rec(47, b'MyEvent=REMOVE') + rec(62, b'myhost:4000')
               + rec(64) + rec(63, b'myhost') + rec(66, b'secret') + rec(68),
    'devices': b'\0' + rec(9) + rec(81) + rec(85) + rec(42, request) + rec(42, request[:72])
               + rec(35) + rec(25) + rec(25, dev=1) + rec(35, dev=0x85),
    'control': b'\0' + rec(13, control(0x80, 18)) + rec(13, control(0x00, 4, b'abcd'))
               + rec(13, control(0x00, 8, b'ab')) + rec(59, bytes([0x80, 6, 0, 1, 0, 0, 18, 0]))
               + rec(59, bytes([0x21, 9, 0, 2, 0, 0, 2, 0, 1, 2])),
    'bulk_short': b'\1' + rec(18, bulk(0x81, 512)) + rec(18, bulk(0x02, 100, b'\xcd' * 100))
                  + rec(74, bulk(0x81, 64, type_word=0x101)) + rec(18, bulk(0x81, 0xffffffff)),
    'operations_stall': b'\2' + rec(70, le32(4) + le32(2) + b'\x81\x02')
                        + rec(72, le32(0) + le32(1) + b'\x81') + rec(22) + rec(26, le32(0x81))
                        + rec(28, le32(0x02)) + rec(30, le32(0x81)) + rec(50, le32(0x81))
                        + rec(51, bytes([1, 2, 0, 1])) + rec(18, bulk(0x81, 64)),
    'other_holder': b'\0' + rec(35) + rec(18, bulk(0x81, 64)) + rec(13, control(0x80, 8))
                    + rec(25) + rec(18, bulk(0x81, 64)),
    # Port status and power from the holder, another device's and an absent
    # one's; claims and releases of every kind; the same once not held.
    'ports': b'\0' + rec(20) + rec(48, b'\0') + rec(48, b'\1\0\0\0') + rec(48) + rec(20, dev=1)
             + rec(48, b'\1', dev=0x85) + rec(83) + rec(84) + rec(83, dev=2) + rec(84, dev=2)
             + rec(83, dev=0x85) + rec(84, dev=0x85) + rec(35) + rec(20) + rec(48, b'\1')
             + rec(25),
    # URBs held in flight while aborts, resets and an unbind come.
    'pending_aborts_resets': b'\4' + rec(18, bulk(0x81, 512)) + rec(18, bulk(0x81, 100000))
                             + rec(13, control(0x80, 18)) + rec(30, le32(0x81))
                             + rec(18, bulk(0x02, 8, b'x' * 8)) + rec(26, le32(0x02)) + rec(22)
                             + rec(18, bulk(0x81, 64)) + rec(35) + rec(25)
                             + rec(18, bulk(0x83, 64, type_word=1)) + rec(50, le32(0x83)),
})
