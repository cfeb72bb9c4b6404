"""A full file system under one folder, inside this process: what a write that runs out of room leaves behind.

`fill(monkeypatch, folder, room)` makes `folder` behave as a file system of its own with `room` bytes left:
a rename into it from anywhere else fails with EXDEV (so movers fall back to copying, as across real file
systems), and writes into files under it, through open() or os.sendfile, fail with ENOSPC once the room is
spent (what fits is written first). Creating, renaming within and removing entries still work, as they do on
a full disk."""

import builtins
import errno
import io
import os


class FullDisk:
    def __init__(self, folder, room):
        self.folder = os.path.realpath(folder)
        self.room = room
        self.refused = []  # the names writes were refused on

    def holds(self, path):
        if isinstance(path, int):
            path = os.readlink(f"/proc/self/fd/{path}")
        path = os.path.realpath(os.fspath(path))
        return os.path.commonpath([path, self.folder]) == self.folder

    def take(self, wanted, name):
        """How many of `wanted` bytes fit; ENOSPC when none do."""
        granted = min(wanted, self.room)
        if wanted and not granted:
            self.refused.append(name)
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC), name)
        self.room -= granted
        return granted


class LimitedFile:
    """A file opened for writing under the full folder: its writes draw on the folder's room."""

    def __init__(self, file, disk):
        self._file, self._disk = file, disk

    def write(self, data):
        view = memoryview(data).cast("B")
        granted = self._disk.take(len(view), self._file.name)
        written = self._file.write(view[:granted])
        if granted < len(view):
            self._file.flush()
            self._disk.take(len(view) - granted, self._file.name)
        return written

    def __getattr__(self, name):
        return getattr(self._file, name)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._file.close()


def fill(monkeypatch, folder, room=0):
    disk = FullDisk(folder, room)
    real_open, real_rename, real_replace, real_sendfile = builtins.open, os.rename, os.replace, os.sendfile

    def limited_open(file, mode="r", *args, **kwargs):
        opened = real_open(file, mode, *args, **kwargs)
        if any(flag in mode for flag in "wax+") and disk.holds(file):
            return LimitedFile(opened, disk)
        return opened

    def moved(real):
        def move(src, dst, *args, **kwargs):
            if disk.holds(dst) and not disk.holds(src):
                raise OSError(errno.EXDEV, os.strerror(errno.EXDEV), os.fspath(src), os.fspath(dst))
            return real(src, dst, *args, **kwargs)

        return move

    def limited_sendfile(out_fd, in_fd, offset, count):
        if disk.holds(out_fd):
            count = disk.take(count, os.readlink(f"/proc/self/fd/{out_fd}"))
        return real_sendfile(out_fd, in_fd, offset, count)

    monkeypatch.setattr(builtins, "open", limited_open)
    monkeypatch.setattr(io, "open", limited_open)
    monkeypatch.setattr(os, "rename", moved(real_rename))
    monkeypatch.setattr(os, "replace", moved(real_replace))
    monkeypatch.setattr(os, "sendfile", limited_sendfile)
    return disk
