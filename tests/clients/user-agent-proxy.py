#!/usr/bin/env python3
"""A loopback HTTP/1.1 proxy for the client tests that rewrites one header.

Every request passes through unchanged except its User-Agent, which is
replaced (or added) with the value given on the command line. Requests are
framed as RFC 9112 6.3 says (chunked, Content-Length, or no body at all), so
keep-alive, pipelining and bodiless requests such as a lock refresh with no
Content-Length reach the server exactly as the client sent them. Replies are
copied back byte for byte, 100 Continue included.

    user-agent-proxy.py <server port> <user agent> <port file>

Listens on 127.0.0.1 and a free port, which it writes to <port file> once it
accepts connections. Prints one line per request to standard output: the
request line and its Content-Length, Transfer-Encoding, Depth and If fields.
Runs until it is terminated.
"""
import os
import socket
import sys
import threading

SERVER_PORT = int(sys.argv[1])
USER_AGENT = sys.argv[2].encode()
PORT_FILE = sys.argv[3]
MAX_HEAD = 1 << 20


class Closed(Exception):
    pass


class Reader:
    """Buffered reads from the client socket."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise Closed()
        self.buf += data

    def until(self, marker):
        while marker not in self.buf:
            if len(self.buf) > MAX_HEAD:
                raise Closed()
            self.fill()
        end = self.buf.index(marker) + len(marker)
        part, self.buf = self.buf[:end], self.buf[end:]
        return part

    def exactly(self, count, sink):
        while count > 0:
            if not self.buf:
                self.fill()
            part, self.buf = self.buf[:count], self.buf[count:]
            sink(part)
            count -= len(part)


def rewrite_head(head):
    lines = head[:-4].split(b"\r\n")
    kept = [lines[0]] + [l for l in lines[1:] if not l.lower().startswith(b"user-agent:")]
    kept.append(b"User-Agent: " + USER_AGENT)
    fields = {}
    for line in kept[1:]:
        name, _, value = line.partition(b":")
        fields[name.strip().lower()] = value.strip()
    return b"\r\n".join(kept) + b"\r\n\r\n", fields


def log_request(head, fields):
    request_line = head.split(b"\r\n", 1)[0].decode("latin-1")
    notes = [
        f"{name}={fields[name.encode()].decode('latin-1')}"
        for name in ("content-length", "transfer-encoding", "depth", "if")
        if name.encode() in fields
    ]
    print(request_line, *notes, flush=True)


def forward_requests(client, server):
    reader = Reader(client)
    send = server.sendall
    try:
        while True:
            # Stray line ends between requests are skipped (RFC 9112 2.2).
            head = reader.until(b"\r\n\r\n").lstrip(b"\r\n")
            if not head:
                continue
            head, fields = rewrite_head(head)
            log_request(head, fields)
            send(head)
            if b"chunked" in fields.get(b"transfer-encoding", b"").lower():
                while True:
                    size_line = reader.until(b"\r\n")
                    send(size_line)
                    size = int(size_line.split(b";")[0].strip() or b"0", 16)
                    if size == 0:
                        # Trailer fields up to the empty line.
                        while True:
                            line = reader.until(b"\r\n")
                            send(line)
                            if line == b"\r\n":
                                break
                        break
                    reader.exactly(size + 2, send)
            elif b"content-length" in fields:
                reader.exactly(int(fields[b"content-length"]), send)
    except (Closed, OSError, ValueError):
        pass
    finally:
        for s, how in ((server, socket.SHUT_WR), (client, socket.SHUT_RD)):
            try:
                s.shutdown(how)
            except OSError:
                pass


def copy_replies(server, client):
    try:
        while True:
            data = server.recv(65536)
            if not data:
                break
            client.sendall(data)
    except OSError:
        pass
    finally:
        # No reply can follow once the server has closed: end the client's
        # side too, which also wakes the thread reading its requests.
        try:
            client.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve(client):
    try:
        server = socket.create_connection(("127.0.0.1", SERVER_PORT))
    except OSError:
        client.close()
        return
    up = threading.Thread(target=forward_requests, args=(client, server), daemon=True)
    up.start()
    copy_replies(server, client)
    up.join()
    server.close()
    client.close()


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    with open(PORT_FILE + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(PORT_FILE + ".tmp", PORT_FILE)
    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve, args=(client,), daemon=True).start()


if __name__ == "__main__":
    main()
