"""A zeroconf peer for the advertisement tests, run inside a network namespace.

  zeroconf_peer.py browse TYPE         print one JSON line per added/removed service
  zeroconf_peer.py register TYPE NAME PORT HOST ADDR...   hold NAME (and HOST's
                                                          A records) until stdin closes

Lines: {"event": "ready"}, {"event": "added" or "updated", "name", "port", "txt",
"server", "addresses"},
{"event": "removed", "name"}, {"event": "registered", "name"}.
"""
import json
import sys
import threading

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf

_out_lock = threading.Lock()


def emit(**fields):
    with _out_lock:
        sys.stdout.write(json.dumps(fields) + "\n")
        sys.stdout.flush()


def browse(service_type):
    zc = Zeroconf(ip_version=IPVersion.V4Only)

    def on_change(zeroconf, service_type, name, state_change):
        if state_change in (ServiceStateChange.Added, ServiceStateChange.Updated):
            # Resolve off the browser's thread: it must keep reading packets.
            kind = "added" if state_change is ServiceStateChange.Added else "updated"
            threading.Thread(target=resolve, args=(zeroconf, service_type, name, kind),
                             daemon=True).start()
        elif state_change is ServiceStateChange.Removed:
            emit(event="removed", name=name)

    def resolve(zeroconf, service_type, name, kind):
        info = zeroconf.get_service_info(service_type, name, timeout=10000)
        if info is None:
            emit(event="unresolved", name=name)
            return
        emit(event=kind, name=name, port=info.port, txt=info.text.hex(),
             server=info.server, addresses=info.parsed_addresses())

    ServiceBrowser(zc, service_type, handlers=[on_change])
    emit(event="ready")
    sys.stdin.read()
    zc.close()


def register(service_type, name, port, server, addresses):
    zc = Zeroconf(ip_version=IPVersion.V4Only)
    info = ServiceInfo(service_type, f"{name}.{service_type}", port=int(port),
                       properties={b"other": b"peer"}, server=server,
                       parsed_addresses=addresses)
    zc.register_service(info)
    emit(event="registered", name=info.name)
    sys.stdin.read()
    zc.unregister_service(info)
    zc.close()


if __name__ == "__main__":
    if sys.argv[1] == "browse":
        browse(sys.argv[2])
    elif sys.argv[1] == "register":
        register(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6:])
    else:
        sys.exit(2)
