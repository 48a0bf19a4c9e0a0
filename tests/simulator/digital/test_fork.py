"""A fork in the middle of a threaded run leaves a child that finishes it, and runs again, as the parent.

Each case runs in a process of its own (with a timeout, so that a child that hangs fails the test
instead of blocking it), forks with os.fork, and has each child report through its exit status:
0 when it finished with the parent's state or admitted what it should, 1 when not, anything else
(or still running at the deadline) when it failed otherwise.

1. A SIGUSR1 handler that forks, the signal sent (by another process) at moments spread over
   threaded 23-qubit runs:
   the handler runs while the pass's threads are inside it only if a stop is noted wrongly, and
   then the child waits forever for threads it does not have.
2. A fork while another thread's run is paused in a CustomGate's function, holding its memory
   reservation: the child, under an address-space limit that leaves room for its own state but not
   for that reservation beside it, must admit the state.
3. Forks from the main thread while another thread runs threaded passes between the calls of its
   gates' functions: each child's own run gives the parent's state.

Beside them, a threaded run leaves the interpreter's wakeup fd (an event loop's) as it found it,
with the signals that came during the run written to it.
"""

import json
import os
import subprocess
import sys
import textwrap

PRELUDE = textwrap.dedent("""
    import hashlib, json, os, resource, signal, subprocess, sys, textwrap, threading, time
    import numpy as np
    from velmora.quantum.ir.digital.circuit import DigitalCircuit
    from velmora.quantum.ir.digital.gate import CX, RY, CustomGate, H
    from velmora.quantum.simulator.digital.ketrun import DigitalStatevectorSimulator as Sim

    def layers(n, count, extra=()):
        out = []
        for k in range(count):
            out += [H(targets=(q,)) for q in range(n)]
            out += [CX(targets=(q, (q + 5) % n)) for q in range(n)]
            out += [RY(targets=(q,), params=(0.1 * q + k,)) for q in range(n)]
            out += list(extra)
        return DigitalCircuit(n_qubits=n, instructions=out)

    def digest(state):
        return hashlib.sha256(state.tobytes()).hexdigest()

    def wait_all(pids, seconds=90):
        # Exit statuses by child; None for one still running at the deadline (then killed).
        deadline, statuses = time.monotonic() + seconds, {}
        while len(statuses) < len(pids) and time.monotonic() < deadline:
            for pid in pids:
                if pid not in statuses:
                    done, status = os.waitpid(pid, os.WNOHANG)
                    if done:
                        statuses[pid] = os.waitstatus_to_exitcode(status)
            time.sleep(0.02)
        for pid in pids:
            if pid not in statuses:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                statuses[pid] = None
        return [statuses[pid] for pid in pids]
""")


def _run(body, threads):
    env = dict(os.environ, VELMORA_NUM_THREADS=str(threads))
    env.pop("OMP_NUM_THREADS", None)
    child = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c", PRELUDE + textwrap.dedent(body)],
                           env=env, capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr
    return json.loads(child.stdout)


def test_children_of_forks_made_by_a_signal_handler_mid_run_finish_with_the_parents_state():
    statuses = _run("""
        sim = Sim(layers(23, 3), seed=1)
        start = time.monotonic()
        expected = digest(sim.statevector())
        duration = time.monotonic() - start
        children, forked = [], []
        acknowledged, acknowledge = os.pipe()

        def fork_here(signum, frame):
            pid = os.fork()
            if pid == 0:
                forked.append(True)
            else:
                children.append(pid)
                os.write(acknowledge, b"!")

        # From another process (a thread of this one would wait for the interpreter lock, which
        # the run holds), each signal once the last one's fork is made: one that comes while a
        # fork is being made may be lost, and is then sent again.
        send = '''
        import os, select, sys, time
        pid, pause, number = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
        for _ in range(6):
            time.sleep(pause)
            os.kill(pid, number)
            while not select.select([0], [], [], 5)[0]:
                os.kill(pid, number)
            os.read(0, 1)
        '''
        signal.signal(signal.SIGUSR1, fork_here)
        sender = subprocess.Popen([sys.executable, "-c", textwrap.dedent(send), str(os.getpid()), str(duration / 5),
                                   str(int(signal.SIGUSR1))], stdin=acknowledged)
        while sender.poll() is None:
            state = sim.statevector()
            if forked:
                os._exit(0 if digest(state) == expected else 1)
        print(json.dumps(wait_all(children)))
    """, 8)
    assert len(statuses) >= 6 and set(statuses) == {0}, statuses


def test_a_child_of_fork_admits_what_its_address_space_leaves_beside_another_threads_paused_run():
    outcome = _run("""
        inside, release = threading.Event(), threading.Event()

        def paused():
            inside.set()
            release.wait()
            raise RuntimeError("given up")

        def run_other():
            # Its run counts the 11-target gate's 64 MiB matrix before the function returns one.
            wide = CustomGate(targets=tuple(range(11)), name="paused", matrix_fn=paused)
            try:
                Sim(DigitalCircuit(n_qubits=22, instructions=[H(targets=(0,)), wide]), seed=1).statevector()
            except RuntimeError:
                pass

        own = Sim(layers(21, 1), seed=1)
        expected = digest(own.statevector())
        thread = threading.Thread(target=run_other)
        thread.start()
        inside.wait()
        pid = os.fork()
        if pid == 0:
            # Room for the 32 MiB state and what its run counts beside it, but not for what the
            # other thread's run counted and has not mapped.
            with open("/proc/self/statm") as f:
                mapped = int(f.read().split()[0]) * resource.getpagesize()
            resource.setrlimit(resource.RLIMIT_AS, (mapped + 48 * 2**20, resource.RLIM_INFINITY))
            try:
                os._exit(0 if digest(own.statevector()) == expected else 1)
            except MemoryError as e:
                os.write(2, str(e).encode())
                os._exit(1)
        status = wait_all([pid])
        release.set()
        thread.join()
        print(json.dumps(status))
    """, 1)
    assert outcome == [0]


def test_children_of_forks_made_while_another_thread_runs_threaded_passes_run_as_the_parent():
    statuses = _run("""
        def turn():
            angle = sum(0.001 * k for k in range(200))
            c, s = np.cos(angle), np.sin(angle)
            return np.array([[c, -s], [s, c]])

        circuit = layers(21, 2, [CustomGate(targets=(q,), name="turn", matrix_fn=turn) for q in (0, 9, 20)])
        expected = digest(Sim(circuit, seed=1).statevector())
        stop, children = threading.Event(), []

        def runs():
            while not stop.is_set():
                Sim(circuit, seed=1).statevector()

        sys.setswitchinterval(1e-4)
        thread = threading.Thread(target=runs)
        thread.start()
        for k in range(4):
            time.sleep(0.05 + 0.07 * k)
            pid = os.fork()
            if pid == 0:
                os._exit(0 if digest(Sim(circuit, seed=1).statevector()) == expected else 1)
            children.append(pid)
        stop.set()
        thread.join()
        print(json.dumps(wait_all(children)))
    """, 8)
    assert statuses == [0] * 4


def test_a_threaded_run_leaves_the_wakeup_fd_as_it_found_it_with_the_signals_that_came():
    found = _run("""
        sim = Sim(layers(23, 2), seed=1)
        sim.statevector()
        unset = signal.set_wakeup_fd(-1)
        loop_side, ours = os.pipe()
        os.set_blocking(loop_side, False)
        os.set_blocking(ours, False)
        signal.set_wakeup_fd(ours)  # as an event loop sets its own
        signal.signal(signal.SIGUSR1, lambda *_: None)
        send = "import os, sys, time; [(time.sleep(0.05), os.kill(int(sys.argv[1]), 10)) for _ in range(3)]"
        sender = subprocess.Popen([sys.executable, "-c", send, str(os.getpid())])
        while sender.poll() is None:
            sim.statevector()
        sim.statevector()
        print(json.dumps([unset, signal.set_wakeup_fd(-1) == ours, list(os.read(loop_side, 100))]))
    """, 8)
    assert found == [-1, True, [10, 10, 10]]
