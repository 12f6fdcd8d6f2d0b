/* The lines of the recorder's debug log (GST_DEBUG=zelvo:5) that other
 * programs read: the tests and the benchmarks find a run's bins, rotations
 * and removed files by them. The recorder prints them through these names
 * only, so a line cannot change without its readers seeing the change.
 *
 * One definition a line, `#define ZELVO_LOG_<NAME> "<text>"`, so that a
 * script can read this file as it is. Where a line goes on with a value
 * (a path, a state), the text ends before it. */
#pragma once

/* A recording bin was made; the path of its file follows. */
#define ZELVO_LOG_NEW_BIN "new recording bin writing "

/* A branch gave the current file its first buffer; the object is the
 * recording bin's ghost pad ("<bin>:videosink", "<bin>:sink", ...). */
#define ZELVO_LOG_FIRST_BUFFER "first buffer of this file"

/* A rotation restarts the pipeline; READY or NULL follows. */
#define ZELVO_LOG_RESTARTING "restarting through "

/* A finished file held no frame and was removed; the line starts with
 * "removing <path>: ". */
#define ZELVO_LOG_NO_FRAME "it received no frame"

/* A rotation tick starts finishing the current file; its path follows. */
#define ZELVO_LOG_TICK "tick: finishing "

/* A branch that gave nothing was ended by the main thread (a stalled
 * device, a stop's deadline, a failure). */
#define ZELVO_LOG_BRANCH_ENDED_BY_MAIN_THREAD "ending the branch (main thread)"

/* The frame that just left the camera (the object is its pad) is the last
 * of the file a tick finishes: the moment its capture ended. */
#define ZELVO_LOG_LAST_FRAME "the file ends at this frame"

/* A source was told to end its stream, to drain the graph into the file a
 * tick finishes; the object is the source, the reason comes first. */
#define ZELVO_LOG_SOURCE_ENDED "sending end-of-stream into the source"

/* The pipeline plays for a new file; the object is its recording bin, and
 * the running time at that moment follows: the line's own time minus it is
 * where the file's time stamps count from, on the log's clock. */
#define ZELVO_LOG_PLAYING "playing: running time "

/* The H.264 encoder the capture graph was given; its factory name follows. */
#define ZELVO_LOG_H264_ENCODER "H.264 encoder: "

/* A file was synced to the card; the time it took in microseconds follows,
 * then " us (open file): <path>" or " us (finished file): <path>". */
#define ZELVO_LOG_SYNCED "synced to the card in "
