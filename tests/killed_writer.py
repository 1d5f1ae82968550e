"""Killing a writer child and collecting what it printed.

A child's stdout that was read with readline() may hold more lines in the
reader's buffer than readline() returned; Popen.communicate() reads the
pipe's descriptor directly and would miss them. Everything is read here
through the same buffered streams, so no acknowledgement is lost.
"""
import signal


def kill_and_collect(proc):
    """SIGKILL `proc`, then return (stdout rest, stderr or None, returncode)."""
    proc.send_signal(signal.SIGKILL)
    out = proc.stdout.read()
    err = proc.stderr.read() if proc.stderr is not None else None
    proc.wait()
    for stream in (proc.stdout, proc.stderr):
        if stream is not None:
            stream.close()
    return out, err, proc.returncode
