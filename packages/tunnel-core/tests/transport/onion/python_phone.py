#!/usr/bin/env python3
"""A phone on the onion path written with another TLS stack: Python's ssl module (OpenSSL)
presenting an Ed25519 certificate made with python3-cryptography. It dials the onion listener's
loopback forward, pairs with POST /pair over its restricted session, then loads the phone page
over the same connection.

    python_phone.py <port> <pair id> <secret>

Prints one JSON object: the desktop's certificate key and both replies."""

import base64
import datetime
import http.client
import json
import os
import socket
import ssl
import sys
import tempfile

from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519
from cryptography.x509.oid import NameOID


def key_text(public_key):
    raw = public_key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def self_signed(key):
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "python phone")])
    now = datetime.datetime.now(datetime.timezone.utc)
    return (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(minutes=5))
            .not_valid_after(now + datetime.timedelta(days=1))
            .sign(key, None))


def exchange(connection, method, target, body=b""):
    head = f"{method} {target} HTTP/1.1\r\nHost: desktop\r\n"
    if method == "POST":
        head += f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
    connection.sendall(head.encode() + b"\r\n" + body)
    reply = http.client.HTTPResponse(connection)
    reply.begin()
    return {"status": reply.status, "body": reply.read().decode("utf-8", "replace")}


def main():
    port, pair_id, secret = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    key = ed25519.Ed25519PrivateKey.generate()
    with tempfile.TemporaryDirectory() as folder:
        cert_path = os.path.join(folder, "phone.pem")
        key_path = os.path.join(folder, "phone.key")
        with open(cert_path, "wb") as out:
            out.write(self_signed(key).public_bytes(serialization.Encoding.PEM))
        with open(key_path, "wb") as out:
            out.write(key.private_bytes(serialization.Encoding.PEM,
                                        serialization.PrivateFormat.PKCS8,
                                        serialization.NoEncryption()))
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.minimum_version = ssl.TLSVersion.TLSv1_3
        # The phone knows the desktop by its key, checked below, not by a certificate authority.
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.set_alpn_protocols(["quenda/1"])
        context.load_cert_chain(cert_path, key_path)
        raw = socket.create_connection(("127.0.0.1", port), timeout=20)
        connection = context.wrap_socket(raw)
    desktop = x509.load_der_x509_certificate(connection.getpeercert(binary_form=True))
    body = json.dumps({"v": 2, "pairId": pair_id, "secret": secret,
                       "device": {"name": "Python", "model": "CPython", "platform": "android",
                                  "app": "quenda 2.1", "publicKey": key_text(key.public_key())}})
    paired = exchange(connection, "POST", "/pair", body.encode())
    page = exchange(connection, "GET", "/")
    protocol = connection.selected_alpn_protocol()
    connection.close()
    print(json.dumps({"protocol": protocol,
                      "desktopKey": key_text(desktop.public_key()),
                      "phoneKey": key_text(key.public_key()),
                      "pair": paired, "page": page}))


main()
