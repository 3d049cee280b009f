#!/usr/bin/env python3
# A stand-in for the Tor program, for the supervisor's tests: it reads the torrc it is given,
# writes a cookie and its control-port file as Tor does, and answers the control commands the
# supervisor sends, with SAFECOOKIE computed from its own cookie. What it does beyond that is
# chosen by the file "mode" beside it: "normal", "other-id" (ADD_ONION answers another service
# id), "ignore-shutdown" (SIGNAL SHUTDOWN and SIGTERM change nothing), "crash" (exits with
# status 1 once registered) or "bad-port" (announces no usable control port). The service id to answer is in the file "service-id" beside it; every
# start appends a line to the file "starts".
import hashlib
import hmac
import os
import secrets
import signal
import socket
import sys

args = sys.argv[1:]
options = {}
with open(args[args.index("-f") + 1]) as torrc:
    for line in torrc:
        key, _, value = line.strip().partition(" ")
        options[key] = value.strip('"')
mode = open("mode").read().strip() if os.path.exists("mode") else "normal"
service_id = open("service-id").read().strip()
with open("starts", "a") as starts:
    starts.write("start\n")
if mode == "ignore-shutdown":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)

cookie = secrets.token_bytes(32)
with open(options["CookieAuthFile"], "wb") as file:
    file.write(cookie)
if mode == "bad-port":
    # Only lines the supervisor must skip: a local socket and a host name.
    with open(options["ControlPortWriteToFile"], "w") as file:
        file.write("PORT=unix:/run/fake/control\nPORT=localhost:9051\n")
    signal.pause()
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(1)
port_file = options["ControlPortWriteToFile"]
with open(port_file + ".tmp", "w") as file:
    file.write("PORT=127.0.0.1:%d\n" % server.getsockname()[1])
os.rename(port_file + ".tmp", port_file)
print("fake tor listening", flush=True)

connection, _ = server.accept()
reader = connection.makefile("rb")
expected = None


def send(text):
    connection.sendall(text.encode())


for raw in reader:
    line = raw.decode().rstrip("\r\n")
    words = line.split(" ")
    if words[0] == "PROTOCOLINFO":
        send('250-PROTOCOLINFO 1\r\n250-AUTH METHODS=COOKIE,SAFECOOKIE COOKIEFILE="%s"\r\n'
             "250 OK\r\n" % options["CookieAuthFile"])
    elif words[0] == "AUTHCHALLENGE":
        client_nonce = bytes.fromhex(words[2])
        server_nonce = secrets.token_bytes(32)
        message = cookie + client_nonce + server_nonce
        server_hash = hmac.new(b"Tor safe cookie authentication server-to-controller hash",
                               message, hashlib.sha256).hexdigest()
        expected = hmac.new(b"Tor safe cookie authentication controller-to-server hash",
                            message, hashlib.sha256).hexdigest()
        send("250 AUTHCHALLENGE SERVERHASH=%s SERVERNONCE=%s\r\n" % (server_hash, server_nonce.hex()))
    elif words[0] == "AUTHENTICATE":
        send("250 OK\r\n" if expected is not None and words[1:] == [expected] else "515 bad\r\n")
    elif words[0] == "ADD_ONION":
        answered = "a" * 56 if mode == "other-id" else service_id
        send("250-ServiceID=%s\r\n250 OK\r\n" % answered)
    elif words[0] == "GETINFO":
        send('250-status/bootstrap-phase=NOTICE BOOTSTRAP PROGRESS=0 TAG=starting '
             'SUMMARY="Starting"\r\n250 OK\r\n')
        if mode == "crash":
            sys.exit(1)
        send("650 STATUS_CLIENT NOTICE BOOTSTRAP PROGRESS=80 TAG=a SUMMARY=\"Eighty\"\r\n"
             "650 STATUS_CLIENT NOTICE BOOTSTRAP PROGRESS=50 TAG=b SUMMARY=\"Fifty\"\r\n"
             "650 HS_DESC UPLOADED %s UNKNOWN hsdir\r\n"
             "650 HS_DESC UPLOADED %s UNKNOWN hsdir\r\n" % ("b" * 56, service_id))
    elif line == "SIGNAL SHUTDOWN":
        send("250 OK\r\n")
        if mode != "ignore-shutdown":
            sys.exit(0)
    else:
        send("250 OK\r\n")
