#!/usr/bin/env python3
"""Holds COUNT connections to 127.0.0.1:PORT in one way until killed:

  idle    connect and send nothing
  header  send a request header one byte a second (slow headers)
  body    send a POST header announcing a large body, then a byte a second
  action  GET PATH (default /slow) and wait for the answer, again and again

Prints "ready N" on standard output once all are connected."""
import socket
import sys
import threading
import time


def connect_all(port, count):
    conns = []
    for _ in range(count):
        conns.append(socket.create_connection(("127.0.0.1", port)))
    return conns


def trickle(conns, text):
    pos = 0
    while True:
        time.sleep(1)
        byte = text[pos % len(text):pos % len(text) + 1]
        pos += 1
        for s in conns:
            try:
                s.sendall(byte)
            except OSError:
                pass


def action(port, path):
    request = f"GET {path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode()
    s = socket.create_connection(("127.0.0.1", port))
    while True:
        s.sendall(request)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                s = socket.create_connection(("127.0.0.1", port))
                break
            data += chunk


def main() -> None:
    mode, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    if mode == "action":
        path = sys.argv[4] if len(sys.argv) > 4 else "/slow"
        for _ in range(count):
            threading.Thread(target=action, args=(port, path), daemon=True).start()
        print(f"ready {count}", flush=True)
        while True:
            time.sleep(3600)
    conns = connect_all(port, count)
    if mode == "body":
        for s in conns:
            s.sendall(b"POST /jobs HTTP/1.1\r\nHost: bench\r\nContent-Length: 1000000\r\n\r\n")
    print(f"ready {count}", flush=True)
    if mode == "idle":
        while True:
            time.sleep(3600)
    elif mode == "header":
        trickle(conns, b"GET /health HTTP/1.1\r\nHost: bench\r\n" + b"X-Pad: y\r\n" * 1000)
    else:
        trickle(conns, b" ")


if __name__ == "__main__":
    main()
