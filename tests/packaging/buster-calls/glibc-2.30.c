/* gettid came with glibc 2.30, after buster's 2.28. */
#define _GNU_SOURCE
#include <gst/gst.h>
#include <unistd.h>
int main(int argc, char **argv)
{
  gst_init(&argc, &argv);
  return gettid() > 0 ? 0 : 1;
}
