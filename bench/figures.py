"""The five measurements of the bench, each returning its samples; runs are started
through IsolatedRun, each with its own directory under `runs`."""
import os
import threading
import time
from dataclasses import dataclass, field

import media
import reference_graphs
import zelvo_log
from isolated_run import IsolatedRun

# The two recorders measured: the one that rotates most often with both devices, and
# the one of the camera alone.
C910 = "zelvo-rec-av-c910-2"
VIDEO = "zelvo-rec-video"
ROTATED = "EOS from element"  # printed at every rotation


@dataclass
class Settings:
    repeats: int = 3              # runs of figures 1, 2 and 5
    record_seconds: float = 60.0  # figures 1 and 5
    rotations: int = 10           # figure 2, at least
    memory_early: int = 10        # figure 3
    memory_late: int = 1000
    memory_budget_seconds: float = 45 * 60
    stop_runs: int = 20           # figure 4
    stop_after_seconds: float = 3.0

    @property
    def memory_halfway(self):
        return self.memory_late // 2


@dataclass
class Bench:
    settings: Settings
    box: object       # Build with the box's periods
    one_second: object  # Build rotating every second
    runs: str
    notes: list = field(default_factory=list)

    def start(self, name, build, command, **options):
        return IsolatedRun(os.path.join(self.runs, name), build, command, **options)

    def check(self, run, what):
        if run.status != 0:
            self.notes.append(f"{what}: exit status {run.status}; see {run.dir}")

    def period(self, program):
        return self.box.recorder(program)["period"]

    def output(self, program):
        """The program's output directory, relative to a run's root."""
        return self.box.recorder(program)["output"].lstrip("/")

    @property
    def reference_directory(self):
        """Where the gst-launch-1.0 runs write: an output directory every run has."""
        return self.output(C910)

    def reference_path(self, name, file_name):
        return os.path.join(self.runs, name, "root", self.reference_directory, file_name)


def _stop_all(runs, timeout=30.0):
    """SIGINT to every run, then each one's end taken as it comes (polled together, so
    that one slow run does not delay the time taken of another)."""
    runs = list(runs)
    for run in runs:
        run.sigint()
    deadline = time.monotonic() + timeout
    pending = runs
    while pending and time.monotonic() < deadline:
        pending = [run for run in pending if not run.poll()]
        time.sleep(0.001)
    for run in pending:
        run.kill()


def cpu(bench):
    """Figures 1 and 5: CPU seconds of c910-2 with standard input from /dev/null and from
    an idle terminal, and of gst-launch -e with the same graph into one file. The three
    of a round run side by side, so that they share whatever else loads the machine."""
    s = bench.settings
    result = {"devnull": [], "pty": [], "launch": [], "ratio": [],
              "devnull_per_min": [], "pty_per_min": [], "launch_per_min": []}
    for k in range(s.repeats):
        target = bench.reference_path(f"cpu-launch-{k}", "one.mkv")
        runs = {
            "devnull": bench.start(f"cpu-devnull-{k}", bench.box, [bench.box.program(C910)]),
            "pty": bench.start(f"cpu-pty-{k}", bench.box, [bench.box.program(C910)], stdin="pty"),
            "launch": bench.start(f"cpu-launch-{k}", bench.box, reference_graphs.one_file(C910, target)),
        }
        time.sleep(s.record_seconds)
        _stop_all(runs.values())
        for key, run in runs.items():
            bench.check(run, f"CPU run {key} {k}")
            if run.rusage is None:
                continue
            minutes = (run.ended - run.started) / 60.0
            result[key].append(run.cpu_seconds())
            result[key + "_per_min"].append(run.cpu_seconds() / minutes)
        if runs["devnull"].rusage and runs["launch"].rusage:
            result["ratio"].append(runs["devnull"].cpu_seconds() / runs["launch"].cpu_seconds())
    return result


def _reference_gaps(files):
    """splitmuxsink keeps the pipeline's running time across its files, so the step from
    one file's last frame to the next file's first is a wall-clock gap."""
    spans = [media.video_span(f) for f in files]
    spans = [span for span in spans if span]
    return [after[0] - before[1] for before, after in zip(spans, spans[1:])]


def _gaps(run):
    """Wall-clock gaps between consecutive files: the spacing of the log lines "first
    buffer of this file" of two files minus the video length of the earlier one. Whatever
    lies between a file's first picture and that line (the pipeline's latency, buffers
    the line does not count) is the same for every file started by a rotation, so it
    cancels; the file made at start-up is left out, as its start is a different one."""
    made = [b for b in zelvo_log.bins(run.log_path)[1:] if b["first_video"] is not None]
    found = []
    for before, after in zip(made, made[1:]):
        path = run.host_path(before["path"])
        span = media.video_span(path) if os.path.exists(path) else None
        if span:
            found.append(after["first_video"] - before["first_video"] - (span[1] - span[0]))
    return found


def coverage(bench):
    """Figure 2: for each program, recorder runs (with the debug log) and splitmuxsink
    runs of the same graph and period, all side by side, stopped together half a period
    after every recorder has rotated the wanted number of times."""
    s = bench.settings
    result = {}
    runs = {}
    for program in (C910, VIDEO):
        for k in range(s.repeats):
            runs[(program, "recorder", k)] = bench.start(
                f"coverage-{program}-{k}", bench.box, [bench.box.program(program)], debug_log=True)
            pattern = bench.reference_path(f"coverage-split-{program}-{k}", "split%05d.mkv")
            runs[(program, "split", k)] = bench.start(
                f"coverage-split-{program}-{k}", bench.box,
                reference_graphs.split_files(program, pattern, bench.period(program)))
    longest_period = max(bench.period(program) for program in (C910, VIDEO))
    longest = (s.rotations + 3) * longest_period + 30
    for key, run in runs.items():
        if key[1] == "recorder" and not run.wait_for(ROTATED, s.rotations, timeout=longest):
            bench.notes.append(f"coverage: {key[0]} run {key[2]} rotated only {run.count(ROTATED)} times")
    time.sleep(longest_period / 2)
    _stop_all(runs.values())

    for program in (C910, VIDEO):
        r = {"coverage": [], "split_coverage": [], "gaps_ms": [], "split_gaps_ms": [],
             "files": [], "split_files": []}
        for k in range(s.repeats):
            run, split = runs[(program, "recorder", k)], runs[(program, "split", k)]
            bench.check(run, f"coverage {program} {k}")
            bench.check(split, f"coverage splitmuxsink {program} {k}")
            files = run.files(bench.output(program))
            split_files = split.files(bench.reference_directory)
            r["files"].append(len(files))
            r["split_files"].append(len(split_files))
            r["coverage"].append(sum(map(media.duration, files)) / (run.signalled - run.started))
            r["split_coverage"].append(sum(map(media.duration, split_files)) / (split.signalled - split.started))
            r["gaps_ms"] += [g * 1000 for g in _gaps(run)]
            r["split_gaps_ms"] += [g * 1000 for g in _reference_gaps(split_files)]
        result[program] = r
    return result


# How long after a rotation (of 1 s files) the memory figures are read.
SETTLED_SECONDS = 0.4


class MemoryWatch(threading.Thread):
    """Figure 3, run once: VmRSS and open descriptors of a recorder of the one-second
    build and of splitmuxsink cutting the same graph into one-second files, sampled
    in the file after rotation `early`, every 100, halfway and at `late`. A second recorder runs with
    glibc held to one malloc arena: memory that freed-and-gone threads leave in arenas
    of their own shows as growth in the first and not in the second, a leak in both."""

    def __init__(self, bench):
        super().__init__(daemon=True)
        self.bench = bench
        self.result = {}

    def _progress(self, kind, run):
        if kind != "split":
            return run.count(ROTATED)
        # A file is complete once splitmuxsink has opened the next.
        return max(0, len(run.files(self.bench.reference_directory)) - 1)

    def run(self):
        s, bench = self.settings, self.bench
        runs = {}
        for program in (C910, VIDEO):
            runs[(program, "recorder")] = bench.start(f"memory-{program}", bench.one_second,
                                                      [bench.one_second.program(program)])
            runs[(program, "one-arena")] = bench.start(f"memory-one-arena-{program}", bench.one_second,
                                                       [bench.one_second.program(program)],
                                                       environment={"MALLOC_ARENA_MAX": "1"})
            pattern = bench.reference_path(f"memory-split-{program}", "split%05d.mkv")
            runs[(program, "split")] = bench.start(f"memory-split-{program}", bench.box,
                                                   reference_graphs.split_files(program, pattern, 1))
        marks = sorted({s.memory_early, s.memory_halfway, s.memory_late} | set(range(100, s.memory_late, 100)))
        samples = {key: [] for key in runs}
        seen = {key: (-1, 0.0) for key in runs}  # progress, and when it last changed
        deadline = time.monotonic() + s.memory_budget_seconds
        pending = dict(runs)
        while pending and time.monotonic() < deadline:
            for key, run in list(pending.items()):
                if run.poll():
                    bench.notes.append(f"memory: {key[0]} {key[1]} ended early, status {run.status}")
                    del pending[key]
                    continue
                done, now = self._progress(key[1], run), time.monotonic()
                if done != seen[key][0]:
                    seen[key] = (done, now)
                # Mid-file: the swap is over, the pipeline plays again and the new file is
                # open, never a moment in the restart with its threads and file down.
                if now - seen[key][1] < SETTLED_SECONDS:
                    continue
                taken = [m for m, *_ in samples[key]]
                for mark in marks:
                    if done >= mark and mark not in taken:
                        samples[key].append((mark, done, run.rss_kib(), run.open_descriptors(),
                                             now - run.started, run.threads()))
                if done >= s.memory_late:
                    run.sigint()
                    run.wait(30)
                    bench.check(run, f"memory {key[0]} {key[1]}")
                    del pending[key]
            time.sleep(0.1)
        for key, run in pending.items():
            bench.notes.append(f"memory: {key[0]} {key[1]} reached only {self._progress(key[1], run)} "
                               f"rotations in the time budget")
            run.sigint()
            run.wait(30)
        for key, rows in samples.items():
            with open(os.path.join(runs[key].dir, "samples.csv"), "w") as f:
                f.write("mark,rotations,vmrss_kib,fds,seconds,threads\n")
                for row in rows:
                    f.write(",".join(f"{v:.1f}" if isinstance(v, float) else str(v) for v in row) + "\n")
        self.result = samples

    @property
    def settings(self):
        return self.bench.settings


def stop_latency(bench):
    """Figure 4: SIGINT to exit, each run recording a few seconds first; the recorder and
    gst-launch -e with the same graph into one file run side by side."""
    s = bench.settings
    result = {}
    for program in (C910, VIDEO):
        mine, theirs = [], []
        for k in range(s.stop_runs):
            target = bench.reference_path(f"stop-launch-{program}-{k}", "one.mkv")
            pair = [bench.start(f"stop-{program}-{k}", bench.box, [bench.box.program(program)]),
                    bench.start(f"stop-launch-{program}-{k}", bench.box, reference_graphs.one_file(program, target))]
            time.sleep(s.stop_after_seconds)
            _stop_all(pair)
            for run, into in zip(pair, (mine, theirs)):
                bench.check(run, f"stop {run.dir}")
                if run.status is not None:
                    into.append((run.ended - run.signalled) * 1000)
        result[program] = (mine, theirs)
    return result

