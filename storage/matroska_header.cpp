// Whether a Matroska file was finished, read from its first bytes: the muxer
// writes the segment's size only when it finishes the file.
#include "storage.h"

#include <unistd.h>

static const guint32 ebmlId = 0x1A45DFA3, segmentId = 0x18538067;

// An EBML number at `at`: its length from the first byte's leading zeros,
// the marker bit dropped for sizes. Returns its length, 0 when cut off.
static size_t readNumber(const guint8 *data, size_t length, size_t at, bool isSize, guint64 &value,
                         bool &unknown)
{
  if (at >= length || data[at] == 0)
    return 0;
  size_t width = 1;
  while (!(data[at] & (0x80 >> (width - 1))))
    width++;
  if (at + width > length)
    return 0;
  value = isSize ? data[at] & (0xFF >> width) : data[at];
  bool allOnes = value == guint64(0xFF >> width);
  for (size_t k = 1; k < width; k++) {
    value = value << 8 | data[at + k];
    allOnes = allOnes && data[at + k] == 0xFF;
  }
  unknown = isSize && allOnes;
  return width;
}

MatroskaState matroskaState(int fd)
{
  guint8 head[4096];
  const ssize_t got = pread(fd, head, sizeof head, 0);
  struct stat info;
  if (got < 0 || fstat(fd, &info) != 0)
    return MatroskaState::NotMatroska;
  const size_t length = size_t(got);
  // Empty, or cut inside the first header: never finished.
  const guint8 magic[4] = {0x1A, 0x45, 0xDF, 0xA3};
  for (size_t k = 0; k < length && k < 4; k++) {
    if (head[k] != magic[k])
      return MatroskaState::NotMatroska;
  }

  size_t at = 0;
  for (guint32 expected : {ebmlId, segmentId}) {
    guint64 id = 0, size = 0;
    bool unknown = false;
    const size_t idWidth = readNumber(head, length, at, false, id, unknown);
    const size_t sizeWidth = idWidth ? readNumber(head, length, at + idWidth, true, size, unknown) : 0;
    if (sizeWidth == 0)
      return MatroskaState::Unfinished;
    if (id != expected)
      return MatroskaState::NotMatroska;
    at += idWidth + sizeWidth;
    if (expected == segmentId)
      return unknown || guint64(info.st_size) < at + size ? MatroskaState::Unfinished : MatroskaState::Finished;
    at += size;
  }
  return MatroskaState::NotMatroska;
}
