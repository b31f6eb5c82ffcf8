#!/usr/bin/env python3
"""Plays a serial device for a Windows test program under Wine.

    com_port_peer.py WINEPREFIX COMn -- program args...

Makes a pseudo-terminal, maps the Wine COM port COMn to it (a symlink in the
prefix's dosdevices folder), and runs the program with TAVIM_COM_PORT=COMn and
TAVIM_COM_TRANSCRIPT naming a file (as a Windows path) that holds every byte
the program wrote to the port. The device echoes every byte back, as a
loopback plug would, except the frame DEAD: on it COMn is mapped to a fresh
pseudo-terminal with a new device, and the old device goes away (its
master closes, so the line hangs up, as when a USB adapter is pulled). Exits with the program's exit code.
"""
import os
import pty
import select
import subprocess
import sys
import tempfile
import threading

TIME_LIMIT_S = 240

# Makes the terminal the controlling terminal of a session of its own, which
# ignores the hang-up, so that no other process (the Wine server, a session
# leader that opens the port without O_NOCTTY) takes it as its own and gets
# SIGHUP when the line hangs up; the Wine server answers that signal with a
# dump of all its objects. Holds it until its standard input closes.
TERMINAL_HOLDER = """
import fcntl, os, signal, sys, termios
signal.signal(signal.SIGHUP, signal.SIG_IGN)
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
fcntl.ioctl(fd, termios.TIOCSCTTY, 0)
sys.stdout.write("held\\n")
sys.stdout.flush()
sys.stdin.read()
"""


def hold_terminal(path):
    holder = subprocess.Popen([sys.executable, "-c", TERMINAL_HOLDER, path], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, start_new_session=True)
    holder.stdout.readline()  # it holds the terminal before anyone else opens it
    return holder


def release_terminal(holder):
    holder.stdin.close()
    holder.wait(timeout=10)


def main():
    prefix, port = sys.argv[1], sys.argv[2]
    command = sys.argv[sys.argv.index("--") + 1:]
    link = os.path.join(prefix, "dosdevices", port.lower())
    line = {}

    holders = []

    def plug_in():
        line["master"], line["slave"] = pty.openpty()
        holders.append(hold_terminal(os.ttyname(line["slave"])))
        # Replaced in one step: the port is never missing.
        fresh = link + ".new"
        if os.path.lexists(fresh):
            os.remove(fresh)
        os.symlink(os.ttyname(line["slave"]), fresh)
        os.replace(fresh, link)

    plug_in()
    transcript = tempfile.NamedTemporaryFile(prefix="tavim-com-", suffix=".bin", delete=False)
    stop = threading.Event()

    def echo():
        pending = b""
        while not stop.is_set():
            master = line["master"]
            ready, _, _ = select.select([master], [], [], 0.1)
            if not ready:
                continue
            try:
                data = os.read(master, 4096)
            except OSError:
                continue  # no one has the port open right now
            transcript.write(data)
            transcript.flush()
            pending = (pending + data)[-16:]
            if b"DEAD\n" in pending:
                # Gone, and what it had not echoed yet with it. The new device
                # is in place first, so the port is never missing for a test
                # that opens it at once.
                pending = b""
                gone = (line["master"], line["slave"])
                plug_in()
                os.close(gone[0])
                os.close(gone[1])
                continue
            os.write(master, data)

    worker = threading.Thread(target=echo, daemon=True)
    worker.start()
    env = dict(os.environ)
    env["TAVIM_COM_PORT"] = port
    env["TAVIM_COM_TRANSCRIPT"] = "Z:" + transcript.name.replace("/", "\\")
    try:
        result = subprocess.run(command, env=env, timeout=TIME_LIMIT_S).returncode
    except subprocess.TimeoutExpired:
        print("com_port_peer: program did not end in time", file=sys.stderr)
        result = 1
    stop.set()
    worker.join()
    os.remove(link)
    transcript.close()
    os.remove(transcript.name)
    # The pseudo-terminal goes last, once the program and its handles are gone.
    os.close(line["master"])
    os.close(line["slave"])
    for holder in holders:
        release_terminal(holder)
    return result


if __name__ == "__main__":
    sys.exit(main())
