"""Browses _quenda._udp.local. with python-zeroconf and prints what it resolved as one JSON line.

Run inside the neighbour's network namespace by the LAN test; exits 1 when nothing was found
within the guard time (a broken build, not a slow machine)."""
import json
import sys
import threading

from zeroconf import InterfaceChoice, IPVersion, ServiceBrowser, ServiceListener, Zeroconf

SERVICE = "_quenda._udp.local."


class Found(ServiceListener):
    def __init__(self):
        self.names = []
        self.event = threading.Event()

    def add_service(self, zc, type_, name):
        self.names.append(name)
        self.event.set()

    def update_service(self, zc, type_, name):
        pass

    def remove_service(self, zc, type_, name):
        pass


def main():
    zc = Zeroconf(interfaces=InterfaceChoice.All, ip_version=IPVersion.All)
    try:
        found = Found()
        ServiceBrowser(zc, SERVICE, found)
        if not found.event.wait(60):
            print(json.dumps({"error": "service not found"}))
            return 1
        name = found.names[0]
        info = None
        for _ in range(30):
            info = zc.get_service_info(SERVICE, name, timeout=3000)
            if info and info.parsed_addresses(IPVersion.V4Only) and info.parsed_addresses(IPVersion.V6Only):
                break
        if not info:
            print(json.dumps({"error": "not resolved", "name": name}))
            return 1
        print(json.dumps({
            "name": name,
            "server": info.server,
            "port": info.port,
            "properties": {k.decode(): (v.decode() if v is not None else None)
                           for k, v in info.properties.items()},
            "addresses": sorted(info.parsed_addresses(IPVersion.All)),
        }), flush=True)
        return 0
    finally:
        zc.close()


if __name__ == "__main__":
    sys.exit(main())
