/* Only what buster has: accepted. */
#include <gst/gst.h>
int main(int argc, char **argv)
{
  gst_init(&argc, &argv);
  GMainLoop *loop = g_main_loop_new(NULL, FALSE);
  g_main_loop_unref(loop);
  return 0;
}
