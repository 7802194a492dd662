"""A TCP proxy between the service and the Temporal server that can slow the
connection down or stop forwarding, as a congested or partitioned network
would. Loopback only.

    proxy = FaultProxy("127.0.0.1:7233").start()
    proxy.address            # "127.0.0.1:<port>": give it to the service
    proxy.set_delay(0.4)     # every chunk, each way, arrives this much later
    proxy.partition()        # nothing is forwarded; bytes and new connections wait
    proxy.heal()             # what waited flows on, in order, as TCP would after retransmits
    proxy.stop()             # closes everything and joins every thread

A partition holds bytes rather than dropping them: a TCP connection survives
a short partition, and what was sent arrives once it ends."""
import collections
import socket
import threading
import time


class FaultProxy:
    def __init__(self, upstream: str):
        host, port = upstream.rsplit(":", 1)
        self.upstream = (host, int(port))
        self._listener = socket.socket()
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(128)
        self.address = f"127.0.0.1:{self._listener.getsockname()[1]}"
        self._lock = threading.Condition()  # guards the fields below
        self._delay = 0.0
        self._partitioned = False
        self._stopped = False
        self._sockets = []
        self._threads = []

    def start(self):
        self._spawn(self._accept)
        return self

    def set_delay(self, seconds: float):
        with self._lock:
            self._delay = seconds

    def partition(self):
        with self._lock:
            self._partitioned = True

    def heal(self):
        with self._lock:
            self._partitioned = False
            self._lock.notify_all()

    def stop(self):
        with self._lock:
            self._stopped = True
            self._partitioned = False
            self._lock.notify_all()
            sockets = list(self._sockets)
        for s in [self._listener, *sockets]:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
        for t in list(self._threads):
            t.join(timeout=10)

    def _spawn(self, fn, *args):
        t = threading.Thread(target=fn, args=args, daemon=True)
        with self._lock:
            self._threads.append(t)
        t.start()

    def _accept(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            with self._lock:
                # A new connection waits out a partition as its first bytes would.
                self._lock.wait_for(lambda: not self._partitioned or self._stopped)
                if self._stopped:
                    client.close()
                    return
            try:
                server = socket.create_connection(self.upstream, timeout=10)
                server.settimeout(None)
            except OSError:
                client.close()
                continue
            for s in (client, server):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self._lock:
                self._sockets += [client, server]
            for src, dst in ((client, server), (server, client)):
                queue = collections.deque()
                self._spawn(self._read, src, queue)
                self._spawn(self._write, dst, queue)

    def _read(self, src, queue):
        while True:
            try:
                data = src.recv(65536)
            except OSError:
                data = b""
            with self._lock:
                queue.append((time.monotonic() + self._delay, data))
                self._lock.notify_all()
            if not data:
                return

    def _write(self, dst, queue):
        while True:
            with self._lock:
                while True:
                    if self._stopped:
                        return
                    if queue and not self._partitioned:
                        due, data = queue[0]
                        wait = due - time.monotonic()
                        if wait <= 0:
                            queue.popleft()
                            break
                        self._lock.wait(wait)
                    else:
                        self._lock.wait(0.5)
            try:
                if not data:
                    dst.shutdown(socket.SHUT_WR)
                    return
                dst.sendall(data)
            except OSError:
                return
