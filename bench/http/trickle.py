#!/usr/bin/env python3
"""Holds COUNT requests open against 127.0.0.1:PORT: each sends a POST header
announcing a large body, then one body byte per second, until killed."""
import socket
import sys
import time


def main() -> None:
    port, count = int(sys.argv[1]), int(sys.argv[2])
    head = (b"POST /jobs HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
            b"Content-Length: 1000000\r\n\r\n")
    conns = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(head)
        conns.append(s)
    while True:
        time.sleep(1)
        for s in conns:
            s.sendall(b" ")


if __name__ == "__main__":
    main()
