#!/usr/bin/python3
"""RFC 2217 device server for the network port tests, built on pyserial's
port manager: serves the serial device given as argument on a loopback TCP
port, one connection at a time. Prints "ready" once it listens.

    rfc2217_server.py DEVICE PORT
"""
import socket
import sys
import threading

import serial
import serial.rfc2217


class LinelessSerial(serial.Serial):
    """A pseudo-terminal has no modem lines: setting them is a no-op and
    reading them gives False."""

    def _update_rts_state(self):
        try:
            super()._update_rts_state()
        except (OSError, serial.SerialException):
            pass

    def _update_dtr_state(self):
        try:
            super()._update_dtr_state()
        except (OSError, serial.SerialException):
            pass

    def _update_break_state(self):
        try:
            super()._update_break_state()
        except (OSError, serial.SerialException):
            pass

    cts = property(lambda self: False)
    dsr = property(lambda self: False)
    ri = property(lambda self: False)
    cd = property(lambda self: False)


class Connection:
    def __init__(self, sock):
        self.sock = sock
        self.lock = threading.Lock()

    def write(self, data):
        with self.lock:
            self.sock.sendall(data)


def serve(device, port):
    ser = LinelessSerial(device, 9600, timeout=0.05)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(1)
    print("ready", flush=True)
    while True:
        sock, _ = listener.accept()
        try:
            serve_connection(ser, sock)
        except OSError:
            pass  # the client went away; wait for the next one
        finally:
            sock.close()


def serve_connection(ser, sock):
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    conn = Connection(sock)
    manager = serial.rfc2217.PortManager(ser, conn)
    alive = threading.Event()
    alive.set()

    def device_to_network():
        while alive.is_set():
            try:
                data = ser.read(max(1, ser.in_waiting))
                if data:
                    conn.write(b"".join(manager.escape(data)))
            except OSError:
                break

    reader = threading.Thread(target=device_to_network, daemon=True)
    reader.start()
    try:
        while True:
            data = sock.recv(4096)
            if not data:
                break
            ser.write(b"".join(manager.filter(data)))
    finally:
        alive.clear()
        reader.join()


if __name__ == "__main__":
    serve(sys.argv[1], int(sys.argv[2]))
