/* g_strv_equal came with GLib 2.60, after buster's 2.58. */
#include <gst/gst.h>
int main(int argc, char **argv)
{
  gst_init(&argc, &argv);
  return g_strv_equal((const gchar *const *)argv, (const gchar *const *)argv) ? 0 : 1;
}
