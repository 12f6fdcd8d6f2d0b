// The number a recorder gives each file it makes, in the order it made them:
// what prunes the oldest first whatever the clock said at the time. Shared by
// the recorders and zelvo-recordings.
#pragma once

// On each recording, and on its directory the last number given there, as
// decimal text.
#define ZELVO_SEQUENCE_XATTR "user.zelvo.sequence"

// Gives the file open at `fd`, about to be linked into `directory`, the next
// number of that directory. Does nothing where the file system keeps no
// extended attributes: that file is then ordered by its time.
void giveRecordingSequence(int fd, const char *directory);
