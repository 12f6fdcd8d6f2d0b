/*
 * Turns the text of an environment variable into a fault kind with an optional time in
 * nanoseconds, and supplies the deadline arithmetic for the hang fault. Text that matches no form
 * gives an error and leaves the kind at none.
 */
#include "fault.h"

#include <math.h>
#include <string.h>

/* The whole text must be a number from 0 to 1e6: "2.5" gives 2500000000, while "2s" and an empty
   text fail. The upper limit keeps the product, at most 1e15, well inside 64 bits. The decimal
   sign is a point in every locale. */
static gboolean
parse_seconds (const gchar * text, GstClockTime * out)
{
  gchar *end = NULL;
  gdouble seconds = g_ascii_strtod (text, &end);

  if (end == text || *end != '\0' || !isfinite (seconds) || seconds < 0
      || seconds > 1e6)
    return FALSE;
  *out = (GstClockTime) (seconds * GST_SECOND);
  return TRUE;
}

gboolean
standin_fault_from_env (const gchar * variable, StandinFault * fault,
    GError ** error)
{
  const gchar *text = g_getenv (variable);

  fault->kind = STANDIN_FAULT_NONE;
  fault->after = 0;
  if (text == NULL || *text == '\0')
    return TRUE;

  if (g_str_equal (text, "absent")) {
    fault->kind = STANDIN_FAULT_ABSENT;
    return TRUE;
  }
  if (g_str_equal (text, "unregistered")) {
    fault->kind = STANDIN_FAULT_UNREGISTERED;
    return TRUE;
  }
  if (g_str_equal (text, "mjpeg-only")) {
    fault->kind = STANDIN_FAULT_MJPEG_ONLY;
    return TRUE;
  }
  if (g_str_has_prefix (text, "lost-after=")
      && parse_seconds (text + strlen ("lost-after="), &fault->after)) {
    fault->kind = STANDIN_FAULT_LOST;
    return TRUE;
  }
  if (g_str_has_prefix (text, "stall-after=")
      && parse_seconds (text + strlen ("stall-after="), &fault->after)) {
    fault->kind = STANDIN_FAULT_STALL;
    return TRUE;
  }

  if (g_str_has_prefix (text, "hang-after=")
      && parse_seconds (text + strlen ("hang-after="), &fault->after)) {
    fault->kind = STANDIN_FAULT_HANG;
    return TRUE;
  }

  if (g_str_has_prefix (text, "start-latency=")
      && parse_seconds (text + strlen ("start-latency="), &fault->after)) {
    fault->kind = STANDIN_FAULT_START_LATENCY;
    return TRUE;
  }

  g_set_error (error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_SETTINGS,
      "%s=%s is not a fault (absent, lost-after=S, stall-after=S, mjpeg-only, "
      "hang-after=S, start-latency=S, unregistered)",
      variable, text);
  return FALSE;
}

/* Gives a monotonic time in microseconds, with 0 meaning no hang. A delay of 2.5 s adds 2500000
   and then 1, which keeps a real deadline from being 0. */
gint64
standin_fault_hang_deadline (const StandinFault * fault)
{
  if (fault->kind != STANDIN_FAULT_HANG)
    return 0;
  return g_get_monotonic_time () + (gint64) (fault->after / GST_USECOND) + 1;
}

gboolean
standin_fault_hung (gint64 deadline)
{
  return deadline != 0 && g_get_monotonic_time () >= deadline;
}
