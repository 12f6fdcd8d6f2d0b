/* gst_element_get_current_clock_time came with GStreamer 1.18, after buster's 1.14. */
#include <gst/gst.h>
/* Exits with 1 when the pipeline, never started and so without a clock, reports
   GST_CLOCK_TIME_NONE, otherwise 0. */
int main(int argc, char **argv)
{
  gst_init(&argc, &argv);
  GstElement *pipeline = gst_pipeline_new(NULL);
  const GstClockTime now = gst_element_get_current_clock_time(pipeline);
  gst_object_unref(pipeline);
  return now == GST_CLOCK_TIME_NONE;
}
