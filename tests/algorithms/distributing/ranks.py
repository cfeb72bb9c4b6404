"""Groups of ranks for the distribution tests: fresh processes joined in a gloo process group on
127.0.0.1, which run test functions on every rank at once.

A ``RankGroup`` of ``world_size`` processes stays up across tests (setting up the group is the slow
part); ``group.run(fn, *args)`` calls ``fn(rank, world_size, *args)`` on every rank, where ``fn`` is
a module-level function (looked up by module and name in the workers), and returns the per-rank
results in rank order; a rank that raised gives a ``RankFailure``. Every call is guarded by a
timeout: a rank stuck in a collective fails the test and takes the group down, and the next test
starts a fresh one.

The processes fork from a forkserver that has imported torch, diffusers and the ring module once, so
a group is up in about a second; each process runs torch on one thread. Results travel pickled:
return small values (floats, digests, shapes, NumPy arrays), not tensors.
"""

import datetime
import hashlib
import importlib
import multiprocessing
import queue
import time
import traceback
from typing import NamedTuple

#: Seconds a call may take on every rank before the group counts as stuck.
TIMEOUT = 120.0

_PRELOAD = ["torch", "torch.distributed", "tests.pipelines", "plixa_pro.algorithms.distributing.ring"]


class RankFailure(NamedTuple):
    """What a rank raised: the exception's type name, its message and the formatted traceback."""

    type: str
    message: str
    traceback: str


def digest(tensor):
    """A digest of a tensor's dtype, shape and bytes: equal digests mean bit-identical tensors."""
    t = tensor.detach().contiguous().cpu()
    h = hashlib.sha256(f"{t.dtype}{tuple(t.shape)}".encode())
    h.update(t.numpy().tobytes())
    return h.hexdigest()


def _serve(rank, world_size, backend, port, tasks, results):
    import torch
    import torch.distributed as dist

    torch.set_num_threads(1)
    if backend == "nccl":
        torch.cuda.set_device(rank)  # process r on GPU r
    store = dist.TCPStore("127.0.0.1", port, world_size, is_master=False,
                          timeout=datetime.timedelta(seconds=TIMEOUT))
    dist.init_process_group(backend, store=store, rank=rank, world_size=world_size,
                            timeout=datetime.timedelta(seconds=TIMEOUT))
    while True:
        task = tasks.get()
        if task is None:
            break
        module, name, args = task
        try:
            fn = getattr(importlib.import_module(module), name)
            results.put((rank, fn(rank, world_size, *args)))
        except BaseException as error:  # reported to the test, which decides
            results.put((rank, RankFailure(type(error).__name__, str(error), traceback.format_exc())))
    dist.destroy_process_group()


class RankGroup:
    """``world_size`` fresh processes in one process group (see the module docstring); "gloo" on the CPU,
    or "nccl" with process r on GPU r."""

    def __init__(self, world_size, backend="gloo"):
        import torch.distributed as dist

        self.world_size = world_size
        context = multiprocessing.get_context("forkserver")
        context.set_forkserver_preload(_PRELOAD)
        # the store lives here, so no port is chosen before it is bound
        self._store = dist.TCPStore("127.0.0.1", 0, world_size + 1, is_master=True,
                                    timeout=datetime.timedelta(seconds=TIMEOUT), wait_for_workers=False)
        self._tasks = [context.Queue() for _ in range(world_size)]
        self._results = context.Queue()
        self._processes = [
            context.Process(target=_serve, args=(rank, world_size, backend, self._store.port, self._tasks[rank], self._results),
                            daemon=True)
            for rank in range(world_size)
        ]
        for process in self._processes:
            process.start()

    @property
    def alive(self):
        return all(p.is_alive() for p in self._processes)

    def run(self, fn, *args, timeout=TIMEOUT):
        """``fn(rank, world_size, *args)`` on every rank; the results (or ``RankFailure``) in rank order."""
        for tasks in self._tasks:
            tasks.put((fn.__module__, fn.__name__, args))
        results = {}
        deadline = time.monotonic() + timeout
        while len(results) < self.world_size:
            try:
                rank, value = self._results.get(timeout=0.5)
                results[rank] = value
            except queue.Empty:
                if time.monotonic() > deadline or not self.alive:
                    self.close()
                    waiting = sorted(set(range(self.world_size)) - set(results))
                    raise TimeoutError(f"{fn.__name__} on {self.world_size} ranks: ranks {waiting} did not finish "
                                       f"within {timeout} s (or died)") from None
        return [results[rank] for rank in range(self.world_size)]

    def values(self, fn, *args, timeout=TIMEOUT):
        """As ``run``, failing with the first rank's traceback when any rank raised."""
        results = self.run(fn, *args, timeout=timeout)
        for rank, value in enumerate(results):
            if isinstance(value, RankFailure):
                raise AssertionError(f"rank {rank} of {self.world_size} raised:\n{value.traceback}")
        return results

    def close(self):
        for tasks, process in zip(self._tasks, self._processes):
            if process.is_alive():
                tasks.put(None)
        for process in self._processes:
            process.join(timeout=10)
            if process.is_alive():
                process.kill()
                process.join()
