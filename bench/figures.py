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
# Seconds of one picture, at the rates of the two programs' capture graphs.
FRAME = {C910: 0.2, VIDEO: 0.04}
# A camera that, as many USB cameras do, takes a while to start its stream: the
# stand-in's start-latency, paid at every restart.
SLOW_CAMERA = "start-latency=0.3"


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
class Variant:
    """One version of the recorders under measure: its builds and the environment its
    service unit gives it (the allocator setting)."""
    label: str          # "after" (this tree) or "before" (an earlier commit)
    box: object         # Build with the box's periods
    one_second: object  # Build rotating every second
    environment: dict


@dataclass
class Bench:
    settings: Settings
    variants: list      # of Variant, this tree's first
    runs: str
    notes: list = field(default_factory=list)

    @property
    def box(self):
        """The build the gst-launch-1.0 references run with (only its stand-ins count)."""
        return self.variants[0].box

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


def _record(bench, variant, name, program, **options):
    """A recorder run of one variant, with the environment of its service unit."""
    environment = dict(variant.environment, **options.pop("environment", {}))
    build = options.pop("build", variant.box)
    return bench.start(name, build, [build.program(program)], environment=environment, **options)


def cpu(bench):
    """Figures 1 and 5: CPU seconds of c910-2 with standard input from /dev/null (each
    variant) and from an idle terminal (this tree), and of gst-launch -e with the same
    graph into one file. The runs of a round run side by side, so that they share
    whatever else loads the machine."""
    s = bench.settings
    result = {key: [] for key in ("pty", "launch", "pty_per_min", "launch_per_min")}
    for v in bench.variants:
        for key in ("devnull", "ratio", "recorded_ratio", "devnull_per_min"):
            result[(key, v.label)] = []
    for k in range(s.repeats):
        target = bench.reference_path(f"cpu-launch-{k}", "one.mkv")
        runs = {("devnull", v.label): _record(bench, v, f"cpu-devnull-{v.label}-{k}", C910)
                for v in bench.variants}
        runs["pty"] = _record(bench, bench.variants[0], f"cpu-pty-{k}", C910, stdin="pty")
        runs["launch"] = bench.start(f"cpu-launch-{k}", bench.box, reference_graphs.one_file(C910, target))
        time.sleep(s.record_seconds)
        _stop_all(runs.values())
        for key, run in runs.items():
            bench.check(run, f"CPU run {key} {k}")
            if run.rusage is None:
                continue
            minutes = (run.ended - run.started) / 60.0
            per_min = (key[0] + "_per_min", key[1]) if isinstance(key, tuple) else key + "_per_min"
            result[key].append(run.cpu_seconds())
            result[per_min].append(run.cpu_seconds() / minutes)
        launch = runs["launch"]
        launch_recorded = sum(map(media.duration, launch.files(bench.reference_directory)))
        for v in bench.variants:
            mine = runs[("devnull", v.label)]
            if not (mine.rusage and launch.rusage):
                continue
            result[("ratio", v.label)].append(mine.cpu_seconds() / launch.cpu_seconds())
            # A recorder that loses less of the time encodes more of it.
            recorded = sum(map(media.duration, mine.files(bench.output(C910))))
            if recorded > 0 and launch_recorded > 0:
                result[("recorded_ratio", v.label)].append(
                    (mine.cpu_seconds() / recorded) / (launch.cpu_seconds() / launch_recorded))
    return result


def _reference_gaps(files, stream):
    """splitmuxsink keeps the pipeline's running time across its files, so the step from
    one file's last packet to the next file's first is a wall-clock gap."""
    spans = [media.span(media.packets(f, stream)) for f in files]
    spans = [span for span in spans if span]
    return [after[0] - before[1] for before, after in zip(spans, spans[1:])]


def _timeline(run, files, program, frame):
    """Per file, in order: its running time zero on the log's clock, taken from the
    camera's (or microphone's) first buffer of the start that file began with (a
    recorder restarts its pipeline once per file), where that first buffer begins, and
    the file's video and audio packets."""
    device = "v4l2src" if program != "zelvo-rec-audio" else "alsasrc"
    starts = zelvo_log.device_starts(run.log_path, device)
    found = []
    for path, start in zip(files, starts):
        video, audio = media.packets(path, "v"), media.packets(path, "a")
        # videorate fills the time before a slow camera's first picture with repeats
        # of it: what lies more than half a frame before that picture is no picture.
        real = [p for p in video if p[0] >= start["first"] - frame / 2]
        found.append({"zero": start["zero"], "video": video, "real": real, "audio": audio})
    return found


def _gaps(timeline, stream):
    """Wall-clock gaps between consecutive files of one stream: where the later file's
    first (real) packet begins minus where the earlier file's last one ends, both placed
    on the log's clock by their files' running time zero."""
    found = []
    for before, after in zip(timeline, timeline[1:]):
        old, new = media.span(before[stream]), media.span(after["real" if stream == "video" else stream])
        if old and new:
            found.append((after["zero"] + new[0]) - (before["zero"] + old[1]))
    return found


def _coverage_round(bench, program, camera, runs):
    """One program's coverage runs, every variant and repeat side by side (and, with the
    plain camera, splitmuxsink's), stopped together half a period after every recorder
    has rotated the wanted number of times."""
    s = bench.settings
    started = []
    for v in bench.variants:
        for k in range(s.repeats):
            name = f"coverage-{program}-{v.label}{'-slow' if camera else ''}-{k}"
            environment = {"ZELVO_STANDIN_CAMERA": camera} if camera else {}
            key = (program, v.label, camera, k)
            runs[key] = _record(bench, v, name, program, debug_log=True, environment=environment)
            started.append(key)
    if not camera:
        for k in range(s.repeats):
            pattern = bench.reference_path(f"coverage-split-{program}-{k}", "split%05d.mkv")
            key = (program, "split", "", k)
            runs[key] = bench.start(f"coverage-split-{program}-{k}", bench.box,
                                    reference_graphs.split_files(program, pattern, bench.period(program)))
            started.append(key)
    period = bench.period(program)
    longest = (s.rotations + 3) * period + 30
    for key in started:
        if key[1] != "split" and not runs[key].wait_for(ROTATED, s.rotations, timeout=longest):
            bench.notes.append(f"coverage: {key} rotated only {runs[key].count(ROTATED)} times")
    time.sleep(period / 2)
    _stop_all(runs[key] for key in started)


def coverage(bench):
    """Figure 2: for each program and variant, recorder runs (with the debug log) and
    splitmuxsink runs of the same graph and period. The c910-2 runs are repeated with a
    camera whose stream starts late (SLOW_CAMERA). One program at a time, so that the
    gaps, which are the time the machine takes to drain and restart a graph, are not
    those of two dozen encoders sharing its cores (the box runs one recorder)."""
    s = bench.settings
    cases = [(program, v, "") for program in (C910, VIDEO) for v in bench.variants]
    cases += [(C910, v, SLOW_CAMERA) for v in bench.variants]
    runs = {}
    for program, camera in ((C910, ""), (VIDEO, ""), (C910, SLOW_CAMERA)):
        _coverage_round(bench, program, camera, runs)

    result = {}
    for program, v, camera in cases:
        frame = FRAME[program]
        r = {key: [] for key in ("coverage", "real_coverage", "files", "frames", "real_frames",
                                 "video_gaps_ms", "audio_gaps_ms")}
        for k in range(s.repeats):
            run = runs[(program, v.label, camera, k)]
            bench.check(run, f"coverage {program} {v.label} {camera} {k}")
            if run.status != 0:
                continue  # its files and wall time are not a whole run's; listed in the notes
            files = run.files(bench.output(program))
            wall = run.signalled - run.started
            timeline = _timeline(run, files, program, frame)
            r["files"].append(len(files))
            r["coverage"].append(sum(map(media.duration, files)) / wall)
            r["real_coverage"].append(sum(len(f["real"]) for f in timeline) * frame / wall)
            # Whole files only: the first begins with the process, the last ends with the stop.
            r["frames"] += [len(f["video"]) for f in timeline[1:-1]]
            r["real_frames"] += [len(f["real"]) for f in timeline[1:-1]]
            r["video_gaps_ms"] += [g * 1000 for g in _gaps(timeline, "video")]
            r["audio_gaps_ms"] += [g * 1000 for g in _gaps(timeline, "audio")]
        result[(program, v.label, camera)] = r
    for program in (C910, VIDEO):
        r = {"coverage": [], "video_gaps_ms": [], "audio_gaps_ms": [], "files": []}
        for k in range(s.repeats):
            split = runs[(program, "split", "", k)]
            bench.check(split, f"coverage splitmuxsink {program} {k}")
            files = split.files(bench.reference_directory)
            r["files"].append(len(files))
            r["coverage"].append(sum(map(media.duration, files)) / (split.signalled - split.started))
            r["video_gaps_ms"] += [g * 1000 for g in _reference_gaps(files, "v")]
            r["audio_gaps_ms"] += [g * 1000 for g in _reference_gaps(files, "a")]
        result[(program, "split", "")] = r
    return result


# How long after a rotation (of 1 s files) the memory figures are read.
SETTLED_SECONDS = 0.4


class MemoryWatch(threading.Thread):
    """Figure 3, run once: VmRSS and open descriptors of the recorders of the one-second
    builds and of splitmuxsink cutting the same graph into one-second files, sampled
    in the file after rotation `early`, every 100, halfway and at `late`. Every variant
    runs with the environment of its service unit (the allocator setting); this tree's
    recorder runs once more without it, so that the setting's own effect shows."""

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
            for v in bench.variants:
                runs[(program, v.label)] = _record(bench, v, f"memory-{program}-{v.label}", program,
                                                   build=v.one_second)
            this = bench.variants[0]
            runs[(program, "plain")] = bench.start(f"memory-plain-{program}", this.one_second,
                                                   [this.one_second.program(program)])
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
    """Figure 4: SIGINT to exit, each run recording a few seconds first; the recorders of
    every variant and gst-launch -e with the same graph into one file run side by side."""
    s = bench.settings
    result = {}
    for program in (C910, VIDEO):
        found = {v.label: [] for v in bench.variants}
        found["launch"] = []
        for k in range(s.stop_runs):
            target = bench.reference_path(f"stop-launch-{program}-{k}", "one.mkv")
            group = {v.label: _record(bench, v, f"stop-{program}-{v.label}-{k}", program) for v in bench.variants}
            group["launch"] = bench.start(f"stop-launch-{program}-{k}", bench.box,
                                          reference_graphs.one_file(program, target))
            time.sleep(s.stop_after_seconds)
            _stop_all(group.values())
            for label, run in group.items():
                bench.check(run, f"stop {run.dir}")
                if run.status is not None:
                    found[label].append((run.ended - run.signalled) * 1000)
        result[program] = found
    return result
